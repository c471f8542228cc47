// The usbredir attachment driven in-process by a usbredir peer in the role
// QEMU's usb-redir device plays (the guest's), over the port's own Unix
// socket: protocol faults show here, without a guest kernel.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "usbredir/vcam_redir.h"
#include "vcam/vcam.h"

namespace {

// Endpoint addresses come from the camera's own constants. Bit 7 of an address is the USB
// direction bit (set for IN), which send_bulk() and slot() rely on.
constexpr uint8_t bulk_in = vcam::still_image_bulk_in;
constexpr uint8_t bulk_out = vcam::still_image_bulk_out;
constexpr uint8_t interrupt_in = vcam::still_image_interrupt_in;
// Bounds of the waits: far above what a local exchange takes.
constexpr int reply_wait_ms = 5000;
// How long a request that must stay pending is watched.
constexpr int quiet_ms = 200;

// What came back for one request id.
struct Reply {
    // 0xff is none of the usbredir status codes the cases expect, so a Reply{} handed back after a
    // time-out fails the status check instead of passing as success, which is 0.
    uint8_t status = 0xff;
    // Taken from the packet header, not from the data: an OUT reply carries no bytes but still
    // reports how many were taken.
    uint32_t length = 0;
    std::vector<uint8_t> data;
    uint8_t configuration = 0;  // configuration_status
    uint8_t alt = 0;            // alt_setting_status
};

// The peer in the guest's role, on a connection to the port.
struct Guest {
    // -1 means no socket. A case that closes the connection itself must set it back to -1, or the
    // destructor closes the descriptor number a second time.
    int fd = -1;
    usbredirparser* parser = nullptr;
    bool hello = false;
    // Connects and disconnects are counted rather than flagged, so a case can note the value and
    // wait for exactly one more.
    int connects = 0;
    int disconnects = 0;
    int interface_infos = 0;
    usb_redir_device_connect_header connect{};
    usb_redir_interface_info_header interfaces{};
    usb_redir_ep_info_header endpoints{};
    // Keyed by the request's id. Waiting code must ask count(), because operator[] would create
    // the entry and make an unanswered request look answered.
    std::map<uint64_t, Reply> replies;
    // Interrupt packets as they came: status and bytes.
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> interrupt_packets;
    // Starts at 1, so id 0 is never handed out and can stand for "no request" in the vanishing
    // cases. Cases that pick ids such as 100 or 200 by hand rely on this counter still being low.
    uint64_t next_id = 1;
    // Set by the read callback when the port closes or the socket fails; it makes pump() give up
    // before its deadline.
    bool eof = false;

