// The shipped server with the real libusb against the virtual PTP camera,
// which runs as its own process (vcam-serve) with the server under umockdev's
// preload: whole client sessions, the discovery responder, a box that moves
// to another network, and gphoto2 as a third-party client.
#include <gtest/gtest.h>

#include <algorithm>

#include "camera_fixture.h"
#include "vcam/vcam.h"

namespace {

using namespace systest;
namespace pc = ptpip_client;

// ---- A whole session ----------------------------------------------------------

using Session = CameraTest;

// The containers the camera received: OUT transfers joined until each
// container's own length is reached (a long data block comes in pieces).
std::vector<std::vector<uint8_t>> containers_of(const std::vector<std::vector<uint8_t>>& out) {
    std::vector<std::vector<uint8_t>> containers;
    size_t owed = 0;
    for (const std::vector<uint8_t>& transfer : out) {
        vcam::ParsedContainer c;
        if (owed == 0 && vcam::parse_container(transfer, &c)) {
            containers.push_back(transfer);
            owed = c.length > transfer.size() ? c.length - transfer.size() : 0;
            continue;
        }
        if (containers.empty()) {
            containers.push_back({});
        }
        containers.back().insert(containers.back().end(), transfer.begin(), transfer.end());
        owed = owed > transfer.size() ? owed - transfer.size() : 0;
    }
    return containers;
}

pc::Reply transact_ok(int fd, const pc::Operation& operation) {
    pc::Reply reply;
    EXPECT_EQ(pc::transact(fd, operation, reply_timeout_ms, &reply), pc::Io::ok)
        << "operation 0x" << std::hex << operation.code;
    return reply;
}

pc::Operation op_out(uint16_t code, uint32_t tid, std::vector<uint32_t> params,
                     std::vector<uint8_t> data) {
    pc::Operation o = pc::operation(code, tid, std::move(params));
    o.data_out = true;
    o.data = std::move(data);
    return o;
}

TEST_F(Session, OperationsAreRelayedAndRenumbered) {
    start_server_with_camera();
    pc::Client client;
    ASSERT_EQ(connect_admitted(&client), pc::Handshake::ok);
    const int fd = client.command.fd;

    // The client's own transaction IDs, far from the camera's numbering.
    // GetDeviceInfo needs no session: it goes first, numbered as the first
    // operation after the reset.
    pc::Reply r = transact_ok(fd, pc::operation(ptp::op_get_device_info, 500));
    EXPECT_EQ(r.code, ptp::rc_ok);
    EXPECT_EQ(r.transaction_id, 500u);
    ASSERT_TRUE(r.has_data);
    EXPECT_EQ(r.data_transaction_id, 500u);
    EXPECT_EQ(r.data_total, r.data.size());
    EXPECT_EQ(r.data, vcam::ptp_device_info_dataset());
    EXPECT_EQ(r.response_length, 14u);

    r = transact_ok(fd, pc::operation(ptp::op_open_session, 501, {0x77}));
    EXPECT_EQ(r.code, ptp::rc_ok);
    EXPECT_EQ(r.transaction_id, 501u);
    EXPECT_FALSE(r.has_data);
    EXPECT_EQ(r.response_length, 14u);

    // Data in, several MiB.
    r = transact_ok(fd, pc::operation(ptp::op_get_object, 502, {vcam::ptp_big_object}));
    EXPECT_EQ(r.code, ptp::rc_ok);
    EXPECT_TRUE(r.data ==
                vcam::ptp_object_content(vcam::ptp_big_object, vcam::ptp_big_object_size))
        << "download of " << r.data.size() << " bytes differs";

    // Data out: an object info, then the object (several Data packets).
    std::vector<uint8_t> upload = vcam::ptp_object_content(77, 300000);
    std::reverse(upload.begin(), upload.end());  // not the camera's own content
    r = transact_ok(fd, op_out(ptp::op_send_object_info, 503, {vcam::ptp_storage_id, 0},
                               vcam::ptp_make_object_info("UPLOAD.JPG",
                                                          static_cast<uint32_t>(upload.size()))));
    EXPECT_EQ(r.code, ptp::rc_ok);
    // The camera's three parameters reach the client: storage, parent (the
    // root) and the new object's handle, the next after the four it had.
    EXPECT_EQ(r.params, (std::vector<uint32_t>{vcam::ptp_storage_id, 0,
                                               vcam::ptp_initial_object_count + 1}));
    EXPECT_EQ(r.response_length, 14u + 3 * 4);
    r = transact_ok(fd, op_out(ptp::op_send_object, 504, {}, upload));
    EXPECT_EQ(r.code, ptp::rc_ok);

    // The camera's error codes come through unchanged.
    r = transact_ok(fd, pc::operation(ptp::op_get_object_info, 505, {0xDEAD}));
    EXPECT_EQ(r.code, ptp::rc_invalid_object_handle);
    EXPECT_EQ(r.transaction_id, 505u);
    r = transact_ok(fd, pc::operation(0x9F01, 506));  // a vendor operation the camera lacks
    EXPECT_EQ(r.code, ptp::rc_operation_not_supported);

    r = transact_ok(fd, pc::operation(ptp::op_close_session, 507));
    EXPECT_EQ(r.code, ptp::rc_ok);
    client = pc::Client{};

    CameraRecord camera = stop_camera();
    ASSERT_TRUE(camera.ok) << camera.error;
    // What the camera saw: CloseSession first (the session reset, numbered 0),
    // then the client's operations numbered from 0 again (OpenSession, with
    // session 1, restarts the count), each data block with its command's
    // number.
    struct Expected {
        uint16_t type;
        uint16_t code;
        uint32_t transaction_id;
    };
    const Expected expected[] = {
        {vcam::container_command, ptp::op_close_session, 0},
        {vcam::container_command, ptp::op_get_device_info, 0},
        {vcam::container_command, ptp::op_open_session, 0},
        {vcam::container_command, ptp::op_get_object, 1},
        {vcam::container_command, ptp::op_send_object_info, 2},
        {vcam::container_data, ptp::op_send_object_info, 2},
        {vcam::container_command, ptp::op_send_object, 3},
        {vcam::container_data, ptp::op_send_object, 3},
        {vcam::container_command, ptp::op_get_object_info, 4},
        {vcam::container_command, 0x9F01, 5},
        {vcam::container_command, ptp::op_close_session, 6},
    };
    const std::vector<std::vector<uint8_t>> out = containers_of(camera.out);
    ASSERT_EQ(out.size(), std::size(expected));
    for (size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE("container " + std::to_string(i));
        vcam::ParsedContainer c;
        ASSERT_TRUE(vcam::parse_container(out[i], &c));
        EXPECT_EQ(c.length, out[i].size());
        EXPECT_EQ(c.type, expected[i].type);
        EXPECT_EQ(c.code, expected[i].code);
        EXPECT_EQ(c.transaction_id, expected[i].transaction_id);
    }
    vcam::ParsedContainer open;
    ASSERT_TRUE(vcam::parse_container(out[2], &open));
    EXPECT_EQ(open.params, std::vector<uint32_t>{1});
    vcam::ParsedContainer sent;
    ASSERT_TRUE(vcam::parse_container(out[7], &sent));
    EXPECT_TRUE(sent.payload == upload);
    // And the camera keeps the object whole.
    ASSERT_EQ(camera.objects.count("UPLOAD.JPG"), 1u);
    EXPECT_TRUE(camera.objects["UPLOAD.JPG"] == upload);
}

TEST_F(Session, SecondClientWaitsUnansweredUntilTheFirstIsDone) {
    start_server_with_camera();
    pc::Client first;
    ASSERT_EQ(connect_admitted(&first), pc::Handshake::ok);
    ASSERT_EQ(transact_ok(first.command.fd, pc::operation(ptp::op_open_session, 1, {1})).code,
              ptp::rc_ok);

    // The second client's connection is queued, but nobody reads it.
    pc::Fd second = pc::connect_tcp(box_address, pc::ptpip_port, connect_timeout_ms);
    ASSERT_TRUE(second.valid());
    ASSERT_TRUE(pc::write_bytes(second.fd, pc::init_command_request(pc::admitted_identity())));
    EXPECT_EQ(pc::watch_peer(second.fd, 2000), pc::Peer::timeout);

    // The first client is still served meanwhile.
    EXPECT_EQ(transact_ok(first.command.fd, pc::operation(ptp::op_get_storage_ids, 2)).code,
              ptp::rc_ok);
    first = pc::Client{};

    // Its session over, the old listener goes, and the queued connection
    // with it, unanswered.
    EXPECT_EQ(pc::watch_peer(second.fd, pass_bound_ms), pc::Peer::closed);
    pc::Client again;
    EXPECT_EQ(connect_admitted(&again), pc::Handshake::ok);
}

// ---- Discovery ------------------------------------------------------------------

using Discovery = CameraTest;

std::string hello_for(const std::string& host) {
    return "VORNAKTETHERIX/1.0\r\nHOST:" + host +
           "\r\nDEVICE:00000000-0000-0000-0001-111111113040\r\nSTATUS:HELLO\r\n"
           "MANUFACTURER:Unknown\r\nMODEL:Unknown\r\n\r\n";
}

TEST_F(Discovery, SearchIsAnsweredWithTheExactHelloByBroadcast) {
    start_server_with_camera();
    pc::Fd socket;
    pc::Datagram hello;
    ASSERT_NO_FATAL_FAILURE(hear_responder(&socket, &hello));
    EXPECT_EQ(pc::text_of(hello.bytes), hello_for(box_address));
    EXPECT_EQ(hello.bytes.size(), 137u);
    EXPECT_EQ(hello.from, box_address);
    EXPECT_EQ(hello.from_port, pc::discovery_port);
    EXPECT_EQ(hello.to, box_broadcast);
}

TEST_F(Discovery, DatagramsThatAreNoSearchAreNotAnswered) {
    start_server_with_camera();
    // The responder is up: it answers a real search.
    pc::Fd socket;
    pc::Datagram hello;
    ASSERT_NO_FATAL_FAILURE(hear_responder(&socket, &hello));

    const std::string tag = "VORNAKTETHERIX/1.0\r\n";
    const std::string keyword = "STATUS:SEARCH\r\n";
    struct Case {
        const char* name;
        std::string datagram;
        const char* to;
    };
    const Case cases[] = {
        {"lower_case_keyword", tag + "status:search\r\n\r\n", box_broadcast},
        {"tag_without_slash", "VORNAKTETHERIX1.0\r\n" + keyword + "\r\n", box_broadcast},
        {"zero_byte_ahead", std::string(1, '\0') + tag + keyword + "\r\n", box_broadcast},
        {"empty_datagram", "", box_broadcast},
        {"search_to_the_unicast_address", tag + keyword + "\r\n", box_address},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pc::send_datagram(socket.fd, c.to, pc::discovery_port, pc::bytes_of(c.datagram)));
        // A hello goes out within moments of a search; a second is plenty.
        EXPECT_FALSE(pc::wait_hello(socket.fd, 1000, &hello)) << pc::text_of(hello.bytes);
        // The responder is still there and answers the next real search.
        EXPECT_TRUE(search_until_hello(socket.fd, box_broadcast, &hello));
    }
}

