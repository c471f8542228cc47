// The camera's events on their way to the client: USB event containers, as
// they arrive over the interrupt endpoint's packets, become PTP/IP Event
// packets, exact to the byte; the queue for a client that does not read is
// bounded; a closed event connection stops events and nothing else.
#include "relay/event_channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "camera/events.h"
#include "ptpip_client/ptpip_client.h"
#include "wire.h"

namespace {

using relay_test::append_u16;
using relay_test::append_u32;
using relay_test::Bytes;

// A USB event container: length (as given, else 12 + 4n), type, code,
// transaction ID, parameters.
Bytes usb_event(uint16_t code, uint32_t tid, const std::vector<uint32_t>& params,
                uint32_t length = 0, uint16_t type = 4) {
    Bytes bytes;
    append_u32(bytes, length != 0 ? length : static_cast<uint32_t>(12 + 4 * params.size()));
    append_u16(bytes, type);
    append_u16(bytes, code);
    append_u32(bytes, tid);
    for (uint32_t p : params) append_u32(bytes, p);
    return bytes;
}

// The Event packet the client must get: length 14 + 4n, type 8, code u16,
// transaction ID, parameters.
Bytes event_packet(uint16_t code, uint32_t tid, const std::vector<uint32_t>& params) {
    Bytes bytes;
    append_u32(bytes, static_cast<uint32_t>(14 + 4 * params.size()));
    append_u32(bytes, 8);
    append_u16(bytes, code);
    append_u32(bytes, tid);
    for (uint32_t p : params) append_u32(bytes, p);
    return bytes;
}

// A reader as a session has it, for the container assembly alone.
camera::EventReader assembling_reader(int packet_size) {
    camera::EventReader reader{};
    reader.packet_size = packet_size;
    return reader;
}

// Everything readable on fd now.
Bytes drain(int fd) {
    Bytes got;
    uint8_t piece[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
        ssize_t n = recv(fd, piece, sizeof piece, MSG_DONTWAIT);
        if (n <= 0) break;
        got.insert(got.end(), piece, piece + n);
    }
    return got;
}

struct Pair {
    ptpip_client::Fd server;
    ptpip_client::Fd client;
    Pair() { ptpip_client::socket_pair(SOCK_STREAM, &server, &client); }
};

struct TranslationCase {
    std::string name;
    std::vector<Bytes> packets;  // as the interrupt endpoint delivers them
    int packet_size;             // its wMaxPacketSize
    Bytes expected;              // what the client reads
};

// Commands of the session: camera ID 5 was the client's 0x41, camera ID 6
// its 0x42 (the session's numbering starts at 0 with OpenSession).
constexpr uint32_t capture_camera_id = 5;
constexpr uint32_t capture_client_id = 0x41;

std::vector<TranslationCase> translation_cases() {
    const Bytes three = usb_event(0x4002, 0, {7, 8, 9});  // 24 bytes
    const Bytes sixteen = usb_event(0x4002, 0, {0x1234});
    const Bytes eleven = Bytes(sixteen.begin(), sixteen.begin() + 11);
    return {
        {"no parameter, ID mapped to the client's command", {usb_event(0x400D, 5, {})}, 64,
         event_packet(0x400D, capture_client_id, {})},
        {"one parameter, ID 0 unchanged", {sixteen}, 64, event_packet(0x4002, 0, {0x1234})},
        {"two parameters, ID 0xFFFFFFFF unchanged",
         {usb_event(0x4006, 0xFFFFFFFF, {1, 2})}, 64, event_packet(0x4006, 0xFFFFFFFF, {1, 2})},
        {"three parameters (length 24)", {three}, 64, event_packet(0x4002, 0, {7, 8, 9})},
        {"an ID no command of the session had, unchanged", {usb_event(0x400D, 99, {})}, 64,
         event_packet(0x400D, 99, {})},
        {"the newer of two commands with one camera ID", {usb_event(0x400D, 6, {})}, 64,
         event_packet(0x400D, 0x52, {})},
        {"length 28 (four parameters): the first three", {usb_event(0xC001, 0, {1, 2, 3, 4})}, 64,
         event_packet(0xC001, 0, {1, 2, 3})},
        {"length 11: dropped", {[&] {
             Bytes b = eleven;
             b[0] = 11;
             return b;
         }()},
         64, {}},
        {"a runt of 3 bytes: dropped", {Bytes{0x0C, 0, 0}}, 64, {}},
        {"a zero-length packet: nothing", {Bytes{}}, 64, {}},
        {"another container type: dropped", {usb_event(0x2001, 0, {}, 0, 3)}, 64, {}},
        {"length field past any event: dropped", {usb_event(0x4002, 0, {}, 0x10000)}, 64, {}},
        {"split over two 8-byte packets, then its zero-length packet",
         {Bytes(sixteen.begin(), sixteen.begin() + 8), Bytes(sixteen.begin() + 8, sixteen.end()),
          Bytes{}},
         8, event_packet(0x4002, 0, {0x1234})},
        {"24 bytes over packets of 16 and 8",
         {Bytes(three.begin(), three.begin() + 16), Bytes(three.begin() + 16, three.end())}, 16,
         event_packet(0x4002, 0, {7, 8, 9})},
        {"cut short by a short packet: the parameters that came",
         {Bytes(three.begin(), three.begin() + 8), Bytes(three.begin() + 8, three.begin() + 16),
          Bytes(three.begin() + 16, three.begin() + 19)},
         8, event_packet(0x4002, 0, {7})},
        {"two events in a row, each its own",
         {usb_event(0x4002, 0, {1}), usb_event(0x400D, 5, {})}, 64,
         [] {
             Bytes both = event_packet(0x4002, 0, {1});
             Bytes second = event_packet(0x400D, capture_client_id, {});
             both.insert(both.end(), second.begin(), second.end());
             return both;
         }()},
    };
}

TEST(EventChannelTest, UsbEventContainersBecomeExactEventPackets) {
    for (const TranslationCase& c : translation_cases()) {
        SCOPED_TRACE(c.name);
        Pair pair;
        ASSERT_TRUE(pair.server.valid());
        relay::EventChannel channel;
        relay::open_event_channel(&channel, pair.server.fd);
        relay::remember_command(&channel, 0, 0x40);
        relay::remember_command(&channel, capture_camera_id, capture_client_id);
        relay::remember_command(&channel, 6, 0x42);
        relay::remember_command(&channel, 6, 0x52);
        camera::EventReader reader = assembling_reader(c.packet_size);
        for (const Bytes& packet : c.packets) {
            camera::CameraEvent event{};
            if (camera::assemble_event(&reader, packet.data(), static_cast<int>(packet.size()),
                                       &event)) {
                relay::queue_event(&channel, event);
            }
        }
        relay::flush_events(&channel);
        EXPECT_EQ(drain(pair.client.fd), c.expected);
    }
}

TEST(EventChannelTest, OnlyTheLastFewCommandsAreRemembered) {
    Pair pair;
    relay::EventChannel channel;
    relay::open_event_channel(&channel, pair.server.fd);
    for (uint32_t k = 1; k <= relay::event_id_memory + 1; ++k) {
        relay::remember_command(&channel, k, 0x100 + k);
    }
    camera::CameraEvent oldest{0x400D, 1, 0, {}};
    camera::CameraEvent kept{0x400D, 2, 0, {}};
    relay::queue_event(&channel, oldest);
    relay::queue_event(&channel, kept);
    relay::flush_events(&channel);
    Bytes expected = event_packet(0x400D, 1, {});
    Bytes second = event_packet(0x400D, 0x102, {});
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(drain(pair.client.fd), expected);
}

TEST(EventChannelTest, AClientThatDoesNotReadGetsTheOldestAndTheNewestAreCounted) {
    Pair pair;
    // The smallest send buffer the kernel allows, so the socket fills soon.
    int size = 1;
    setsockopt(pair.server.fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    relay::EventChannel channel;
    relay::open_event_channel(&channel, pair.server.fd);
    constexpr uint32_t sent = 20000;
    for (uint32_t k = 0; k < sent; ++k) {
        camera::CameraEvent event{0x4007, 0, 1, {k}};
        relay::queue_event(&channel, event);
        relay::flush_events(&channel);  // never blocks, however full the socket
    }
    EXPECT_GT(channel.dropped, 0u);
    EXPECT_LE(channel.packets, relay::event_queue_limit);
    // The client reads at last: whole packets, in order, numbered without a
    // gap up to where the drops began.
    Bytes got;
    for (int round = 0; round < 100; ++round) {
        Bytes more = drain(pair.client.fd);
        got.insert(got.end(), more.begin(), more.end());
        relay::flush_events(&channel);
        if (!relay::events_waiting(channel) && more.empty()) break;
    }
    ASSERT_EQ(got.size() % 18, 0u);
    const uint32_t delivered = static_cast<uint32_t>(got.size() / 18);
    EXPECT_EQ(delivered + channel.dropped, sent);
    for (uint32_t k = 0; k < delivered; ++k) {
        EXPECT_EQ(Bytes(got.begin() + 18 * k, got.begin() + 18 * (k + 1)),
                  event_packet(0x4007, 0, {k}))
            << "packet " << k;
        if (HasFailure()) break;
    }
}

TEST(EventChannelTest, AClosedEventConnectionStopsEventsOnly) {
    Pair pair;
    relay::EventChannel channel;
    relay::open_event_channel(&channel, pair.server.fd);
    pair.client.reset();
    camera::CameraEvent event{0x4002, 0, 1, {3}};
    relay::queue_event(&channel, event);
    relay::flush_events(&channel);  // no SIGPIPE: the process lives
    EXPECT_FALSE(relay::events_waiting(channel));
    EXPECT_EQ(channel.fd, -1);
    relay::queue_event(&channel, event);
    EXPECT_FALSE(relay::events_waiting(channel));

    relay::EventChannel none;
    relay::open_event_channel(&none, -1);
    relay::queue_event(&none, event);
    relay::flush_events(&none);
    EXPECT_FALSE(relay::events_waiting(none));
}

}  // namespace