    Guest() = default;
    // Not copyable: the parser's priv holds this object's address, and the destructor owns both
    // the parser and the descriptor.
    Guest(const Guest&) = delete;
    Guest& operator=(const Guest&) = delete;
    // Handles a half-made guest too: when connect_guest() fails, the parser is still null while
    // the descriptor may be open.
    ~Guest() {
        if (parser != nullptr) usbredirparser_destroy(parser);
        if (fd >= 0) close(fd);
    }
};

// The parser's callbacks are plain C function pointers, so the lambdas below cannot capture
// anything and reach their guest through priv.
Guest& guest_of(void* priv) { return *static_cast<Guest*>(priv); }

// Shared by the reply callbacks. Touching replies[id] is what ends a wait for that id. The parser
// hands ownership of data to the callback, so the bytes are copied and then released with the
// parser's own free function; without that each IN reply would leak.
void record(void* priv, uint64_t id, uint8_t status, uint32_t length, uint8_t* data, int data_len) {
    Guest& guest = guest_of(priv);
    Reply& reply = guest.replies[id];
    reply.status = status;
    reply.length = length;
    if (data != nullptr) {
        reply.data.assign(data, data + data_len);
        usbredirparser_free_packet_data(guest.parser, data);
    }
}

// Returns false when the socket cannot be made or connected. The socket is non-blocking from the
// start because pump() does its waiting in poll(). The protocol exchange has not begun on return:
// the hello is merely queued until the first pump().
bool connect_guest(const std::string& path, Guest* guest) {
    guest->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is held back, so the path stays terminated. A path
    // longer than the field would be cut; the fixture's is 37 characters, well within it.
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(guest->fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    usbredirparser* p = usbredirparser_create();
    p->priv = guest;
    p->log_func = [](void*, int level, const char* message) {
        // Lower levels are more severe, so this prints errors and warnings and drops the
        // informational and debug messages.
        if (level <= usbredirparser_warning) fprintf(stderr, "guest parser: %s\n", message);
    };
    p->read_func = [](void* priv, uint8_t* data, int count) -> int {
        ssize_t got = recv(guest_of(priv).fd, data, static_cast<size_t>(count), 0);
        if (got > 0) return static_cast<int>(got);
        // The parser takes 0 as "nothing to read for now" and a negative value as failure. recv()
        // returning 0 means the peer closed, so it must not be passed on as 0: it falls through to
        // the end-of-stream case below.
        if (got < 0 && errno == EAGAIN) return 0;
        guest_of(priv).eof = true;
        return -1;
    };
    p->write_func = [](void* priv, uint8_t* data, int count) -> int {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole test process.
        ssize_t sent = send(guest_of(priv).fd, data, static_cast<size_t>(count), MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<int>(sent);
        return errno == EAGAIN ? 0 : -1;
    };
    p->hello_func = [](void* priv, usb_redir_hello_header*) { guest_of(priv).hello = true; };
    p->device_connect_func = [](void* priv, usb_redir_device_connect_header* h) {
        guest_of(priv).connect = *h;
        guest_of(priv).connects++;
    };
    p->device_disconnect_func = [](void* priv) {
        Guest& guest = guest_of(priv);
        guest.disconnects++;  // the parser acknowledges it by itself
    };
    p->interface_info_func = [](void* priv, usb_redir_interface_info_header* h) {
        guest_of(priv).interfaces = *h;
        guest_of(priv).interface_infos++;
    };
    p->ep_info_func = [](void* priv, usb_redir_ep_info_header* h) { guest_of(priv).endpoints = *h; };
    p->control_packet_func = [](void* priv, uint64_t id, usb_redir_control_packet_header* h,
                                uint8_t* data, int data_len) {
        record(priv, id, h->status, h->length, data, data_len);
    };
    p->bulk_packet_func = [](void* priv, uint64_t id, usb_redir_bulk_packet_header* h,
                             uint8_t* data, int data_len) {
        // The protocol splits a bulk length into two 16-bit halves. A reply of 100000 bytes
        // arrives as length_high 1 and length 34464, and 65536 + 34464 gives it back.
        record(priv, id, h->status, h->length | (static_cast<uint32_t>(h->length_high) << 16),
               data, data_len);
    };
    p->configuration_status_func = [](void* priv, uint64_t id,
                                      usb_redir_configuration_status_header* h) {
        record(priv, id, h->status, 0, nullptr, 0);
        guest_of(priv).replies[id].configuration = h->configuration;
    };
    p->alt_setting_status_func = [](void* priv, uint64_t id, usb_redir_alt_setting_status_header* h) {
        record(priv, id, h->status, 0, nullptr, 0);
        guest_of(priv).replies[id].alt = h->alt;
    };
    // Both starting and stopping interrupt receiving are answered with this packet, so the two are
    // told apart by the id alone.
    p->interrupt_receiving_status_func = [](void* priv, uint64_t id,
                                            usb_redir_interrupt_receiving_status_header* h) {
        record(priv, id, h->status, 0, nullptr, 0);
    };
    p->interrupt_packet_func = [](void* priv, uint64_t, usb_redir_interrupt_packet_header* h,
                                  uint8_t* data, int data_len) {
        // A zero-length packet is kept as an empty vector, since the event case counts it as a
        // packet of its own.
        guest_of(priv).interrupt_packets.emplace_back(
            h->status, std::vector<uint8_t>(data, data + data_len));
        usbredirparser_free_packet_data(guest_of(priv).parser, data);
    };
    // The capabilities QEMU's usb-redir announces (those this side uses).
    uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    // A capability takes effect when both sides announce it. Without the 32-bit bulk length the
    // high half of a length is not sent, and the requests above 64 KiB could not be expressed;
    // without the endpoint packet sizes the layout case would have nothing to compare.
    for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_device_disconnect_ack,
                    usb_redir_cap_ep_info_max_packet_size, usb_redir_cap_64bits_ids,
                    usb_redir_cap_32bits_bulk_length}) {
        usbredirparser_caps_set_cap(caps, cap);
    }
    // Called after the callbacks and priv are set. It queues this side's hello with the
    // capabilities; flags of 0 select the guest's role, as opposed to the host's.
    usbredirparser_init(p, "vcam-redir-test", caps, USB_REDIR_CAPS_SIZE, 0);
    // record() and the interrupt callback free packet data through this pointer, so it must be set
    // before the first read, which happens in pump().
    guest->parser = p;
    return true;
}

// Moves bytes both ways until done() holds or wait_ms has passed.
bool pump(Guest& guest, const std::function<bool()>& done, int wait_ms = reply_wait_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    // A second bound besides the deadline. Each round waits at most about 10 ms for input, so a
    // condition that changes without incoming bytes is noticed as well.
    for (int round = 0; round < 100000; ++round) {
        // The send functions merely queue packets; they leave here. Flushing comes before the
        // done() check, so requests are written even when the condition already holds.
        while (usbredirparser_has_data_to_write(guest.parser) &&
               usbredirparser_do_write(guest.parser) == 0) {
            pollfd out{guest.fd, POLLOUT, 0};
            // When the socket stays full, go on to reading instead of waiting: the port may itself
            // be blocked on bytes this side has not read yet.
            if (poll(&out, 1, 10) <= 0) break;
        }
        // Checked before the deadline, so a reply read in the last round still counts. A condition
        // that is never true turns pump() into "keep the connection served for wait_ms".
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline || guest.eof) return false;
        pollfd in{guest.fd, POLLIN, 0};
        // The callbacks run inside this call and fill the guest. Its result is not looked at,
        // because a closed connection shows through eof on the next round.
        if (poll(&in, 1, 10) > 0) usbredirparser_do_read(guest.parser);
    }
    return false;
}