TEST_F(Discovery, SearchFromAnotherPortIsAnsweredToPort1899) {
    start_server_with_camera();
    pc::Fd listener = pc::udp_socket("0.0.0.0", pc::discovery_port);
    pc::Fd sender = pc::udp_socket(client_address, 0);
    ASSERT_TRUE(listener.valid());
    ASSERT_TRUE(sender.valid());
    pc::Datagram hello;
    ASSERT_TRUE(search_answered(sender.fd, listener.fd, box_broadcast, 5, 2000, &hello));
    EXPECT_EQ(pc::text_of(hello.bytes), hello_for(box_address));
    EXPECT_EQ(hello.to, box_broadcast);
    // Nothing went back to the sender's own port.
    EXPECT_FALSE(pc::wait_hello(sender.fd, 500, &hello));
}

TEST_F(Discovery, NoHelloWhileAClientIsServed) {
    start_server_with_camera();
    pc::Fd socket;
    pc::Datagram hello;
    ASSERT_NO_FATAL_FAILURE(hear_responder(&socket, &hello));

    pc::Client client;
    ASSERT_EQ(connect_admitted(&client), pc::Handshake::ok);
    // A responder pass that began before the client came runs on until its
    // 3 s receive bound; it hears nothing meanwhile. Every pass after it
    // must stay deaf, so searches from then on go unanswered.
    pause_ms(4500);
    EXPECT_FALSE(search_answered(socket.fd, socket.fd, box_broadcast, 4, 1000, &hello));

    // The client gone, searches are answered again.
    client = pc::Client{};
    EXPECT_TRUE(search_until_hello(socket.fd, box_broadcast, &hello));
}

