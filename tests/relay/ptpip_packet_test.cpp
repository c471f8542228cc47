#include "relay/ptpip_packet.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "core/stream.h"
#include "ptpip_client/ptpip_client.h"
#include "wire.h"

namespace {

// The descriptor whose writes take at most short_write_limit bytes, as a
// socket whose send time-out strikes mid-packet does; -1: none.
int short_write_fd = -1;
size_t short_write_limit = 0;

}  // namespace

// This test binary's write(2): the writers under test call it, and it cuts
// writes on short_write_fd short; every other write passes through whole.
extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
    if (fd == short_write_fd && count > short_write_limit) {
        count = short_write_limit;
    }
    return syscall(SYS_write, fd, buffer, count);
}

namespace {

using relay_test::Bytes;

// Both ends of a SOCK_SEQPACKET socketpair: every write arrives as one
// record, so a record's size shows how the writer split its packet.
struct RecordPair {
    ptpip_client::Fd writer;
    ptpip_client::Fd reader;

    RecordPair() { ptpip_client::socket_pair(SOCK_SEQPACKET, &writer, &reader); }
    void close_reader() { reader.reset(); }
};

// The next record, or an empty one when none is waiting within a second
// (the writers under test write before this is called).
Bytes next_record(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) {
        return {};
    }
    Bytes record(4096);
    ssize_t got = recv(fd, record.data(), record.size(), 0);
    record.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return record;
}

bool nothing_waiting(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

class PtpipPacketTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { core::ignore_broken_pipe(); }
    void SetUp() override { ASSERT_GE(pair.writer.fd, 0); }
    RecordPair pair;
};

TEST_F(PtpipPacketTest, DataHeaderIsStartDataAndEndDataHeaderInOneWrite) {
    ASSERT_EQ(relay::send_data_header(pair.writer.fd, 7, 100), 1);
    const Bytes expected = {
        0x14, 0x00, 0x00, 0x00,  // Start Data length 20
        0x09, 0x00, 0x00, 0x00,  // type 9
        0x07, 0x00, 0x00, 0x00,  // transaction ID 7
        0x64, 0x00, 0x00, 0x00,  // total data length, low half: 100
        0x00, 0x00, 0x00, 0x00,  // high half 0
        0x70, 0x00, 0x00, 0x00,  // End Data length 100 + 12
        0x0C, 0x00, 0x00, 0x00,  // type 12
        0x07, 0x00, 0x00, 0x00,  // transaction ID 7
    };
    EXPECT_EQ(next_record(pair.reader.fd), expected);
    EXPECT_TRUE(nothing_waiting(pair.reader.fd));
}

TEST_F(PtpipPacketTest, DataHeaderForEmptyPayload) {
    ASSERT_EQ(relay::send_data_header(pair.writer.fd, 0xA1B2C3D4, 0), 1);
    const Bytes record = next_record(pair.reader.fd);
    EXPECT_EQ(record, relay_test::data_header(0xA1B2C3D4, 0));
    ASSERT_EQ(record.size(), 32u);
    // The two lengths: total 0, End Data 12.
    EXPECT_EQ(Bytes(record.begin() + 12, record.begin() + 16), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Bytes(record.begin() + 20, record.begin() + 24), (Bytes{0x0C, 0, 0, 0}));
}

TEST_F(PtpipPacketTest, DataHeaderForLargestPayload) {
    // A data phase stays below 2^31 bytes: the End Data length still fits.
    ASSERT_EQ(relay::send_data_header(pair.writer.fd, 1, 0x7FFFFFF3), 1);
    EXPECT_EQ(next_record(pair.reader.fd), relay_test::data_header(1, 0x7FFFFFF3));
}

TEST_F(PtpipPacketTest, OperationResponseWithoutPayloadIsFourteenBytes) {
    ASSERT_EQ(relay::send_operation_response(pair.writer.fd, 0x2001, 5, nullptr, 0), 1);
    const Bytes expected = {
        0x0E, 0x00, 0x00, 0x00,  // length 14
        0x07, 0x00, 0x00, 0x00,  // type 7
        0x01, 0x20,              // response code 0x2001
        0x05, 0x00, 0x00, 0x00,  // transaction ID 5
    };
    EXPECT_EQ(next_record(pair.reader.fd), expected);
    EXPECT_TRUE(nothing_waiting(pair.reader.fd));
}