// Each case starts with a fresh camera, a port serving it and one guest to which the device has
// been announced. The cases act on the camera through device_ while the port's thread serves the
// same object, and they watch the effect through guest_. Nothing reaches or leaves guest_ except
// while pump() runs.
class Redir : public ::testing::Test {
public:  // the cases' tables act on the fixture
    // A failed assertion in start() returns from start() alone, but GoogleTest then skips the
    // case's body, so no case runs without a port or a guest.
    void SetUp() override { start(vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::scripted)); }

    void start(std::shared_ptr<vcam::Device> device) {
        char dir[] = "/tmp/vcam-redir-test-XXXXXX";
        // mkdtemp() writes the unique name into the array, which is why dir is not a pointer to a
        // literal. A directory per case keeps test processes running side by side off each other's
        // socket.
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/dev0.sock";
        device_ = std::move(device);
        port_ = vcam::start_redir_port(device_, path_);
        ASSERT_TRUE(port_);
        ASSERT_TRUE(attach(&guest_));
    }

    void TearDown() override {
        // The port is stopped first, while the socket's path still exists. The socket is then
        // unlinked, as start_redir_port() leaves that to its caller, and rmdir() needs the
        // directory empty.
        port_.reset();
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    // A guest connects and the device is announced to it.
    bool attach(Guest* guest) {
        if (!connect_guest(path_, guest)) return false;
        // Expects exactly one announcement, so the guest must be a new one; a Guest that had
        // already seen a connect could not be attached again this way.
        return pump(*guest, [guest] { return guest->hello && guest->connects == 1; });
    }

    // Sends one request on endpoint 0 and waits for its answer. If none comes within the limit,
    // the default Reply with status 0xff is returned.
    Reply control(uint8_t requesttype, uint8_t request, uint16_t value, uint16_t index,
                  uint16_t length, std::vector<uint8_t> out = {}) {
        usb_redir_control_packet_header h{};
        h.endpoint = requesttype & 0x80;
        h.requesttype = requesttype;
        h.request = request;
        h.value = value;
        h.index = index;
        // For IN the length is what the guest asks for; for OUT it is the size of the data and the
        // argument is ignored. So 0xA1 with length 64 asks for 64 bytes, and 0x21 with six bytes
        // of data sends 6.
        h.length = (requesttype & 0x80) ? length : static_cast<uint16_t>(out.size());
        const uint64_t id = guest_.next_id++;
        usbredirparser_send_control_packet(guest_.parser, id, &h, out.empty() ? nullptr : out.data(),
                                           static_cast<int>(out.size()));
        pump(guest_, [&] { return guest_.replies.count(id) != 0; });
        return guest_.replies.count(id) ? guest_.replies[id] : Reply{};
    }

    // Queues one bulk packet and returns its id without waiting; the packet leaves at the next
    // pump(). The length argument counts for IN, while OUT uses the size of the data.
    uint64_t send_bulk(uint8_t endpoint, uint32_t length, std::vector<uint8_t> out = {}) {
        usb_redir_bulk_packet_header h{};
        h.endpoint = endpoint;
        const uint32_t n = (endpoint & 0x80) ? length : static_cast<uint32_t>(out.size());
        // Splits the length as the protocol wants it: 131072 is 0x20000, so length becomes 0 and
        // length_high 2.
        h.length = static_cast<uint16_t>(n & 0xffff);
        h.length_high = static_cast<uint16_t>(n >> 16);
        const uint64_t id = guest_.next_id++;
        // Counted at sending, so before a send it is the index the next OUT transfer will have,
        // which is what fail_out() is given. This holds while each packet ends its transfer. In
        // FaultsAndStalls the OUT I/O error is planned at index 0, two transfers follow, and the
        // OUT stall is planned at index 2.
        if ((endpoint & 0x80) == 0) ++outs_sent_;
        usbredirparser_send_bulk_packet(guest_.parser, id, &h, out.empty() ? nullptr : out.data(),
                                        static_cast<int>(out.size()));
        return id;
    }

    // False means that no answer came in time. With quiet_ms this is how the cases show that a
    // request is still pending.
    bool replied(uint64_t id, int wait_ms = reply_wait_ms) {
        return pump(guest_, [&] { return guest_.replies.count(id) != 0; }, wait_ms);
    }

    // An IN request that the camera has nothing for waits out the whole reply limit here and
    // returns status 0xff, so push the data first or use send_bulk().
    Reply bulk(uint8_t endpoint, uint32_t length, std::vector<uint8_t> out = {}) {
        const uint64_t id = send_bulk(endpoint, length, std::move(out));
        replied(id);
        return guest_.replies.count(id) ? guest_.replies[id] : Reply{};
    }

    std::string dir_, path_;
    std::shared_ptr<vcam::Device> device_;
    vcam::RedirPortHandle port_;
    Guest guest_;
    int outs_sent_ = 0;  // OUT transfers the camera has met (its fault index)
};

// Index of an endpoint address in the 32-entry tables of usbredir's endpoint info: OUT endpoints
// fill 0 to 15 and IN endpoints 16 to 31. Address 0x81 gives 0x10 | 1 = 17, and 0x01 gives 1.
int slot(uint8_t address) { return ((address & 0x80) >> 3) | (address & 0x0f); }

// Reads the announcement without pumping again. It can do so because SetUp() waited for
// device_connect, and the interface and endpoint info are sent ahead of that.
TEST_F(Redir, DeviceIsAnnouncedFromItsLayout) {
    EXPECT_EQ(guest_.connect.speed, usb_redir_speed_high);
    EXPECT_EQ(guest_.connect.vendor_id, 0x1209);
    EXPECT_EQ(guest_.connect.product_id, 0x0001);
    ASSERT_EQ(guest_.interfaces.interface_count, 1u);
    EXPECT_EQ(guest_.interfaces.interface[0], 0);
    EXPECT_EQ(guest_.interfaces.interface_class[0], vcam::class_still_image);
    EXPECT_EQ(guest_.interfaces.interface_subclass[0], 1);
    EXPECT_EQ(guest_.interfaces.interface_protocol[0], 1);
    const auto& ep = guest_.endpoints;
    EXPECT_EQ(ep.type[slot(bulk_in)], usb_redir_type_bulk);
    EXPECT_EQ(ep.max_packet_size[slot(bulk_in)], 512);
    EXPECT_EQ(ep.type[slot(bulk_out)], usb_redir_type_bulk);
    EXPECT_EQ(ep.max_packet_size[slot(bulk_out)], 512);
    EXPECT_EQ(ep.type[slot(interrupt_in)], usb_redir_type_interrupt);
    EXPECT_EQ(ep.max_packet_size[slot(interrupt_in)], 8);
    EXPECT_EQ(ep.type[slot(0x00)], usb_redir_type_control);
    // An address the layout does not use must be marked invalid explicitly: control is type 0, so
    // a table left zeroed would announce control endpoints everywhere.
    EXPECT_EQ(ep.type[slot(0x01)], usb_redir_type_invalid);
    EXPECT_TRUE(vcam::redir_device_announced(*port_));
}

