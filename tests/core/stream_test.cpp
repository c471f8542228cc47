/*
 * Exercises the read, skip and write helpers over socket pairs, with one end handed to the helper
 * and the other played by the test or a thread. Stream pairs show byte order, split arrivals and
 * end of stream, while SOCK_SEQPACKET pairs keep record boundaries and so reveal the size of
 * single reads and writes. Results differ by helper: read_full gives the count, 0 at end of stream
 * or a negative number on failure, the field readers give a bool, and write_all gives 1 or 0. The
 * last tests add an absolute deadline on the core::monotonic_ms clock.
 */
#include "core/stream.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "ptpip_client/ptpip_client.h"

namespace {

using ptpip_client::set_receive_timeout;

// Both ends of a socketpair; ours is the side under test.
struct SocketPair {
    ptpip_client::Fd ours;
    ptpip_client::Fd theirs;

    explicit SocketPair(int type = SOCK_STREAM) { ptpip_client::socket_pair(type, &ours, &theirs); }
    // Bytes already sent stay readable on ours after this; end of stream shows only once they are
    // used up.
    void close_theirs() { theirs.reset(); }
};

// The vector goes out in a single write, so on a record socket one call makes one record. A failed
// ASSERT_EQ returns from this helper only: the test is marked as failed, but the caller goes on.
void send_bytes(int fd, const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Size of the next datagram/record waiting on fd (SOCK_SEQPACKET), -1 when
// none arrives within a second.
ssize_t next_record(int fd, std::vector<uint8_t>* into) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return -1;
    // Larger than the biggest count tested, so an oversized piece shows its real size instead of
    // being cut to fit.
    into->assign(65536, 0);
    ssize_t got = recv(fd, into->data(), into->size(), 0);
    if (got >= 0) into->resize(static_cast<size_t>(got));
    return got;
}

class StreamTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. Writing to a closed peer raises SIGPIPE, whose
    // default action would end the whole test process.
    static void SetUpTestSuite() { core::ignore_broken_pipe(); }
};

TEST_F(StreamTest, ReadFullNonPositiveCountReturnsItWithoutReading) {
    SocketPair pair;
    send_bytes(pair.theirs.fd, {0xAA});
    uint8_t buffer[4] = {};
    EXPECT_EQ(core::read_full(pair.ours.fd, buffer, 0), 0);
    EXPECT_EQ(core::read_full(pair.ours.fd, buffer, -5), -5);
    // The byte is still there: nothing was read.
    EXPECT_EQ(core::read_full(pair.ours.fd, buffer, 1), 1);
    EXPECT_EQ(buffer[0], 0xAA);
}