TEST_F(PtpipPacketTest, OperationResponseKeepsLowSixteenBitsOfCode) {
    ASSERT_EQ(relay::send_operation_response(pair.writer.fd, 0x12002, 9, nullptr, 0), 1);
    EXPECT_EQ(next_record(pair.reader.fd), relay_test::operation_response(0x2002, 9));
}

TEST_F(PtpipPacketTest, OperationResponseCarriesParametersInTheSameWrite) {
    const uint32_t parameters[] = {0x00010001, 0, 0xA1B2C3D4};
    ASSERT_EQ(relay::send_operation_response(pair.writer.fd, 0x2001, 5, parameters, 3), 1);
    const Bytes expected = {
        0x1A, 0x00, 0x00, 0x00,  // length 14 + 3 * 4
        0x07, 0x00, 0x00, 0x00,  // type 7
        0x01, 0x20,              // response code
        0x05, 0x00, 0x00, 0x00,  // transaction ID
        0x01, 0x00, 0x01, 0x00,  // parameter 1, little-endian
        0x00, 0x00, 0x00, 0x00,  // parameter 2
        0xD4, 0xC3, 0xB2, 0xA1,  // parameter 3
    };
    EXPECT_EQ(next_record(pair.reader.fd), expected);
}

TEST_F(PtpipPacketTest, OperationResponseTakesAtMostFiveParameters) {
    const uint32_t parameters[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(relay::send_operation_response(pair.writer.fd, 0x2001, 5, parameters, 5), 1);
    EXPECT_EQ(next_record(pair.reader.fd).size(), 34u);

    // Beyond five parameters, a negative count, or missing parameters:
    // refused and nothing written.
    EXPECT_EQ(relay::send_operation_response(pair.writer.fd, 0x2001, 5, parameters, 6), 0);
    EXPECT_EQ(relay::send_operation_response(pair.writer.fd, 0x2001, 5, parameters, -1), 0);
    EXPECT_EQ(relay::send_operation_response(pair.writer.fd, 0x2001, 5, nullptr, 1), 0);
    EXPECT_TRUE(nothing_waiting(pair.reader.fd));
}

// A packet cut short leaves the client a broken stream: each writer counts
// that as a failed write, and never continues it.
TEST_F(PtpipPacketTest, ShortWritesCountAsFailedWrites) {
    const uint32_t parameters[] = {1, 2, 3};
    struct Case {
        std::string name;
        std::function<int()> send;
        size_t whole;
    };
    const Case cases[] = {
        {"data header", [&] { return relay::send_data_header(pair.writer.fd, 7, 100); }, 32},
        {"operation response",
         [&] { return relay::send_operation_response(pair.writer.fd, 0x2001, 5, nullptr, 0); }, 14},
        {"operation response with parameters",
         [&] { return relay::send_operation_response(pair.writer.fd, 0x2001, 5, parameters, 3); },
         26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t limit : {size_t{1}, c.whole - 1, c.whole}) {
            SCOPED_TRACE(limit);
            short_write_fd = pair.writer.fd;
            short_write_limit = limit;
            const int result = c.send();
            short_write_fd = -1;
            EXPECT_EQ(result, limit == c.whole ? 1 : 0);
            EXPECT_EQ(next_record(pair.reader.fd).size(), limit) << "one write, not continued";
            EXPECT_TRUE(nothing_waiting(pair.reader.fd));
        }
    }
}

TEST_F(PtpipPacketTest, WritesToAGonePeerFailWithoutEndingTheProcess) {
    pair.close_reader();
    EXPECT_EQ(relay::send_data_header(pair.writer.fd, 1, 10), 0);
    EXPECT_EQ(relay::send_operation_response(pair.writer.fd, 0x2001, 1, nullptr, 0), 0);
}

}  // namespace