// One request with the status it must get. The expected bytes are computed from the device, so
// they follow its descriptors; a null answer means that no data is compared.
struct ControlCase {
    const char* name;
    uint8_t requesttype, request;
    uint16_t value, index, length;
    uint8_t status;
    std::function<std::vector<uint8_t>(const vcam::Device&)> answer;  // IN success only
};

// A slice clamped to the end: from 18 with count 4096 gives everything after the device
// descriptor. from must not exceed the size, or the range would be reversed.
std::vector<uint8_t> bytes_of(const std::vector<uint8_t>& all, size_t from, size_t count) {
    return std::vector<uint8_t>(all.begin() + from, all.begin() + std::min(all.size(), from + count));
}

TEST_F(Redir, StandardControlRequests) {
    // In GET_DESCRIPTOR the high byte of value is the descriptor type and the low byte the index,
    // so 0x0201 is configuration 1, the second. descriptors() holds the 18-byte device descriptor
    // followed by the configuration, hence the offsets 0 and 18. A larger request than there is
    // data is answered short, and a smaller one is cut. The language string is length 4, type 3,
    // then 0x0409 in little-endian order.
    const std::vector<ControlCase> cases = {
        {"device descriptor", 0x80, 6, 0x0100, 0, 18, usb_redir_success,
         [](const vcam::Device& d) { return bytes_of(vcam::descriptors(d), 0, 18); }},
        {"device descriptor, first 8 bytes", 0x80, 6, 0x0100, 0, 8, usb_redir_success,
         [](const vcam::Device& d) { return bytes_of(vcam::descriptors(d), 0, 8); }},
        {"configuration header", 0x80, 6, 0x0200, 0, 9, usb_redir_success,
         [](const vcam::Device& d) { return bytes_of(vcam::descriptors(d), 18, 9); }},
        {"whole configuration", 0x80, 6, 0x0200, 0, 4096, usb_redir_success,
         [](const vcam::Device& d) { return bytes_of(vcam::descriptors(d), 18, 4096); }},
        {"second configuration", 0x80, 6, 0x0201, 0, 9, usb_redir_stall, nullptr},
        {"string languages", 0x80, 6, 0x0300, 0, 255, usb_redir_success,
         [](const vcam::Device&) { return std::vector<uint8_t>{4, 3, 0x09, 0x04}; }},
        {"string 1 (none)", 0x80, 6, 0x0301, 0x0409, 255, usb_redir_stall, nullptr},
        {"device status", 0x80, 0, 0, 0, 2, usb_redir_success,
         [](const vcam::Device&) { return std::vector<uint8_t>{0, 0}; }},
        {"endpoint status", 0x82, 0, 0, bulk_in, 2, usb_redir_success,
         [](const vcam::Device&) { return std::vector<uint8_t>{0, 0}; }},
        {"interface status", 0x81, 0, 0, 0, 2, usb_redir_success,
         [](const vcam::Device&) { return std::vector<uint8_t>{0, 0}; }},
        {"status of a missing interface", 0x81, 0, 0, 7, 2, usb_redir_stall, nullptr},
        {"halt cleared on a missing endpoint", 0x02, 1, 0, 0x85, 0, usb_redir_stall, nullptr},
        {"halt cleared on a running endpoint", 0x02, 1, 0, bulk_in, 0, usb_redir_success, nullptr},
        {"vendor request", 0xC0, 0x01, 0, 0, 4, usb_redir_stall, nullptr},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = control(c.requesttype, c.request, c.value, c.index, c.length);
        EXPECT_EQ(reply.status, c.status);
        if (c.answer) {
            EXPECT_EQ(reply.data, c.answer(*device_));
        }
        if (c.status != usb_redir_success) {
            EXPECT_TRUE(reply.data.empty());
        }
    }
}