TEST_F(StreamTest, ReadFullCollectsSplitArrivalsInOrder) {
    SocketPair pair;
    // The four bytes come as 1, 2 and 1, about 20 ms apart, so read_full has to put several short
    // reads one after the other. The zeros in the one-byte pieces are filler and are not sent.
    std::thread writer([fd = pair.theirs.fd] {
        const uint8_t pieces[][2] = {{1, 0}, {2, 3}, {4, 0}};
        const size_t sizes[] = {1, 2, 1};
        for (int i = 0; i < 3; ++i) {
            usleep(20000);
            if (write(fd, pieces[i], sizes[i]) != static_cast<ssize_t>(sizes[i]))
                return;
        }
    });
    uint8_t buffer[4] = {};
    EXPECT_EQ(core::read_full(pair.ours.fd, buffer, 4), 4);
    writer.join();
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(StreamTest, PeerClosingEarlyReadsAsZeroAndLosesTheBytes) {
    SocketPair pair;
    send_bytes(pair.theirs.fd, {0x01, 0x02, 0x03});
    pair.close_theirs();
    uint8_t buffer[4] = {};
    // Three of the four bytes did arrive, yet the result is 0 and not 3, so a caller cannot tell
    // how much came in.
    EXPECT_EQ(core::read_full(pair.ours.fd, buffer, 4), 0);

    SocketPair again;
    send_bytes(again.theirs.fd, {0x01, 0x02, 0x03});
    again.close_theirs();
    // Both outputs start at 1 so that the checks can show a failed read storing 0.
    uint32_t word = 1;
    uint16_t half = 1;
    EXPECT_FALSE(core::read_u32(again.ours.fd, &word));
    EXPECT_EQ(word, 0u);
    EXPECT_FALSE(core::read_u16(again.ours.fd, &half));  // the 3 bytes are gone
    EXPECT_EQ(half, 0u);
}

TEST_F(StreamTest, ReceiveTimeoutIsAFailedRead) {
    SocketPair pair;
    set_receive_timeout(pair.ours.fd, 50);
    uint8_t buffer[4];
    // A time-out gives a negative result, unlike the 0 for a closed peer; the field readers below
    // report both cases as false.
    EXPECT_LT(core::read_full(pair.ours.fd, buffer, 4), 0);
    uint32_t word = 1;
    uint16_t half = 1;
    EXPECT_FALSE(core::read_u32(pair.ours.fd, &word));
    EXPECT_FALSE(core::read_u16(pair.ours.fd, &half));
}

// A field read that meets the end of the stream also stores 0, so only the returned bool tells a
// zero field from a failure.
TEST_F(StreamTest, ReadFieldsAreLittleEndianAndAZeroFieldIsNoFailure) {
    SocketPair pair;
    send_bytes(pair.theirs.fd, {0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x7C, 0x3D, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    uint16_t half = 0;
    uint32_t word = 0;
    EXPECT_TRUE(core::read_u16(pair.ours.fd, &half));
    EXPECT_EQ(half, 0x1234);
    EXPECT_TRUE(core::read_u32(pair.ours.fd, &word));
    EXPECT_EQ(word, 0xFFFFFFFFu);
    EXPECT_TRUE(core::read_u32(pair.ours.fd, &word));
    EXPECT_EQ(word, 15740u);
    // Fields that are zero read as zero and as read.
    EXPECT_TRUE(core::read_u16(pair.ours.fd, &half));
    EXPECT_EQ(half, 0);
    EXPECT_TRUE(core::read_u32(pair.ours.fd, &word));
    EXPECT_EQ(word, 0u);
}

// skip_input's piece sizes show on a record socket: each read consumes one
// record, so the skip must ask for exactly the record sizes below for the
// marker record after them to survive.
// A byte count and the pieces of at most 16384 bytes it is moved in.
struct Pieces {
    int count;
    std::vector<size_t> pieces;
};
// 16384 and 16385 lie on either side of the point where a second piece is needed; 40000 is 2 x
// 16384 + 7232.
const std::vector<Pieces> pieces_of_16384 = {
    {1, {1}},
    {16384, {16384}},
    {16385, {16384, 1}},
    {40000, {16384, 16384, 7232}},
};

TEST_F(StreamTest, SkipInputReadsInPiecesOf16384) {
    std::vector<Pieces> cases = {{0, {}}, {-5, {}}};  // nothing to read
    cases.insert(cases.end(), pieces_of_16384.begin(), pieces_of_16384.end());
    for (const Pieces& c : cases) {
        SocketPair pair(SOCK_SEQPACKET);
        // A read smaller than its record loses the rest of that record. With reads of 8192, a
        // count of 16384 would use up its only record on the first read and the marker on the
        // second.
        for (size_t size : c.pieces) send_bytes(pair.theirs.fd, std::vector<uint8_t>(size, 0x11));
        send_bytes(pair.theirs.fd, {0x5A});  // marker
        core::skip_input(pair.ours.fd, c.count);
        std::vector<uint8_t> rest;
        ASSERT_EQ(next_record(pair.ours.fd, &rest), 1) << "count " << c.count;
        EXPECT_EQ(rest[0], 0x5A) << "count " << c.count;
    }
}

TEST_F(StreamTest, SkipInputStopsWhenTheStreamEnds) {
    SocketPair pair;
    send_bytes(pair.theirs.fd, std::vector<uint8_t>(100, 0));
    pair.close_theirs();
    core::skip_input(pair.ours.fd, 1 << 20);  // returns instead of waiting for more
    uint8_t byte;
    // The 0 also shows that the 100 bytes were consumed: had one been left, this would return 1.
    EXPECT_EQ(core::read_full(pair.ours.fd, &byte, 1), 0);
}

TEST_F(StreamTest, WriteAllWritesInPiecesOf16384) {
    for (const Pieces& c : pieces_of_16384) {
        SocketPair pair(SOCK_SEQPACKET);
        std::vector<uint8_t> data(static_cast<size_t>(c.count));
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
        int result = -1;
        // Writes from a thread of its own, so that a full socket buffer only makes it wait while
        // the loop below takes the records.
        std::thread writer([&] { result = core::write_all(pair.ours.fd, data.data(), c.count); });
        std::vector<uint8_t> received;
        for (size_t expected : c.pieces) {
            std::vector<uint8_t> record;
            ASSERT_EQ(next_record(pair.theirs.fd, &record), static_cast<ssize_t>(expected))
                << "count " << c.count;
            received.insert(received.end(), record.begin(), record.end());
        }
        writer.join();
        EXPECT_EQ(result, 1);
        EXPECT_EQ(received, data);
    }
}

TEST_F(StreamTest, WriteAllNothingToWriteSucceedsWithoutWriting) {
    SocketPair pair;
    pair.close_theirs();  // any write would fail
    // A count of zero or less is a success before the buffer matters, so a null pointer is
    // accepted here.
    EXPECT_EQ(core::write_all(pair.ours.fd, nullptr, 0), 1);
    EXPECT_EQ(core::write_all(pair.ours.fd, nullptr, -3), 1);
}

TEST_F(StreamTest, WriteAllContinuesPartialWritesFromTheFirstUnwrittenByte) {
    SocketPair pair;
    int small = 4096;
    // Keeps the 1 MiB of data from fitting into the socket at once, so the write can finish only
    // as the reader drains it.
    setsockopt(pair.ours.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const int total = 1 << 20;
    std::vector<uint8_t> data(total);
    // The i / 256 term moves the pattern on by one in each 256-byte block: byte 256 is 1, where i
    // * 31 alone would give 0 again, as at byte 0. Skipping or repeating one block therefore
    // shows.
    for (int i = 0; i < total; ++i) data[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 31 + i / 256);
    std::vector<uint8_t> received;
    // Only this thread touches received until the join, so the vector needs no lock.
    std::thread reader([&] {
        uint8_t chunk[3000];
        while (received.size() < data.size()) {
            pollfd p{pair.theirs.fd, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) return;
            ssize_t got = read(pair.theirs.fd, chunk, sizeof chunk);
            if (got <= 0) return;
            received.insert(received.end(), chunk, chunk + got);
        }
    });
    EXPECT_EQ(core::write_all(pair.ours.fd, data.data(), total), 1);
    reader.join();
    EXPECT_EQ(received, data);
}

TEST_F(StreamTest, WriteToAClosedPeerFailsAndTheProcessGoesOn) {
    SocketPair pair;
    pair.close_theirs();
    std::vector<uint8_t> data(100000, 1);
    // These 100000 bytes would take seven pieces, six of 16384 and one of 1696. A refused write
    // gives 0 for the whole call, not a count of what went out.
    EXPECT_EQ(core::write_all(pair.ours.fd, data.data(), static_cast<int>(data.size())), 0);
    EXPECT_EQ(core::write_all(pair.ours.fd, data.data(), 1), 0);  // still alive, still failing
}

// ---- Reads with a deadline ------------------------------------------------------

int64_t elapsed_since(int64_t start) { return core::monotonic_ms() - start; }

TEST_F(StreamTest, DeadlineDecidesWhetherBytesAlreadyThereAreRead) {
    struct Case {
        const char* name;
        int64_t deadline_from_now_ms;
        bool read;
    };
    const Case cases[] = {
        {"deadline_passed", -1, false},
        {"deadline_ahead", 5000, true},
    };
    const std::vector<uint8_t> bytes = {0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB, 0xCC, 0x01, 0x02};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        send_bytes(pair.theirs.fd, bytes);
        // One absolute time shared by the three calls below, not a fresh allowance for each.
        const int64_t deadline = core::monotonic_ms() + c.deadline_from_now_ms;
        uint8_t field[3] = {};
        uint32_t word = 0;
        EXPECT_EQ(core::read_u32(pair.ours.fd, &word, deadline), c.read);
        EXPECT_EQ(word, c.read ? 0x12345678u : 0u);
        EXPECT_EQ(core::read_full(pair.ours.fd, field, 3, deadline), c.read ? 3 : -1);
        core::skip_input(pair.ours.fd, 1, deadline);
        // What is left shows what was consumed.
        pair.close_theirs();
        uint8_t rest[16] = {};
        // With the deadline ahead, 4 + 3 + 1 of the nine bytes are consumed and one is left; with
        // it passed, all nine must still be there. The peer is closed first so that a missing byte
        // gives 0 instead of a wait.
        int left = c.read ? 1 : static_cast<int>(bytes.size());
        EXPECT_EQ(core::read_full(pair.ours.fd, rest, left), left);
        // Catches too little being consumed: without the skip, the single byte read here would be
        // 0x01 instead of 0x02.
        EXPECT_EQ(rest[left - 1], bytes.back());
    }
}

// Every byte comes well inside the receive time-out, so only the deadline
// ends the read: long before the trickle would be complete.
TEST_F(StreamTest, DeadlineBoundsAWholeTrickledRead) {
    constexpr int byte_count = 40;
    constexpr int step_ms = 50;  // the whole trickle takes 2 s
    constexpr int deadline_ms = 300;
    SocketPair pair;
    set_receive_timeout(pair.ours.fd, 5000);
    std::thread writer([fd = pair.theirs.fd] {
        for (int i = 0; i < byte_count; ++i) {
            // Values start at 1 so that a received byte differs from the zeroed buffer.
            uint8_t byte = static_cast<uint8_t>(i + 1);
            if (write(fd, &byte, 1) != 1)
                return;
            usleep(step_ms * 1000);
        }
    });
    uint8_t buffer[byte_count] = {};
    const int64_t start = core::monotonic_ms();
    int got = core::read_full(pair.ours.fd, buffer, byte_count, start + deadline_ms);
    // Must be taken before the join, which waits for the writer to send all 40 bytes and so lasts
    // about 2 s from the start.
    const int64_t took = elapsed_since(start);
    writer.join();
    EXPECT_LT(got, 0);
    EXPECT_GE(took, deadline_ms);
    // The limit is 1000 ms, half the trickle: enough slack over the 300 ms deadline for a slow
    // machine, yet too short for all the bytes to have come.
    EXPECT_LT(took, byte_count * step_ms / 2);
    // The bytes that came before the deadline are in place, though not counted.
    EXPECT_EQ(buffer[0], 1);
}

TEST_F(StreamTest, DeadlineEndsASkipFromASilentPeer) {
    SocketPair pair;
    set_receive_timeout(pair.ours.fd, 5000);
    const int64_t start = core::monotonic_ms();
    core::skip_input(pair.ours.fd, 1000, start + 200);
    const int64_t took = elapsed_since(start);
    // The elapsed time tells which limit ended the skip: the deadline at 200 ms or the receive
    // time-out at 5000 ms.
    EXPECT_GE(took, 200);
    EXPECT_LT(took, 2500);  // far from the 5 s receive time-out
}

}  // namespace