TEST_F(Discovery, NoHelloWithoutAStillImageDevice) {
    // USB works, but the only device is a memory stick.
    start_server_with_camera({"--layout", "other-class"});
    // The server is up: a client gets both acks, then (no camera to open)
    // both connections are closed.
    pc::Client client;
    ASSERT_EQ(connect_admitted(&client), pc::Handshake::ok);
    EXPECT_EQ(pc::watch_peer(client.command.fd, reply_timeout_ms), pc::Peer::closed);
    pc::Fd socket = pc::udp_socket("0.0.0.0", pc::discovery_port);
    ASSERT_TRUE(socket.valid());
    // Searches through several responder passes: none is answered.
    pc::Datagram hello;
    EXPECT_FALSE(search_answered(socket.fd, socket.fd, box_broadcast, 6, 700, &hello))
        << pc::text_of(hello.bytes);
}

// ---- The box moves -------------------------------------------------------------

using Moving = CameraTest;

TEST_F(Moving, ListenerAndResponderFollowTheNewAddress) {
    start_server_with_camera();
    pc::Fd socket;
    pc::Datagram hello;
    ASSERT_NO_FATAL_FAILURE(hear_responder(&socket, &hello));

    move_box_to_other_network();
    ASSERT_TRUE(search_until_hello(socket.fd, other_box_broadcast, &hello));
    EXPECT_EQ(pc::text_of(hello.bytes), hello_for(other_box_address));
    EXPECT_EQ(hello.to, other_box_broadcast);

    pc::Client client;
    ASSERT_EQ(pc::connect_client(other_box_address, pc::ptpip_port, pc::admitted_identity(),
                                 pass_bound_ms, &client),
              pc::Handshake::ok);
    pc::Reply r = transact_ok(client.command.fd, pc::operation(ptp::op_get_device_info, 9));
    EXPECT_EQ(r.code, ptp::rc_ok);
}