// Class requests are the core's: the answer is what handle_control() gives
// a camera in the same state.
TEST_F(Redir, ClassRequestsAreTheCameras) {
    struct ClassCase {
        const char* name;
        uint8_t requesttype, request;
        uint16_t length;
        std::vector<uint8_t> out;
    };
    const std::vector<ClassCase> cases = {
        {"get device status", 0xA1, 0x67, 64, {}},
        {"get extended event data", 0xA1, 0x65, 64, {}},
        {"cancel request", 0x21, 0x64, 6, {0x01, 0x40, 0x07, 0, 0, 0}},
        {"device reset", 0x21, 0x66, 0, {}},
    };
    for (const ClassCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The twin is new for each row, whereas the port's camera has already served the rows
        // above. The comparison therefore needs earlier rows to leave nothing behind that changes
        // a later answer.
        auto twin = vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::scripted);
        std::vector<uint8_t> buffer = c.out;
        // One buffer serves both directions, as handle_control() reads OUT data from it and writes
        // IN answers into it. It is 64 bytes for the two reads, 6 for the cancel and empty for the
        // reset.
        buffer.resize(std::max<size_t>(c.length, c.out.size()));
        vcam::ControlResult expected = vcam::handle_control(*twin, c.requesttype, c.request, 0, 0,
                                                            buffer.data(),
                                                            static_cast<uint16_t>(buffer.size()));
        Reply reply = control(c.requesttype, c.request, 0, 0, c.length, c.out);
        if (expected.fault == vcam::Fault::none) {
            EXPECT_EQ(reply.status, usb_redir_success);
            if (c.requesttype & 0x80) {
                // Cut to what the twin actually answered, since the buffer was sized for what was
                // asked.
                buffer.resize(static_cast<size_t>(expected.length));
                EXPECT_EQ(reply.data, buffer);
            }
        } else {
            EXPECT_EQ(reply.status, expected.fault == vcam::Fault::stall ? usb_redir_stall
                                                                         : usb_redir_ioerror);
        }
    }
}

// Once the guest starts interrupt receiving, each event the camera queues
// goes out as interrupt packets of the endpoint's wMaxPacketSize (8: a
// 16-byte event is two packets and its zero-length one); before it starts,
// and after it stops, they wait with the camera.
TEST_F(Redir, EventsGoOutAsInterruptPackets) {
    vcam::push_event(*device_, 0x4002, 0, {5});  // before receiving starts: waits
    usb_redir_start_interrupt_receiving_header start{interrupt_in};
    usbredirparser_send_start_interrupt_receiving(guest_.parser, 200, &start);
    // The event is a 12-byte header and one 4-byte parameter. Its 16 bytes fill two packets
    // exactly, so an empty third packet has to mark the end.
    ASSERT_TRUE(pump(guest_, [&] { return guest_.interrupt_packets.size() >= 3; }));
    vcam::push_event(*device_, 0x400D, 9, {});  // 12 bytes: one 8 and one short 4
    ASSERT_TRUE(pump(guest_, [&] { return guest_.interrupt_packets.size() >= 5; }));
    const std::vector<uint8_t> added = vcam::container(vcam::container_event, 0x4002, 0, {5});
    const std::vector<uint8_t> complete = vcam::container(vcam::container_event, 0x400D, 9);
    const std::vector<std::vector<uint8_t>> expected = {
        {added.begin(), added.begin() + 8}, {added.begin() + 8, added.end()}, {},
        {complete.begin(), complete.begin() + 8}, {complete.begin() + 8, complete.end()}};
    // The waits above accept more packets than needed; the exact count is checked here, before the
    // list is indexed.
    ASSERT_EQ(guest_.interrupt_packets.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(guest_.interrupt_packets[k].first, usb_redir_success) << "packet " << k;
        EXPECT_EQ(guest_.interrupt_packets[k].second, expected[k]) << "packet " << k;
    }
    usb_redir_stop_interrupt_receiving_header stop{interrupt_in};
    usbredirparser_send_stop_interrupt_receiving(guest_.parser, 201, &stop);
    // The event below must not be pushed before this answer: until then the port may still be
    // receiving and would be right to send it.
    ASSERT_TRUE(pump(guest_, [&] { return guest_.replies.count(201) != 0; }));
    vcam::push_event(*device_, 0x4002, 0, {6});
    // Keeps reading for the whole time, so that a packet sent by mistake would be recorded and
    // change the count.
    pump(guest_, [] { return false; }, 200);
    EXPECT_EQ(guest_.interrupt_packets.size(), expected.size());
    EXPECT_GT(vcam::events_pending(*device_), 0u);
}

// The requests are queued together and the last one alone is awaited, which relies on the port
// answering them in order. One left unanswered would show status 0xff in the checks.
TEST_F(Redir, ConfigurationInterfaceAndInterruptPackets) {
    usb_redir_set_configuration_header set{1};
    usbredirparser_send_set_configuration(guest_.parser, 100, &set);
    usbredirparser_send_get_configuration(guest_.parser, 101);
    usb_redir_set_alt_setting_header alt0{0, 0};
    usbredirparser_send_set_alt_setting(guest_.parser, 102, &alt0);
    // Interface 0 has no alternate setting 1, so this is refused, and the query after it must
    // still report setting 0.
    usb_redir_set_alt_setting_header alt1{0, 1};
    usbredirparser_send_set_alt_setting(guest_.parser, 103, &alt1);
    usb_redir_get_alt_setting_header get_alt{0};
    usbredirparser_send_get_alt_setting(guest_.parser, 104, &get_alt);
    usb_redir_start_interrupt_receiving_header start{interrupt_in};
    usbredirparser_send_start_interrupt_receiving(guest_.parser, 105, &start);
    usb_redir_stop_interrupt_receiving_header stop{interrupt_in};
    usbredirparser_send_stop_interrupt_receiving(guest_.parser, 106, &stop);
    ASSERT_TRUE(pump(guest_, [&] { return guest_.replies.count(106) != 0; }));
    EXPECT_EQ(guest_.replies[100].status, usb_redir_success);
    EXPECT_EQ(guest_.replies[100].configuration, 1);
    // The first of the two came with the connection, the second with SET_CONFIGURATION.
    EXPECT_EQ(guest_.interface_infos, 2) << "interfaces are announced again with the configuration";
    EXPECT_EQ(guest_.replies[101].configuration, 1);
    EXPECT_EQ(guest_.replies[102].status, usb_redir_success);
    EXPECT_EQ(guest_.replies[103].status, usb_redir_inval);
    EXPECT_EQ(guest_.replies[104].status, usb_redir_success);
    EXPECT_EQ(guest_.replies[104].alt, 0);
    EXPECT_EQ(guest_.replies[105].status, usb_redir_success);
    EXPECT_EQ(guest_.replies[106].status, usb_redir_success);
}

