// The handshake readers and ack builders over socketpairs: the test writes a
// request (then closes its side, so a reader that wants more sees the end of
// stream rather than waiting), and afterwards reads what is left of the stream
// to see exactly how much the reader consumed.
#include "net/ptpip_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ptpip_client/ptpip_client.h"

namespace {

using ptpip_client::Fd;
using ptpip_client::put_le32;

// Follows every request so the test can tell what was left unread.
const std::vector<uint8_t> sentinel = {0xA5, 0x5A, 0xC3, 0x3C, 0x99};

struct Pair {
    Fd server;  // the reader under test
    Fd client;
};

Pair make_pair() {
    Pair pair;
    EXPECT_TRUE(ptpip_client::socket_pair(SOCK_STREAM, &pair.server, &pair.client));
    // Safety net only: every case closes its writing side.
    ptpip_client::set_receive_timeout(pair.server.fd, 5000);
    return pair;
}

// Writes bytes + sentinel, closes the writing side, runs the reader, and
// returns its result with whatever it left on the stream.
template <typename Reader>
int run_reader(Reader reader, const std::vector<uint8_t>& bytes, std::vector<uint8_t>* left) {
    Pair pair = make_pair();
    std::vector<uint8_t> all = bytes;
    all.insert(all.end(), sentinel.begin(), sentinel.end());
    EXPECT_TRUE(ptpip_client::write_bytes(pair.client.fd, all));
    shutdown(pair.client.fd, SHUT_WR);
    int result = reader(pair.server.fd);
    left->clear();
    uint8_t chunk[4096];
    for (int i = 0; i < 1000; ++i) {
        ssize_t got = read(pair.server.fd, chunk, sizeof chunk);
        if (got <= 0) break;
        left->insert(left->end(), chunk, chunk + got);
    }
    return result;
}

int command_request(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* left) {
    return run_reader([](int fd) { return net::read_init_command_request(fd); }, bytes, left);
}

std::vector<uint8_t> tail_from(const std::vector<uint8_t>& bytes, size_t offset) {
    std::vector<uint8_t> tail(bytes.begin() + static_cast<ptrdiff_t>(offset), bytes.end());
    tail.insert(tail.end(), sentinel.begin(), sentinel.end());
    return tail;
}

// The request with its length field replaced.
std::vector<uint8_t> with_length(std::vector<uint8_t> bytes, uint32_t length) {
    std::vector<uint8_t> field;
    put_le32(field, length);
    std::copy(field.begin(), field.end(), bytes.begin());
    return bytes;
}

ptpip_client::Identity admitted() { return ptpip_client::admitted_identity(); }

// ---- Init Command Request: accepted and refused identities ------------------

struct IdentityCase {
    const char* name;
    ptpip_client::Identity identity;
    int expected;
};

std::vector<IdentityCase> identity_cases() {
    std::vector<IdentityCase> cases;
    cases.push_back({"admitted", admitted(), 1});
    {
        auto id = admitted();
        id.version = 0x12345678;  // never examined
        cases.push_back({"other_protocol_version", id, 1});
    }
    {
        auto id = admitted();
        id.name = ptpip_client::units("VornaktetherixPhone");
        cases.push_back({"longer_name_with_admitted_first_14", id, 1});
    }
    {
        auto id = admitted();
        for (auto& unit : id.name) unit = static_cast<uint16_t>(unit | 0x4100);
        cases.push_back({"high_bytes_of_code_units_differ", id, 1});
    }
    {
        auto id = admitted();
        id.name = ptpip_client::units("vornaktetherix");
        cases.push_back({"name_in_other_case", id, 0});
    }
    {
        auto id = admitted();
        id.name = ptpip_client::units("Vornaktetheri");
        id.name.push_back(0x0179);  // low byte 'y', not 'x'
        cases.push_back({"last_low_byte_differs", id, 0});
    }
    {
        auto id = admitted();
        id.guid[15] = 0;  // name's 14 bytes and one space
        cases.push_back({"guid_without_second_space", id, 0});
    }
    {
        auto id = admitted();
        id.name = ptpip_client::units("Vornaktetherix");
        id.name.insert(id.name.begin(), 'X');
        cases.push_back({"name_with_a_prefix", id, 0});
    }
    return cases;
}

TEST(InitCommandRequest, AcceptsOnlyTheAdmittedIdentityAndConsumesTheWholeRequest) {
    for (const IdentityCase& c : identity_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> request = ptpip_client::init_command_request(c.identity);
        std::vector<uint8_t> left;
        EXPECT_EQ(command_request(request, &left), c.expected);
        // Whatever the verdict, a request of acceptable length is read whole.
        EXPECT_EQ(left, sentinel);
    }
}

// The request of this near-miss identity is refused and read whole.
void expect_refused_whole(const ptpip_client::Identity& id) {
    std::vector<uint8_t> left;
    EXPECT_EQ(command_request(ptpip_client::init_command_request(id), &left), 0);
    EXPECT_EQ(left, sentinel);
}

TEST(InitCommandRequest, EveryGuidByteCounts) {
    for (size_t i = 0; i < 16; ++i) {
        SCOPED_TRACE("GUID byte " + std::to_string(i));
        auto id = admitted();
        id.guid[i] = static_cast<uint8_t>(id.guid[i] ^ 0x01);
        expect_refused_whole(id);
    }
}

TEST(InitCommandRequest, EveryLowByteOfTheFirst14CodeUnitsCounts) {
    for (size_t i = 0; i < 14; ++i) {
        SCOPED_TRACE("code unit " + std::to_string(i));
        auto id = admitted();
        id.name[i] = static_cast<uint16_t>(id.name[i] ^ 0x0020);
        expect_refused_whole(id);
    }
}

TEST(InitCommandRequest, CharactersAfterThe14thAreNotExamined) {
    auto id = admitted();
    id.name.push_back(0xFFFF);
    id.name.push_back(0x0000);  // an embedded zero unit is just another unit
    id.name.push_back('?');
    std::vector<uint8_t> left;
    EXPECT_EQ(command_request(ptpip_client::init_command_request(id), &left), 1);
    EXPECT_EQ(left, sentinel);
}

TEST(InitCommandRequest, OddNameFieldHasItsLastByteReadButNotNarrowed) {
    // Length 59: 29 bytes of code units, the 29th read and dropped, then the
    // 6 bytes of terminator and version.
    std::vector<uint8_t> request = ptpip_client::init_command_request(admitted());
    ASSERT_EQ(request.size(), 58u);
    request.insert(request.begin() + 24 + 28, 0x77);
    request = with_length(request, 59);
    std::vector<uint8_t> left;
    EXPECT_EQ(command_request(request, &left), 1);
    EXPECT_EQ(left, sentinel);
}

TEST(InitCommandRequest, ShortNameIsRefused) {
    for (const char* name : {"", "V", "Vornaktetheri"}) {
        SCOPED_TRACE(name);
        auto id = admitted();
        id.name = ptpip_client::units(name);
        std::vector<uint8_t> request = ptpip_client::init_command_request(id);
        std::vector<uint8_t> left;
        EXPECT_EQ(command_request(request, &left), 0);
        // Too short for the admitted name: refused after the header, unread.
        EXPECT_EQ(left, tail_from(request, 8));
    }
}

TEST(InitCommandRequest, OtherPacketTypeIsRefusedAndTheRestIsNotRead) {
    for (uint32_t type : {0u, 2u, 3u, 6u, 0x80000001u}) {
        SCOPED_TRACE(type);
        std::vector<uint8_t> request = ptpip_client::init_command_request(admitted());
        std::vector<uint8_t> field;
        put_le32(field, type);
        std::copy(field.begin(), field.end(), request.begin() + 4);
        std::vector<uint8_t> left;
        EXPECT_EQ(command_request(request, &left), 0);
        EXPECT_EQ(left, tail_from(request, 8));
    }
}

// An admitted request stretched or cut to this length: the name is padded
// with letters or cut, and an odd length gets one extra byte after the units.
std::vector<uint8_t> admitted_request_of_length(uint32_t length) {
    auto id = admitted();
    size_t unit_bytes = length - 30;
    id.name.resize(unit_bytes / 2, 'z');
    std::vector<uint8_t> request = ptpip_client::init_command_request(id);
    if (unit_bytes % 2 != 0) {
        request.insert(request.end() - 6, 0x7A);
        request = with_length(request, length);
    }
    return request;
}

// Lengths at and around both bounds; only the length decides.
TEST(InitCommandRequest, LengthBounds) {
    static_assert(net::init_command_min_length == 58);
    static_assert(net::init_command_max_length == 28 + 2 * 255);
    struct Case {
        uint32_t length;
        int expected;
    };
    const Case cases[] = {
        {net::init_command_min_length, 1},
        {net::init_command_min_length - 1, 0},
        {net::init_command_min_length + 1, 1},
        {net::init_command_max_length, 1},
        {net::init_command_max_length - 1, 1},
        {net::init_command_max_length + 1, 0},
        {net::init_command_max_length + 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> request = admitted_request_of_length(c.length);
        ASSERT_EQ(request.size(), c.length);
        std::vector<uint8_t> left;
        EXPECT_EQ(command_request(request, &left), c.expected);
        EXPECT_EQ(left, c.expected ? sentinel : tail_from(request, 8));
    }
}

TEST(InitCommandRequest, AbsurdLengthsAreRefusedWithoutReadingOn) {
    // Lengths a client could use to size a buffer of ours; the bytes that
    // follow the header are an admitted request's, and must stay unread.
    std::vector<uint8_t> admitted_request = ptpip_client::init_command_request(admitted());
    for (uint32_t length : {0u, 8u, 29u, 30u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> request = with_length(admitted_request, length);
        std::vector<uint8_t> left;
        EXPECT_EQ(command_request(request, &left), 0);
        EXPECT_EQ(left, tail_from(request, 8));
    }
}

TEST(InitCommandRequest, ClientThatStopsEarlyIsRefused) {
    std::vector<uint8_t> request = ptpip_client::init_command_request(admitted());
    for (size_t cut : {0u, 4u, 8u, 20u, 24u, 40u, 50u, 51u, 52u, 54u, 57u}) {
        SCOPED_TRACE(cut);
        Pair pair = make_pair();
        ASSERT_TRUE(ptpip_client::write_exact(pair.client.fd, request.data(), cut));
        pair.client.reset();
        // From 51 on the 14 low bytes are all there: the last high byte, the
        // terminator and the version are never compared.
        int expected = cut >= 51 ? 1 : 0;
        EXPECT_EQ(net::read_init_command_request(pair.server.fd), expected);
    }
}

// ---- Acks ----------------------------------------------------------------------

TEST(InitCommandAck, IsExactlyThe48Bytes) {
    const std::vector<uint8_t> expected = {
        0x30, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00,  // header, number
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x11, 0x11,  // GUID
        0x11, 0x11, 0x30, 0x40,                                                  //
        0x55, 0x00, 0x6E, 0x00, 0x6B, 0x00, 0x6E, 0x00, 0x6F, 0x00, 0x77, 0x00,  // "Unknown"
        0x6E, 0x00, 0x00, 0x00,                                                  //
        0x00, 0x00, 0x00, 0x00,                                                  // version 0
    };
    uint8_t ack[net::init_command_ack_size];
    memset(ack, 0xEE, sizeof ack);  // every byte must be written
    net::build_init_command_ack(ack);
    EXPECT_EQ(std::vector<uint8_t>(ack, ack + sizeof ack), expected);
}

TEST(InitEventAck, IsExactlyThe8Bytes) {
    uint8_t ack[net::init_event_ack_size];
    memset(ack, 0xEE, sizeof ack);
    net::build_init_event_ack(ack);
    EXPECT_EQ(std::vector<uint8_t>(ack, ack + sizeof ack),
              (std::vector<uint8_t>{0x08, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00}));
}

// ---- Init Event Request ---------------------------------------------------------

std::vector<uint8_t> event_request(uint32_t length, uint32_t type, uint32_t number,
                                   size_t extra) {
    std::vector<uint8_t> bytes;
    put_le32(bytes, length);
    put_le32(bytes, type);
    put_le32(bytes, number);
    for (size_t i = 0; i < extra; ++i) bytes.push_back(static_cast<uint8_t>(0x40 + i));
    return bytes;
}

TEST(InitEventRequest, Variants) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int expected;
        size_t consumed;  // bytes of the request the reader takes
    };
    const Case cases[] = {
        {"correct", ptpip_client::init_event_request(0x1234), 1, 12},
        {"longer_request_has_its_extra_bytes_discarded", event_request(20, 3, 0x1234, 8), 1, 20},
        {"length_below_12_discards_nothing", event_request(8, 3, 0x1234, 4), 1, 12},
        {"negative_length_discards_nothing", event_request(0x80000000u, 3, 0x1234, 4), 1, 12},
        {"wrong_connection_number", ptpip_client::init_event_request(0x1235), 0, 12},
        {"connection_number_byte_swapped", ptpip_client::init_event_request(0x34120000), 0, 12},
        {"wrong_type", event_request(12, 1, 0x1234, 0), 0, 12},
        {"wrong_type_still_has_its_rest_discarded", event_request(16, 4, 0x1234, 4), 0, 16},
        {"length_at_the_bound_is_read_whole",
         event_request(net::init_event_max_length, 3, 0x1234, net::init_event_max_length - 12), 1,
         static_cast<size_t>(net::init_event_max_length)},
        {"length_above_the_bound_is_refused_unread",
         event_request(net::init_event_max_length + 1, 3, 0x1234, 4), 0, 12},
        {"huge_length_is_refused_unread", event_request(0x7FFFFFFF, 3, 0x1234, 4), 0, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> left;
        EXPECT_EQ(run_reader([](int fd) { return net::read_init_event_request(fd); }, c.bytes,
                             &left),
                  c.expected);
        EXPECT_EQ(left, tail_from(c.bytes, c.consumed));
    }
}

TEST(InitEventRequest, ClosedOrEarlyEndingConnectionIsRefused) {
    std::vector<uint8_t> request = ptpip_client::init_event_request(0x1234);
    for (size_t cut : {0u, 4u, 8u, 11u}) {
        SCOPED_TRACE(cut);
        Pair pair = make_pair();
        ASSERT_TRUE(ptpip_client::write_exact(pair.client.fd, request.data(), cut));
        pair.client.reset();
        EXPECT_EQ(net::read_init_event_request(pair.server.fd), 0);
    }
}

}  // namespace