// Every session starts from the camera's point of view with the reset's
// CloseSession numbered 0, the second one too (a reset that kept counting
// from the first session would pass a test of one session only).
TEST_F(Session, EverySessionStartsWithCloseSessionNumberedZero) {
    start_server_with_camera();
    for (uint32_t session = 0; session < 2; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        pc::Client client;
        ASSERT_NO_FATAL_FAILURE(connect_next_client(&client));
        const uint32_t tid = 40 + 10 * session;
        EXPECT_EQ(
            transact_ok(client.command.fd, pc::operation(ptp::op_open_session, tid, {1})).code,
            ptp::rc_ok);
        EXPECT_EQ(
            transact_ok(client.command.fd, pc::operation(ptp::op_get_device_info, tid + 1)).data,
            vcam::ptp_device_info_dataset());
        EXPECT_EQ(
            transact_ok(client.command.fd, pc::operation(ptp::op_close_session, tid + 2)).code,
            ptp::rc_ok);
    }
    CameraRecord camera = stop_camera();
    ASSERT_TRUE(camera.ok) << camera.error;
    const uint16_t per_session[] = {ptp::op_close_session, ptp::op_open_session,
                                    ptp::op_get_device_info, ptp::op_close_session};
    ASSERT_EQ(camera.out.size(), 2 * std::size(per_session));
    for (size_t i = 0; i < camera.out.size(); ++i) {
        SCOPED_TRACE("OUT transfer " + std::to_string(i));
        vcam::ParsedContainer c;
        ASSERT_TRUE(vcam::parse_container(camera.out[i], &c));
        const size_t in_session = i % std::size(per_session);
        EXPECT_EQ(c.type, vcam::container_command);
        EXPECT_EQ(c.code, per_session[in_session]);
        // The reset 0; the session's own operations 0, 1, 2 after it.
        EXPECT_EQ(c.transaction_id, in_session == 0 ? 0u : in_session - 1);
    }
}

// ---- A camera's hiccup ---------------------------------------------------------------

// A session broken by the camera, and the camera left as it is (no power
// cycle): what it still had queued for that session, or a halted endpoint,
// must not reach or block the next client.
struct Hiccup {
    const char* name;
    std::vector<std::string> camera_options;
    uint16_t broken_operation;  // the operation that gets no reply
    std::vector<uint32_t> params;
};