// IN requests as a pipe completes them: at a short packet, when full, and
// only once the camera has something.
TEST_F(Redir, BulkInFollowsThePackets) {
    struct InCase {
        const char* name;
        size_t container;              // bytes pushed as one container
        uint32_t request;              // each IN request's length
        std::vector<uint32_t> lengths;  // what the requests bring
    };
    // Packets are 512 bytes. 1000 is 512 + 488, and the short packet ends the request. 1024 is two
    // full packets and a zero-length one: a request of 16384 absorbs all three, but a request of
    // 1024 is full after two, so the next one gets the empty packet and returns 0.
    const std::vector<InCase> cases = {
        {"short container in a large request", 1000, 16384, {1000}},
        {"container in small requests", 1000, 512, {512, 488}},
        {"whole packets ended by the zero-length packet", 1024, 16384, {1024}},
        {"request filled by whole packets, then the zero-length packet", 1024, 1024, {1024, 0}},
        {"more than 64 KiB in one request", 100000, 131072, {100000}},
        {"request filled exactly", 16384 + 100, 16384, {16384, 100}},
    };
    for (const InCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes(c.container);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + 5);
        vcam::push_container(*device_, bytes);
        std::vector<uint8_t> joined;
        // The rows share one camera, so the lengths must use up the container entirely, its
        // zero-length packet included; a leftover would answer the first request of the next row.
        for (uint32_t expected : c.lengths) {
            Reply reply = bulk(bulk_in, c.request);
            EXPECT_EQ(reply.status, usb_redir_success);
            EXPECT_EQ(reply.length, expected);
            joined.insert(joined.end(), reply.data.begin(), reply.data.end());
        }
        EXPECT_EQ(joined, bytes);
    }
}

TEST_F(Redir, PendingInRequestIsAnsweredWhenTheCameraHasSomething) {
    const uint64_t id = send_bulk(bulk_in, 16384);
    EXPECT_FALSE(replied(id, quiet_ms)) << "answered with nothing queued";
    // No new request is sent after this: the push alone must complete the one already pending,
    // under its old id.
    vcam::push_response(*device_, ptp::rc_ok, 7);
    ASSERT_TRUE(replied(id));
    vcam::ParsedContainer parsed{};
    ASSERT_TRUE(vcam::parse_container(guest_.replies[id].data, &parsed));
    EXPECT_EQ(parsed.code, ptp::rc_ok);
    EXPECT_EQ(parsed.transaction_id, 7u);
}

TEST_F(Redir, OutTransfersReachTheCamera) {
    std::vector<uint8_t> command = vcam::container(vcam::container_command, ptp::op_open_session, 1, {1});
    // The command is 16 bytes, less than a packet, so this single packet ends the transfer and the
    // camera records it at once.
    Reply reply = bulk(bulk_out, 0, command);
    EXPECT_EQ(reply.status, usb_redir_success);
    EXPECT_EQ(reply.length, command.size());
    ASSERT_EQ(vcam::out_transfers(*device_).size(), 1u);
    EXPECT_EQ(vcam::out_transfers(*device_)[0], command);
}

// The guest's host controller splits an URB into pieces of whole packets;
// the camera sees one transfer up to the short packet that ends it.
TEST_F(Redir, OutPiecesMakeOneTransferUpToAShortPacket) {
    struct GatherCase {
        const char* name;
        std::vector<size_t> pieces;                // bulk OUT packets the guest sends
        std::vector<size_t> transfers;             // what the camera records
    };
    // 16384 + 16384 + 100 is recorded as one transfer of 32868 bytes, since the first two pieces
    // are whole packets and end nothing. Whole packets followed by a zero-length one leave two
    // records, 1024 and 0.
    const std::vector<GatherCase> cases = {
        {"pieces ended by a short one", {16384, 16384, 100}, {32868}},
        {"whole packets ended by a zero-length packet", {1024, 0}, {1024, 0}},
        {"a short packet alone", {12}, {12}},
        {"a zero-length packet alone", {0}, {0}},
    };
    for (const GatherCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The camera's record grows across the rows, so each row looks at what was added after
        // this point.
        const size_t before = vcam::out_transfers(*device_).size();
        std::vector<uint8_t> sent;
        for (size_t piece : c.pieces) {
            std::vector<uint8_t> bytes(piece);
            for (size_t i = 0; i < piece; ++i) bytes[i] = static_cast<uint8_t>(sent.size() + i);
            sent.insert(sent.end(), bytes.begin(), bytes.end());
            // Waits for an answer to each piece, so the port has to acknowledge a piece with that
            // piece's own length even though the transfer is still open; holding the answer until
            // the short packet would stall this loop.
            Reply reply = bulk(bulk_out, 0, bytes);
            EXPECT_EQ(reply.status, usb_redir_success);
            EXPECT_EQ(reply.length, piece);
        }
        const auto out = vcam::out_transfers(*device_);
        ASSERT_EQ(out.size() - before, c.transfers.size());
        std::vector<uint8_t> joined;
        for (size_t i = 0; i < c.transfers.size(); ++i) {
            EXPECT_EQ(out[before + i].size(), c.transfers[i]);
            joined.insert(joined.end(), out[before + i].begin(), out[before + i].end());
        }
        EXPECT_EQ(joined, sent);
    }
}