void PrintTo(const Hiccup& h, std::ostream* out) { *out << h.name; }

const Hiccup hiccups[] = {
    // Bulk IN request 3 of the first session (reset reply, the reset's wait
    // for a silent pipe, OpenSession's reply, then GetDeviceInfo's data)
    // stalls; its data and response stay queued behind the halt.
    {"Stall", {"--fault", "in:3:stall"}, ptp::op_get_device_info, {}},
    // GetObject's reply comes after the server's 12.5 s time-out.
    {"LateReply", {"--late-reply", "0x1009"}, ptp::op_get_object, {vcam::ptp_small_object}},
};

class AfterAHiccup : public CameraTest, public ::testing::WithParamInterface<Hiccup> {
protected:
    // The first client: OpenSession is answered, then the broken operation
    // is not, and the server ends the session.
    void broken_session() {
        const Hiccup& h = GetParam();
        pc::Client client;
        ASSERT_EQ(connect_admitted(&client), pc::Handshake::ok);
        EXPECT_EQ(transact_ok(client.command.fd, pc::operation(ptp::op_open_session, 1, {1})).code,
                  ptp::rc_ok);
        pc::Reply reply;
        // Above the server's 12.5 s wait for the camera.
        constexpr int broken_timeout_ms = 20000;
        EXPECT_EQ(pc::transact(client.command.fd, pc::operation(h.broken_operation, 2, h.params),
                               broken_timeout_ms, &reply),
                  pc::Io::closed);
    }
};

TEST_P(AfterAHiccup, TheNextClientGetsItsOwnReplies) {
    start_server_with_camera(GetParam().camera_options);
    ASSERT_NO_FATAL_FAILURE(broken_session());

    pc::Client client;
    ASSERT_NO_FATAL_FAILURE(connect_next_client(&client));
    const int fd = client.command.fd;
    pc::Reply r = transact_ok(fd, pc::operation(ptp::op_open_session, 10, {1}));
    EXPECT_EQ(r.code, ptp::rc_ok);
    EXPECT_FALSE(r.has_data);
    r = transact_ok(fd, pc::operation(ptp::op_get_device_info, 11));
    EXPECT_EQ(r.code, ptp::rc_ok);
    EXPECT_EQ(r.data, vcam::ptp_device_info_dataset());
    auto model = vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::ptp_camera);
    r = transact_ok(fd, pc::operation(ptp::op_get_object_info, 12, {vcam::ptp_first_object}));
    EXPECT_EQ(r.code, ptp::rc_ok);
    EXPECT_EQ(r.data, vcam::ptp_object_info_dataset(*model, vcam::ptp_first_object));
    r = transact_ok(fd, pc::operation(ptp::op_get_object, 13, {vcam::ptp_small_object}));
    EXPECT_EQ(r.code, ptp::rc_ok);
    EXPECT_TRUE(r.data == vcam::ptp_object_content(vcam::ptp_small_object, vcam::ptp_small_object_size));
    r = transact_ok(fd, pc::operation(ptp::op_close_session, 14));
    EXPECT_EQ(r.code, ptp::rc_ok);
    EXPECT_EQ(r.transaction_id, 14u);
    client = pc::Client{};

    // The second session began with its own reset, numbered 0.
    CameraRecord camera = stop_camera();
    ASSERT_TRUE(camera.ok) << camera.error;
    ASSERT_GE(camera.out.size(), 4u);
    vcam::ParsedContainer reset;
    ASSERT_TRUE(vcam::parse_container(camera.out[3], &reset));
    EXPECT_EQ(reset.code, ptp::op_close_session);
    EXPECT_EQ(reset.transaction_id, 0u);
}

TEST_P(AfterAHiccup, Gphoto2ListsAndDownloadsInTheNextSessions) {
    start_server_with_camera(GetParam().camera_options);
    ASSERT_NO_FATAL_FAILURE(broken_session());
    std::string output;
    ASSERT_EQ(gphoto2({"--list-files"}, &output), 0) << output;
    for (const char* name : {"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG", "IMG_0004.JPG"}) {
        EXPECT_NE(output.find(name), std::string::npos) << name << "\n" << output;
    }
    const std::string file = dir_ + "/download.jpg";
    ASSERT_EQ(gphoto2({"--get-file", std::to_string(vcam::ptp_first_object), "--filename", file},
                      &output),
              0)
        << output;
    EXPECT_TRUE(read_bytes(file) ==
                vcam::ptp_object_content(vcam::ptp_first_object, vcam::ptp_first_object_size));
}