// The plan is a function of the fixture because it must read outs_sent_ when its row runs, not
// when the table is built.
struct FaultCase {
    const char* name;
    std::function<void(Redir&)> plan;
    uint8_t endpoint;
    uint8_t status;
};

// Failed transfers come back as usbredir status; a stall lasts until the
// halt is cleared, and what was queued behind it then comes.
TEST_F(Redir, FaultsAndStalls) {
    const std::vector<FaultCase> cases = {
        {"IN I/O error", [](Redir& t) { vcam::push_fault(*t.device_, vcam::Fault::io); }, bulk_in,
         usb_redir_ioerror},
        {"OUT I/O error", [](Redir& t) { vcam::fail_out(*t.device_, t.outs_sent_, vcam::Fault::io); },
         bulk_out, usb_redir_ioerror},
        {"IN stall", [](Redir& t) { vcam::push_fault(*t.device_, vcam::Fault::stall); }, bulk_in,
         usb_redir_stall},
        {"OUT stall", [](Redir& t) { vcam::fail_out(*t.device_, t.outs_sent_, vcam::Fault::stall); },
         bulk_out, usb_redir_stall},
    };
    const std::vector<uint8_t> out = {1, 2, 3};
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.plan(*this);
        // Queued after the fault, so an IN request meets the fault first. In the OUT rows it
        // simply waits until the IN request at the end of the row.
        vcam::push_response(*device_, ptp::rc_ok, 9);  // behind the fault
        const bool in = (c.endpoint & 0x80) != 0;
        EXPECT_EQ(bulk(c.endpoint, 512, in ? std::vector<uint8_t>{} : out).status, c.status);
        if (c.status == usb_redir_stall) {
            // No second fault was planned, so this stall can come only from the halt that the
            // first one left.
            EXPECT_EQ(bulk(c.endpoint, 512, in ? std::vector<uint8_t>{} : out).status, usb_redir_stall)
                << "the halt lasts";
            // GET_STATUS returns two bytes, low byte first, with the halt in bit 0: {1, 0} while
            // halted and {0, 0} once CLEAR_FEATURE has been answered.
            EXPECT_EQ(control(0x82, 0, 0, c.endpoint, 2).data, (std::vector<uint8_t>{1, 0}));
            EXPECT_EQ(control(0x02, 1, 0, c.endpoint, 0).status, usb_redir_success);
            EXPECT_EQ(control(0x82, 0, 0, c.endpoint, 2).data, (std::vector<uint8_t>{0, 0}));
        }
        if (!in) {
            EXPECT_EQ(bulk(c.endpoint, 0, out).status, usb_redir_success);
        }
        Reply next = bulk(bulk_in, 512);
        EXPECT_EQ(next.status, usb_redir_success);
        // A response without parameters is the bare 12-byte header. Reading it also leaves the
        // queue empty for the next row.
        EXPECT_EQ(next.length, 12u) << "what was queued behind the fault stays";
    }
}

// A request never answered ends when the guest cancels it (its time-out);
// the camera's reply that came late then waits for the next request.
TEST_F(Redir, CancelledRequests) {
    // Holds back the response pushed next: the request has to be cancelled first, and the request
    // after it receives those 12 bytes.
    vcam::push_late(*device_);
    vcam::push_response(*device_, ptp::rc_ok, 3);
    const uint64_t late = send_bulk(bulk_in, 512);
    EXPECT_FALSE(replied(late, quiet_ms));
    // A cancelled request still gets a reply under its own id, so the wait below is the usual one
    // and the status tells the two outcomes apart.
    usbredirparser_send_cancel_data_packet(guest_.parser, late);
    ASSERT_TRUE(replied(late));
    EXPECT_EQ(guest_.replies[late].status, usb_redir_cancelled);
    Reply next = bulk(bulk_in, 512);
    EXPECT_EQ(next.status, usb_redir_success);
    EXPECT_EQ(next.length, 12u);

    vcam::push_fault(*device_, vcam::Fault::timeout);
    const uint64_t never = send_bulk(bulk_in, 512);
    EXPECT_FALSE(replied(never, quiet_ms));
    usbredirparser_send_cancel_data_packet(guest_.parser, never);
    ASSERT_TRUE(replied(never));
    EXPECT_EQ(guest_.replies[never].status, usb_redir_cancelled);
    vcam::push_response(*device_, ptp::rc_ok, 4);
    EXPECT_EQ(bulk(bulk_in, 512).length, 12u) << "the timeout fault was used up";

    // No OUT transfer has been sent in this case yet, so the index is 0; it must be read before
    // send_bulk() raises the counter.
    vcam::fail_out(*device_, outs_sent_, vcam::Fault::timeout);
    const uint64_t out = send_bulk(bulk_out, 0, {1, 2, 3});
    EXPECT_FALSE(replied(out, quiet_ms));
    usbredirparser_send_cancel_data_packet(guest_.parser, out);
    ASSERT_TRUE(replied(out));
    EXPECT_EQ(guest_.replies[out].status, usb_redir_cancelled);
}

TEST_F(Redir, OversizedRequestIsRefused) {
    // Must be refused at once: the camera has nothing queued, so a request that was accepted would
    // stay pending and come back as 0xff. 64 MiB travels as length 0 and length_high 1024, so the
    // port has to combine both halves to notice the size.
    EXPECT_EQ(bulk(bulk_in, 64u * 1024 * 1024).status, usb_redir_inval);
}