INSTANTIATE_TEST_SUITE_P(Camera, AfterAHiccup, ::testing::ValuesIn(hiccups),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- gphoto2 -----------------------------------------------------------------------

using Gphoto2 = CameraTest;

TEST_F(Gphoto2, SummaryShowsTheCamera) {
    start_server_with_camera();
    std::string output;
    ASSERT_EQ(gphoto2({"--summary"}, &output), 0) << output;
    EXPECT_NE(output.find(vcam::ptp_manufacturer), std::string::npos) << output;
    EXPECT_NE(output.find(vcam::ptp_model), std::string::npos) << output;
    EXPECT_NE(output.find(vcam::ptp_serial_number), std::string::npos) << output;
}

TEST_F(Gphoto2, ListFilesShowsTheObjects) {
    start_server_with_camera();
    std::string output;
    ASSERT_EQ(gphoto2({"--list-files"}, &output), 0) << output;
    for (const char* name : {"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG", "IMG_0004.JPG"}) {
        EXPECT_NE(output.find(name), std::string::npos) << name << "\n" << output;
    }
}

TEST_F(Gphoto2, DownloadOfTheBigObjectIsIdentical) {
    start_server_with_camera();
    std::string output;
    const std::string file = dir_ + "/download.jpg";
    ASSERT_EQ(gphoto2({"--get-file", std::to_string(vcam::ptp_big_object), "--filename", file},
                      &output),
              0)
        << output;
    std::vector<uint8_t> got = read_bytes(file);
    EXPECT_EQ(got.size(), vcam::ptp_big_object_size);
    EXPECT_TRUE(got == vcam::ptp_object_content(vcam::ptp_big_object, vcam::ptp_big_object_size));
}

TEST_F(Gphoto2, UploadReachesTheCameraIntact) {
    start_server_with_camera();
    std::vector<uint8_t> upload = vcam::ptp_object_content(99, 1000000 + 17);
    std::reverse(upload.begin(), upload.end());
    const std::string file = dir_ + "/UPLOAD.JPG";
    ASSERT_TRUE(write_file(file, upload));
    std::string output;
    // gphoto2 takes the new object's handle from SendObjectInfo's response
    // parameters, and fails the upload without them.
    EXPECT_EQ(gphoto2({"--upload-file", file, "--folder", "/store_00010001"}, &output), 0)
        << output;
    CameraRecord camera = stop_camera();
    ASSERT_TRUE(camera.ok) << camera.error;
    ASSERT_EQ(camera.objects.count("UPLOAD.JPG"), 1u) << output;
    EXPECT_TRUE(camera.objects["UPLOAD.JPG"] == upload) << output;
}

// Remote capture: gphoto2 sends InitiateCapture and then waits on the event
// connection for ObjectAdded and CaptureComplete before it downloads the
// new object.
TEST_F(Gphoto2, CaptureImageAndDownloadGetsTheNewObject) {
    start_server_with_camera();
    std::string output;
    const std::string file = dir_ + "/captured.jpg";
    ASSERT_EQ(gphoto2({"--capture-image-and-download", "--filename", file}, &output), 0) << output;
    std::vector<uint8_t> got = read_bytes(file);
    CameraRecord camera = stop_camera();
    ASSERT_TRUE(camera.ok) << camera.error;
    // The capture is the camera's one new object.
    const uint32_t handle = vcam::ptp_initial_object_count + 1;
    EXPECT_EQ(got.size(), vcam::ptp_capture_size) << output;
    EXPECT_TRUE(got == vcam::ptp_object_content(handle, vcam::ptp_capture_size)) << output;
}

// Tethered shooting: a picture taken on the camera while gphoto2 waits
// shows up as an added object.
TEST_F(Gphoto2, WaitEventReportsAnObjectAddedOnTheCamera) {
    start_server_with_camera({"--live-object-after-ms", "1500:IMG_0100.JPG:3000"});
    std::string output;
    ASSERT_EQ(gphoto2({"--wait-event=6s"}, &output), 0) << output;
    EXPECT_NE(output.find("IMG_0100.JPG"), std::string::npos) << output;
}

}  // namespace