// The camera leaves: the guest is told the device is gone (what it waited
// for is dropped), and a power cycle brings the device back.
TEST_F(Redir, VanishedCameraDisconnectsAndComesBack) {
    struct GoneCase {
        const char* name;
        // Makes the camera leave; returns the request that must then go
        // unanswered (0: none).
        std::function<uint64_t(Redir&)> leave;
    };
    const std::vector<GoneCase> cases = {
        {"vanished during an IN request",
         [](Redir& t) {
             // The fault is queued and takes effect when the request reaches it, so it is planned
             // before the request is sent.
             vcam::push_fault(*t.device_, vcam::Fault::vanished);
             return t.send_bulk(bulk_in, 512);
         }},
        {"vanished at an OUT transfer",
         [](Redir& t) {
             vcam::fail_out(*t.device_, t.outs_sent_, vcam::Fault::vanished);
             return t.send_bulk(bulk_out, 0, {1, 2, 3});
         }},
        {"pulled out while idle", [](Redir& t) -> uint64_t {
             vcam::unplug(*t.device_);
             return 0;
         }},
        {"pulled out while a request waits",
         [](Redir& t) {
             const uint64_t id = t.send_bulk(bulk_in, 512);
             // send_bulk() has merely queued the packet. This pump sends it and gives the port
             // time to make it pending; unplugging straight away would test the idle case again.
             pump(t.guest_, [] { return false; }, quiet_ms);
             vcam::unplug(*t.device_);
             return id;
         }},
        {"pulled out at the halt's clear",
         [](Redir& t) {
             vcam::push_fault(*t.device_, vcam::Fault::stall);
             // Takes the stall and leaves the endpoint halted, so that the clear below has a halt
             // to remove.
             t.bulk(bulk_in, 512);
             // The number of clears so far is the index of the next one, just as outs_sent_ is for
             // OUT transfers.
             vcam::unplug_at_clear_halt(*t.device_, vcam::clear_halt_count(*t.device_));
             // Built by hand because control() would wait out its whole limit for an answer that
             // must not come.
             const uint64_t id = t.guest_.next_id++;
             usb_redir_control_packet_header h{};
             h.requesttype = 0x02;
             h.request = 1;
             h.index = bulk_in;
             usbredirparser_send_control_packet(t.guest_.parser, id, &h, nullptr, 0);
             return id;
         }},
    };
    for (const GoneCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Noted before the camera leaves, as all rows share one guest and its counters keep
        // growing.
        const int disconnects = guest_.disconnects;
        const int connects = guest_.connects;
        const uint64_t dropped = c.leave(*this);
        ASSERT_TRUE(pump(guest_, [&] { return guest_.disconnects == disconnects + 1; }));
        // The port must drop the request silently; not even a cancelled or error status may
        // arrive. The idle row passes 0, an id never handed out, so the check holds there
        // trivially.
        EXPECT_EQ(guest_.replies.count(dropped), 0u) << "a dropped request was answered";
        EXPECT_FALSE(vcam::redir_device_announced(*port_));
        vcam::power_cycle(*device_);
        ASSERT_TRUE(pump(guest_, [&] { return guest_.connects == connects + 1; }));
        // Pushed after the new announcement, because a power cycle empties the camera's queue.
        // That the next request gets these 12 bytes also shows that the dropped one is not still
        // waiting to take them.
        vcam::push_response(*device_, ptp::rc_ok, 1);
        EXPECT_EQ(bulk(bulk_in, 512).length, 12u);
    }
}

// A power cycle of a camera that stayed plugged in: it leaves and arrives.
TEST_F(Redir, PowerCycleReconnects) {
    vcam::power_cycle(*device_);
    // SetUp() already counted the first connect, so the return of the device is the second.
    ASSERT_TRUE(pump(guest_, [&] { return guest_.disconnects == 1 && guest_.connects == 2; }));
}

// usb-redir's device_del closes the chardev; device_add connects anew: the
// device is announced to the new peer, started afresh (what it still had
// queued is gone), and what the old peer left pending does not linger.
TEST_F(Redir, NewConnectionAfterTheOldOneCloses) {
    send_bulk(bulk_in, 512);
    // Lets the request reach the port and become pending before the containers are pushed, so that
    // it takes the first of them.
    pump(guest_, [] { return false; }, quiet_ms);
    vcam::push_container(*device_, std::vector<uint8_t>(100, 1));  // taken by that request
    vcam::push_container(*device_, std::vector<uint8_t>(200, 2));  // still queued
    pump(guest_, [] { return false; }, quiet_ms);
    close(guest_.fd);
    // Keeps the destructor from closing the number again, which may by then belong to another
    // socket. guest_ must not be pumped after this.
    guest_.fd = -1;
    Guest second;
    ASSERT_TRUE(attach(&second));
    EXPECT_EQ(vcam::redir_connections(*port_), 2);
    vcam::push_response(*device_, ptp::rc_ok, 2);
    // Built by hand since send_bulk() works on guest_. The id 1 was also the old connection's
    // first id; ids belong to a connection, so the two must not be mixed up.
    usb_redir_bulk_packet_header h{};
    h.endpoint = bulk_in;
    h.length = 512;
    usbredirparser_send_bulk_packet(second.parser, 1, &h, nullptr, 0);
    ASSERT_TRUE(pump(second, [&] { return second.replies.count(1) != 0; }));
    // 200 here would mean that the old queue outlived the reconnection; the 12 bytes are the
    // response pushed after it.
    EXPECT_EQ(second.replies[1].length, 12u) << "the old connection's request took the reply";
}

}  // namespace
