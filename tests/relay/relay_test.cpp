// The operation relay end to end in one process: a socketpair for the client,
// the virtual camera (through whichever USB attachment the binary links) for
// the camera.
#include "relay/relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "camera/camera_link.h"
#include "camera/class_requests.h"
#include "camera/container.h"
#include "camera/data_pieces.h"
#include "camera_fixture.h"
#include "client_link.h"
#include "core/stream.h"
#include "test_hooks.h"
#include "vcam/bus.h"
#include "vcam/vcam.h"
#include "wire.h"

namespace {

// The wire builders and the client end of the socket pair.
using namespace relay_test;

using Script = std::function<void(vcam::Device&)>;

class RelayTest : public camera_test::CameraTest {
public:
    static void SetUpTestSuite() { core::ignore_broken_pipe(); }

    void SetUp() override {
        camera_ = vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::scripted);
        ASSERT_NO_FATAL_FAILURE(attach({camera_}));
        pipe_ = camera::PipeState{};
        link_.pipe = &pipe_;
        ASSERT_EQ(camera::open_camera(&link_), 1);
        opened_ = true;
        pipe_.next_transaction = 0;  // as the session's caller leaves it
        new_client();
    }

    void TearDown() override {
        client_.reset();  // the relay is joined before the camera goes
        if (opened_)
            camera::close_camera(&link_);
        CameraTest::TearDown();
    }

    // A fresh client connection on the same camera; its session numbers the
    // camera's transactions from 0, as the server's caller leaves it.
    void new_client() {
        pipe_.next_transaction = 0;
        client_ = std::make_unique<ClientLink>();
        ASSERT_TRUE(client_->ok());
    }

    vcam::Device& cam() { return *camera_; }
    void reply(const Bytes& container) { vcam::push_container(cam(), container); }
    std::vector<Bytes> sent() { return vcam::out_transfers(cam()); }

    // What a case sends, and what the camera and the client must get for it.
    struct Exchange {
        Bytes input;                   // the client's bytes
        std::vector<Bytes> to_camera;  // the OUT transfers, in order
        Bytes to_client;               // everything the relay writes back
    };
    void expect_relayed(const Exchange& e) {
        EXPECT_EQ(run(e.input), e.to_client);
        EXPECT_EQ(sent(), e.to_camera);
    }

    // Client sends input, then closes its sending side; everything the
    // relay wrote until it returned.
    Bytes run(const Bytes& input) {
        EXPECT_TRUE(client_->send(input));
        client_->stop_sending();
        client_->start(link_);
        Bytes output = client_->read_to_end();
        EXPECT_TRUE(client_->wait_returned());
        return output;
    }

    // Client sends input and keeps the connection open: the relay must end
    // the session by itself.
    Bytes run_until_relay_ends(const Bytes& input) {
        EXPECT_TRUE(client_->send(input));
        client_->start(link_);
        Bytes output = client_->read_to_end();
        EXPECT_TRUE(client_->wait_returned()) << "the relay did not end the session";
        return output;
    }

    // The client sends input and then stops reading: once the relay's small
    // send buffer is full, a payload write times out and fails (the 32-byte
    // data header still goes out). What the client got before.
    Bytes run_with_client_not_reading(const Bytes& input) {
        EXPECT_TRUE(client_->limit_relay_sending(200));
        EXPECT_TRUE(client_->send(input));
        client_->start(link_);
        EXPECT_TRUE(client_->wait_returned());
        return client_->read_to_end();
    }

    std::shared_ptr<vcam::Device> camera_;
    camera::PipeState pipe_;
    camera::CameraLink link_{};
    bool opened_ = false;
    std::unique_ptr<ClientLink> client_;
};

// ---- OpenSession and numbering -------------------------------------------------

TEST_F(RelayTest, OpenSessionGoesOutRenumberedAndIsAnswered) {
    pipe_.next_transaction = 5;  // whatever came before: the session restarts at 0
    reply(response_block(ptp::rc_ok, 0));
    reply(response_block(ptp::rc_ok, 1));
    Bytes output = run(cat({request(no_data_phase, ptp::op_open_session, 1, {0x10}),  // length 22
                            request(no_data_phase, ptp::op_get_device_info, 0x77)}));

    std::vector<Bytes> out = sent();
    ASSERT_EQ(out.size(), 2u);
    const Bytes open_session = {
        0x10, 0x00, 0x00, 0x00,  // container length 16
        0x01, 0x00,              // command block
        0x02, 0x10,              // OpenSession
        0x00, 0x00, 0x00, 0x00,  // USB transaction ID 0
        0x01, 0x00, 0x00, 0x00,  // session ID 1, not the client's 0x10
    };
    EXPECT_EQ(out[0], open_session);
    // The next operation is USB transaction 1, whatever the client numbered it.
    EXPECT_EQ(out[1], command_block(ptp::op_get_device_info, 1));

    const Bytes open_response = {
        0x0E, 0x00, 0x00, 0x00,  // length 14
        0x07, 0x00, 0x00, 0x00,  // Operation Response
        0x01, 0x20,              // OK
        0x01, 0x00, 0x00, 0x00,  // the client's transaction ID 1
    };
    EXPECT_EQ(output, cat({open_response, operation_response(ptp::rc_ok, 0x77)}));
    EXPECT_EQ(pipe_.next_transaction, 2);
}

TEST_F(RelayTest, OpenSessionWithoutExactlyOneParameterIsRelayedUnchanged) {
    pipe_.next_transaction = 3;
    struct Case {
        std::vector<uint32_t> parameters;
    };
    const Case cases[] = {{{}}, {{0x10, 2, 3, 4, 5}}, {{0x10, 0x20}}};
    Exchange e;
    uint32_t client_id = 40;
    uint32_t usb_id = 3;  // counter keeps running: no reset
    for (const Case& c : cases) {
        reply(response_block(ptp::rc_ok, usb_id));
        e.input = cat({e.input, request(no_data_phase, ptp::op_open_session, client_id, c.parameters)});
        e.to_camera.push_back(command_block(ptp::op_open_session, usb_id, c.parameters));
        e.to_client = cat({e.to_client, operation_response(ptp::rc_ok, client_id)});
        ++client_id;
        ++usb_id;
    }
    reply(response_block(ptp::rc_ok, usb_id));
    e.input = cat({e.input, request(no_data_phase, ptp::op_get_device_info, client_id)});
    e.to_camera.push_back(command_block(ptp::op_get_device_info, usb_id));
    e.to_client = cat({e.to_client, operation_response(ptp::rc_ok, client_id)});

    expect_relayed(e);
    EXPECT_EQ(pipe_.next_transaction, 7);
}

// ---- Request layout -----------------------------------------------------------------

TEST_F(RelayTest, ParameterCountAndTrailingBytesFollowTheLength) {
    struct Case {
        uint32_t length;
        std::vector<uint32_t> parameters;  // on the wire and relayed
        int trailing;                      // bytes after them, discarded
    };
    const Case cases[] = {
        {18, {}, 0},
        {20, {}, 2},
        {22, {0x11111111}, 0},
        {25, {0x22222222}, 3},
        {38, {1, 2, 3, 4, 5}, 0},
        {42, {1, 2, 3, 4, 5, 6}, 0},  // beyond PTP's five: still relayed
        {16, {}, 2},                  // below 18: a full 18-byte request, then 2 skipped
        {14, {}, 0},
        {0xFFFFFFFF, {}, 1},  // negative length: low two bits of length - 18
    };
    Exchange e;
    uint32_t id = 0;
    for (const Case& c : cases) {
        Bytes rest;
        for (uint32_t p : c.parameters) append_u32(rest, p);
        // Trailing bytes that would read as a Probe Request if they were taken
        // as the next packet.
        for (int i = 0; i < c.trailing; ++i) rest.push_back(0x0D);
        const uint16_t code = static_cast<uint16_t>(0x9000 + id);
        e.input =
            cat({e.input, request_with_length(c.length, no_data_phase, code, 100 + id, rest)});
        reply(response_block(ptp::rc_ok, id));
        e.to_camera.push_back(command_block(code, id, c.parameters));
        e.to_client = cat({e.to_client, operation_response(ptp::rc_ok, 100 + id)});
        ++id;
    }
    expect_relayed(e);
}

TEST_F(RelayTest, DataPhaseInfoOfTwoOrMoreAnnouncesDataOut) {
    struct Case {
        uint32_t data_phase;
        bool data_out;
    };
    const Case cases[] = {
        {0, false}, {1, false}, {0x80000000, false}, {0xFFFFFFFF, false},
        {2, true},  {3, true},  {0x7FFFFFFF, true},
    };
    Exchange e;
    uint32_t id = 0;
    for (const Case& c : cases) {
        const Bytes payload = pattern(8, static_cast<uint8_t>(id));
        e.input = cat({e.input, request(c.data_phase, ptp::op_send_object, 50 + id)});
        e.to_camera.push_back(command_block(ptp::op_send_object, id));
        if (c.data_out) {
            e.input = cat(
                {e.input, start_data(50 + id, 8), data_packet(type_end_data, 50 + id, payload)});
            e.to_camera.push_back(data_block(ptp::op_send_object, id, payload));
        }
        reply(response_block(ptp::rc_ok, id));
        e.to_client = cat({e.to_client, operation_response(ptp::rc_ok, 50 + id)});
        ++id;
    }
    expect_relayed(e);
}

// ---- Response codes --------------------------------------------------------------

TEST_F(RelayTest, ResponseCodesOutsideTheStandardRangeBecomeGeneralError) {
    struct Case {
        uint16_t camera_code;
        std::vector<uint32_t> parameters;  // passed on with the code
        uint16_t client_code;
    };
    const Case cases[] = {
        {0x2000, {}, 0x2000},
        {0x2001, {}, 0x2001},
        {0x3000, {}, 0x3000},
        {0x2001, {7, 8, 9}, 0x2001},
        {0x1FFF, {}, ptp::rc_general_error},
        {0x3001, {}, ptp::rc_general_error},
        {0x8001, {}, ptp::rc_general_error},  // vendor codes
        {0xA00F, {1}, ptp::rc_general_error},
        {0x0000, {}, ptp::rc_general_error},
        {0xFFFF, {}, ptp::rc_general_error},
    };
    Bytes input;
    Bytes expected_output;
    uint32_t id = 0;
    for (const Case& c : cases) {
        reply(response_block(c.camera_code, id, c.parameters));
        input = cat({input, request(no_data_phase, ptp::op_get_device_info, 0x500 + id)});
        expected_output =
            cat({expected_output, operation_response(c.client_code, 0x500 + id, c.parameters)});
        ++id;
    }
    EXPECT_EQ(run(input), expected_output);
}

// The camera's response parameters reach the client behind the code (its
// new object's handle after SendObjectInfo, the count of GetNumObjects, the
// byte count of GetPartialObject), whatever phase came before the response.
TEST_F(RelayTest, ResponseParametersReachTheClient) {
    const std::vector<uint32_t> six = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    const auto first = [&six](size_t n) {
        return std::vector<uint32_t>(six.begin(), six.begin() + static_cast<std::ptrdiff_t>(n));
    };
    // The camera's response block as one transfer, built per operation
    // since it carries the operation's USB transaction ID; the parameters
    // the client gets for it.
    struct Shape {
        std::string name;
        std::function<Bytes(uint32_t usb_id)> block;
        std::vector<uint32_t> to_client;
    };
    std::vector<Shape> shapes;
    for (size_t n = 0; n <= 5; ++n) {
        shapes.push_back({std::to_string(n) + " parameters",
                          [n, first](uint32_t id) { return response_block(ptp::rc_ok, id, first(n)); },
                          first(n)});
    }
    shapes.push_back({"six, longer than 32 bytes: the first five",
                      [six](uint32_t id) { return response_block(ptp::rc_ok, id, six); }, first(5)});
    shapes.push_back({"length 26: the three whole parameters",
                      [](uint32_t id) {
                          return cat({container_header(26, 3, ptp::rc_ok, id),
                                      Bytes{0x11, 0, 0, 0, 0x22, 0, 0, 0, 0x33, 0, 0, 0, 0xEE, 0xEE}});
                      },
                      first(3)});
    shapes.push_back({"length 32 in a transfer of 20: the two that came",
                      [](uint32_t id) {
                          return cat({container_header(32, 3, ptp::rc_ok, id),
                                      Bytes{0x11, 0, 0, 0, 0x22, 0, 0, 0}});
                      },
                      first(2)});

    enum class Phase { none, data_in, data_out };
    const std::pair<Phase, const char*> phases[] = {{Phase::none, "no data phase"},
                                                    {Phase::data_in, "after a data-in phase"},
                                                    {Phase::data_out, "after a data-out phase"}};
    const Bytes data = pattern(30, 0x61);
    for (const auto& [phase, phase_name] : phases) {
        SCOPED_TRACE(phase_name);
        new_client();
        Bytes input;
        Bytes expected;
        uint32_t usb_id = 0;
        uint32_t client_id = 0x700;
        for (const Shape& shape : shapes) {
            SCOPED_TRACE(shape.name);
            switch (phase) {
                case Phase::none:
                    input = cat({input, request(no_data_phase, ptp::op_get_num_objects, client_id,
                                                {0xFFFFFFFF})});
                    break;
                case Phase::data_in:
                    input = cat({input, request(no_data_phase, ptp::op_get_partial_object, client_id,
                                                {1, 0, 30})});
                    reply(data_block(ptp::op_get_partial_object, usb_id, data));
                    expected = cat({expected, data_header(client_id, 30), data});
                    break;
                case Phase::data_out:
                    input = cat({input,
                                 request(data_out_phase, ptp::op_send_object_info, client_id,
                                         {0x00010001, 0}),
                                 start_data(client_id, 30), data_packet(type_end_data, client_id, data)});
                    break;
            }
            vcam::push_transfer(cam(), shape.block(usb_id));
            expected = cat({expected, operation_response(ptp::rc_ok, client_id, shape.to_client)});
            ++usb_id;
            ++client_id;
        }
        EXPECT_EQ(run(input), expected);
    }
}

// What gphoto2 needs for an upload, byte by byte: SendObjectInfo answered
// with the storage, the parent and the new object's handle.
TEST_F(RelayTest, SendObjectInfoAnswerCarriesTheNewHandle) {
    vcam::push_transfer(cam(), {
                                   0x18, 0x00, 0x00, 0x00,  // container length 24
                                   0x03, 0x00,              // response block
                                   0x01, 0x20,              // OK
                                   0x00, 0x00, 0x00, 0x00,  // USB transaction ID 0
                                   0x01, 0x00, 0x01, 0x00,  // storage 0x00010001
                                   0x00, 0x00, 0x00, 0x00,  // parent: the root
                                   0x05, 0x00, 0x00, 0x00,  // the new object's handle 5
                               });
    const Bytes info = pattern(60, 0x71);
    const Bytes output =
        run(cat({request(data_out_phase, ptp::op_send_object_info, 0x31, {0x00010001, 0}),
                 start_data(0x31, 60), data_packet(type_end_data, 0x31, info)}));
    const Bytes expected = {
        0x1A, 0x00, 0x00, 0x00,  // length 14 + 3 * 4
        0x07, 0x00, 0x00, 0x00,  // Operation Response
        0x01, 0x20,              // OK
        0x31, 0x00, 0x00, 0x00,  // the client's transaction ID
        0x01, 0x00, 0x01, 0x00,  // storage
        0x00, 0x00, 0x00, 0x00,  // parent
        0x05, 0x00, 0x00, 0x00,  // handle
    };
    EXPECT_EQ(output, expected);
}

// ---- Data-in -------------------------------------------------------------------------

struct DataInCase {
    std::string name;
    Script camera;  // the data phase and its response
    Bytes payload;  // what the client must get between header and response
    int in_transfers;
};

// A camera that sends payload as one data container, then OK.
Script whole_container(const Bytes& payload) {
    return [payload](vcam::Device& d) {
        vcam::push_container(d, data_block(ptp::op_get_object, 0, payload));
        vcam::push_container(d, response_block(ptp::rc_ok, 0));
    };
}

std::vector<DataInCase> data_in_cases() {
    std::vector<DataInCase> cases;
    {
        cases.push_back({"empty data block", whole_container({}), {}, 2});
    }
    {
        Bytes payload = pattern(100, 1);
        cases.push_back({"one transfer", whole_container(payload), payload, 2});
    }
    {
        Bytes payload = pattern(50, 2);
        cases.push_back({"first transfer only the header", nullptr, payload, 3});
        cases.back().camera = [payload](vcam::Device& d) {
            vcam::push_transfer(d, container_header(12 + 50, 2, ptp::op_get_object, 0));
            vcam::push_transfer(d, payload);
            vcam::push_container(d, response_block(ptp::rc_ok, 0));
        };
    }
    {
        // The first receive, then the rest in one piece that ends with the
        // container's short packet, then the response.
        Bytes payload = pattern(2 * 16384 + 1000 - 12, 3);
        cases.push_back(
            {"two full receives and a short one", whole_container(payload), payload, 3});
    }
    {
        // A multiple of the packet size: the camera follows it with a ZLP,
        // which the response read passes over.
        Bytes payload = pattern(16384 - 12, 4);
        cases.push_back({"one full transfer, then a zero-length packet", whole_container(payload),
                         payload, 3});
    }
    {
        Bytes payload = pattern(300, 5);
        cases.push_back({"zero-length packets before, inside and after", nullptr, payload, 6});
        cases.back().camera = [payload](vcam::Device& d) {
            vcam::push_zero_length(d);
            vcam::push_transfer(d, cat({container_header(12 + 300, 2, ptp::op_get_object, 0),
                                        Bytes(payload.begin(), payload.begin() + 100)}));
            vcam::push_zero_length(d);
            vcam::push_transfer(d, Bytes(payload.begin() + 100, payload.end()));
            vcam::push_zero_length(d);
            vcam::push_container(d, response_block(ptp::rc_ok, 0));
        };
    }
    {
        // The camera sends more than its own length says: the client gets
        // what Start Data announced, no more.
        Bytes payload = pattern(100, 6);
        cases.push_back({"first transfer longer than its container", nullptr, payload, 2});
        cases.back().camera = [payload](vcam::Device& d) {
            vcam::push_transfer(d, cat({data_block(ptp::op_get_object, 0, payload), pattern(50, 9)}));
            vcam::push_container(d, response_block(ptp::rc_ok, 0));
        };
    }
    {
        // A camera that sends no zero-length packet after a block of whole
        // packets: its response follows in the same transfer.
        Bytes payload = pattern(512 - 12, 10);
        cases.push_back({"no zero-length packet: the response right behind", nullptr, payload, 1});
        cases.back().camera = [payload](vcam::Device& d) {
            vcam::set_zero_length_packets(d, false);
            vcam::push_container(d, data_block(ptp::op_get_object, 0, payload));
            vcam::push_container(d, response_block(ptp::rc_ok, 0));
        };
    }
    {
        Bytes payload = pattern(100, 11);
        cases.push_back({"the response packed behind a short block", nullptr, payload, 1});
        cases.back().camera = [payload](vcam::Device& d) {
            vcam::push_transfer(d, cat({data_block(ptp::op_get_object, 0, payload),
                                        response_block(ptp::rc_ok, 0)}));
        };
    }
    {
        Bytes payload = pattern(16384 - 12 + 100, 12);
        cases.push_back({"the response packed behind the last piece", nullptr, payload, 2});
        cases.back().camera = [payload](vcam::Device& d) {
            Bytes block = data_block(ptp::op_get_object, 0, payload);
            vcam::push_transfer(d, Bytes(block.begin(), block.begin() + 16384));
            vcam::push_transfer(d, cat({Bytes(block.begin() + 16384, block.end()),
                                        response_block(ptp::rc_ok, 0)}));
        };
    }
    {
        // Behind the block, a response block's start without its end: bytes
        // beyond the block's length, not a response.
        Bytes payload = pattern(100, 13);
        cases.push_back({"a cut response behind the block", nullptr, payload, 2});
        cases.back().camera = [payload](vcam::Device& d) {
            vcam::push_transfer(d, cat({data_block(ptp::op_get_object, 0, payload),
                                        container_header(24, 3, ptp::rc_general_error, 0),
                                        Bytes{1, 0, 0, 0}}));
            vcam::push_container(d, response_block(ptp::rc_ok, 0));
        };
    }
    {
        Bytes payload = pattern(16384 - 12 + 100, 7);
        cases.push_back({"later transfer longer than the rest", nullptr, payload, 3});
        cases.back().camera = [payload](vcam::Device& d) {
            Bytes block = data_block(ptp::op_get_object, 0, payload);
            vcam::push_transfer(d, Bytes(block.begin(), block.begin() + 16384));
            vcam::push_transfer(d,
                                cat({Bytes(block.begin() + 16384, block.end()), pattern(200, 8)}));
            vcam::push_container(d, response_block(ptp::rc_ok, 0));
        };
    }
    return cases;
}

TEST_F(RelayTest, DataInIsStreamedBehindOneHeader) {
    uint32_t client_id = 0x300;
    for (const DataInCase& c : data_in_cases()) {
        SCOPED_TRACE(c.name);
        new_client();
        vcam::set_zero_length_packets(cam(), true);
        const int in_before = vcam::in_transfer_count(cam());
        const size_t out_before = sent().size();
        c.camera(cam());
        Bytes output = run(request(no_data_phase, ptp::op_get_object, client_id, {0x42}));
        EXPECT_EQ(output, cat({data_header(client_id, static_cast<uint32_t>(c.payload.size())),
                               c.payload, operation_response(ptp::rc_ok, client_id)}));
        EXPECT_EQ(vcam::in_transfer_count(cam()) - in_before, c.in_transfers);
        EXPECT_EQ(sent().size(), out_before + 1);
        ++client_id;
    }
}

TEST_F(RelayTest, NoResponseBlockAfterDataInGivesGeneralErrorAndGoesOn) {
    struct Case {
        std::string name;
        Bytes after_data;
    };
    const Case cases[] = {
        {"data block", data_block(ptp::op_get_object, 0, pattern(20, 1))},
        {"event block", container_header(16, 4, 0x4002, 0)},
        {"shorter than a header", Bytes{0x0C, 0x00, 0x00, 0x00, 0x03}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        new_client();
        const Bytes payload = pattern(40, 3);
        reply(data_block(ptp::op_get_object, 0, payload));
        vcam::push_transfer(cam(), c.after_data);
        reply(response_block(ptp::rc_ok, 1));
        Bytes output = run(cat({request(no_data_phase, ptp::op_get_object, 8, {1}),
                                request(no_data_phase, ptp::op_get_device_info, 9)}));
        EXPECT_EQ(output, cat({data_header(8, 40), payload, operation_response(ptp::rc_general_error, 8),
                               operation_response(ptp::rc_ok, 9)}));
    }
}

// ---- Late replies to earlier commands -----------------------------------------------

constexpr int32_t sent_id = 5;  // the USB transaction ID of the operation under test

// A data block of this whole container length whose payload holds, at
// every 16384-byte boundary of the container, what looks like the start of
// a response block answering the operation under test: a relay that read a
// stale block by transfers instead of by its length would take it.
Bytes stale_data_block(uint32_t transaction_id, size_t container_length) {
    Bytes payload = pattern(container_length - 12, static_cast<uint8_t>(container_length));
    const Bytes decoy = response_block(0x2019, sent_id);
    for (size_t at = 16384; at + decoy.size() <= container_length; at += 16384) {
        std::copy(decoy.begin(), decoy.end(), payload.begin() + static_cast<std::ptrdiff_t>(at - 12));
    }
    return data_block(ptp::op_get_object, transaction_id, payload);
}

struct StaleCase {
    std::string name;
    Script stale;  // what the pipe holds ahead of the answer
};

std::vector<StaleCase> stale_cases() {
    std::vector<StaleCase> cases = {
        {"response one behind", [](vcam::Device& d) { vcam::push_container(d, response_block(ptp::rc_ok, 4)); }},
        {"response half the range behind",
         [](vcam::Device& d) {
             vcam::push_container(d, response_block(ptp::rc_ok, static_cast<uint32_t>(sent_id) - 0x7FFFFFFFu));
         }},
        {"eight stale replies",
         [](vcam::Device& d) {
             for (uint32_t id = 0; id < 8; ++id) vcam::push_container(d, response_block(ptp::rc_general_error, id % 5));
         }},
        {"a data block whose response never came",
         [](vcam::Device& d) { vcam::push_container(d, stale_data_block(3, 600)); }},
        {"a data block with its response packed behind it",
         [](vcam::Device& d) {
             vcam::push_transfer(d, cat({stale_data_block(4, 600), response_block(ptp::rc_ok, 4)}));
         }},
        // Without the zero-length packet after whole packets, the answer's
        // data block follows the stale one in the same transfer.
        {"a data block of whole packets without its zero-length packet, then the answer",
         [](vcam::Device& d) {
             vcam::set_zero_length_packets(d, false);
             vcam::push_container(d, stale_data_block(3, 512));
         }},
    };
    // Lengths around the packet size and the receive size: the closing
    // zero-length packet of a multiple of 512 is passed over too.
    for (size_t length : {size_t{12}, size_t{511}, size_t{512}, size_t{513}, size_t{16383},
                          size_t{16384}, size_t{16385}, size_t{16384 + 512}, size_t{3 * 16384 + 100}}) {
        cases.push_back({"data block of " + std::to_string(length) + " bytes", [length](vcam::Device& d) {
                             vcam::push_container(d, stale_data_block(4, length));
                             vcam::push_container(d, response_block(ptp::rc_ok, 4));
                         }});
    }
    return cases;
}

// The operation gets its own reply, whatever stale replies come first, and
// the camera's pipe is left in step for the next operation.
TEST_F(RelayTest, StaleRepliesAreDroppedAndTheOwnReplyIsRelayed) {
    const Bytes payload = pattern(700, 0x44);
    for (const StaleCase& c : stale_cases()) {
        SCOPED_TRACE(c.name);
        new_client();
        vcam::set_zero_length_packets(cam(), true);
        pipe_.next_transaction = sent_id;
        pipe_.unsettled = false;
        c.stale(cam());
        reply(data_block(ptp::op_get_object, sent_id, payload));
        reply(response_block(ptp::rc_ok, sent_id));
        reply(response_block(ptp::rc_ok, sent_id + 1));
        Bytes output = run(cat({request(no_data_phase, ptp::op_get_object, 0x71, {1}),
                                request(no_data_phase, ptp::op_get_device_info, 0x72)}));
        EXPECT_EQ(output, cat({data_header(0x71, static_cast<uint32_t>(payload.size())), payload,
                               operation_response(ptp::rc_ok, 0x71), operation_response(ptp::rc_ok, 0x72)}));
        EXPECT_FALSE(pipe_.unsettled);
    }
}

// A stale data block whose response was lost, followed at once by the
// answer to the operation just sent: only a response with the stale block's
// own ID goes with it, so the answer is relayed at once, not dropped as the
// block's and waited past.
TEST_F(RelayTest, AfterAStaleDataBlockOnlyAResponseWithItsIdGoesWithIt) {
    // Far below the 12.5 s a receive waits for a reply that does not come.
    constexpr auto answer_bound = std::chrono::seconds(3);
    for (size_t length : {size_t{12}, size_t{600}, size_t{16384 + 512}, size_t{3 * 16384 + 100}}) {
        SCOPED_TRACE("stale data block of " + std::to_string(length) + " bytes");
        new_client();
        pipe_.next_transaction = sent_id;
        pipe_.unsettled = false;
        reply(stale_data_block(4, length));
        reply(response_block(ptp::rc_ok, sent_id));
        // The next operation's answer, told apart by its code.
        reply(response_block(0x2019, sent_id + 1));
        const auto start = std::chrono::steady_clock::now();
        Bytes output = run(cat({request(no_data_phase, ptp::op_delete_object, 0x61, {1}),
                                request(no_data_phase, ptp::op_get_device_info, 0x62)}));
        EXPECT_LT(std::chrono::steady_clock::now() - start, answer_bound);
        EXPECT_EQ(output, cat({operation_response(ptp::rc_ok, 0x61),
                               operation_response(0x2019, 0x62)}));
        EXPECT_FALSE(pipe_.unsettled);
    }
}

// Only a reply with the ID just sent answers the command (and, for
// CloseSession, a response with ID 0, as some cameras answer it); one
// behind is stale and dropped. Any other ID, ahead of the one sent or from
// an earlier session's numbering, cannot be told from another command's
// answer: the session ends without an Operation Response, and the next
// session's reset is told to empty the pipe. Before this rule, a reply
// ahead was taken as the answer; this case table replaces the one that
// pinned that.
TEST_F(RelayTest, OnlyAReplyWithTheIdSentAnswersTheCommand) {
    const Bytes payload = pattern(100, 0x5A);
    struct Case {
        std::string name;
        uint16_t code;
        Script pipe;      // what the camera sends for the command
        Bytes to_client;  // empty: the session ends unanswered
        int in_transfers;
    };
    const Case cases[] = {
        {"same ID", ptp::op_get_device_info,
         [](vcam::Device& d) { vcam::push_container(d, response_block(0x2019, sent_id)); },
         operation_response(0x2019, 0x81), 1},
        {"CloseSession answered with ID 0", ptp::op_close_session,
         [](vcam::Device& d) { vcam::push_container(d, response_block(0x2019, 0)); },
         operation_response(0x2019, 0x81), 1},
        {"CloseSession answered with its own ID", ptp::op_close_session,
         [](vcam::Device& d) { vcam::push_container(d, response_block(0x2019, sent_id)); },
         operation_response(0x2019, 0x81), 1},
        {"CloseSession: a reply one behind is dropped", ptp::op_close_session,
         [](vcam::Device& d) {
             vcam::push_container(d, response_block(ptp::rc_session_not_open, sent_id - 1));
             vcam::push_container(d, response_block(0x2019, sent_id));
         },
         operation_response(0x2019, 0x81), 2},
        {"one ahead", ptp::op_get_device_info,
         [](vcam::Device& d) { vcam::push_container(d, response_block(0x2019, sent_id + 1)); }, {}, 1},
        {"exactly half the range away", ptp::op_get_device_info,
         [](vcam::Device& d) {
             vcam::push_container(d, response_block(0x2019, sent_id + 0x80000000u));
         },
         {}, 1},
        // ID 57 of a numbering this session never reached.
        {"an earlier session's reply", ptp::op_get_device_info,
         [](vcam::Device& d) { vcam::push_container(d, response_block(ptp::rc_ok, 57)); }, {}, 1},
        {"a data block ahead", ptp::op_get_object,
         [&payload](vcam::Device& d) {
             vcam::push_container(d, data_block(ptp::op_get_object, sent_id + 1, payload));
         },
         {}, 1},
        {"CloseSession: a reply ahead", ptp::op_close_session,
         [](vcam::Device& d) { vcam::push_container(d, response_block(ptp::rc_ok, sent_id + 1)); }, {}, 1},
        {"CloseSession: a data block with ID 0", ptp::op_close_session,
         [&payload](vcam::Device& d) {
             vcam::push_container(d, data_block(ptp::op_get_object, 0, payload));
         },
         // behind the one sent: dropped, then its own answer
         operation_response(0x2019, 0x81), 2},
        // The data block is the command's own; the response after it is not.
        {"a response of another ID after the data block", ptp::op_get_object,
         [&payload](vcam::Device& d) {
             vcam::push_container(d, data_block(ptp::op_get_object, sent_id, payload));
             vcam::push_container(d, response_block(ptp::rc_ok, sent_id + 1));
         },
         cat({data_header(0x81, static_cast<uint32_t>(payload.size())), payload}), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        new_client();
        pipe_.next_transaction = sent_id;
        pipe_.unsettled = false;
        const int in_before = vcam::in_transfer_count(cam());
        c.pipe(cam());
        reply(response_block(0x2019, sent_id));  // had a foreign reply been dropped
        Bytes output = run(request(no_data_phase, c.code, 0x81));
        EXPECT_EQ(output, c.to_client);
        EXPECT_EQ(vcam::in_transfer_count(cam()) - in_before, c.in_transfers);
        EXPECT_EQ(pipe_.next_transaction, sent_id + 1);
        const bool answered = c.to_client.size() >= 14 && c.to_client[4] == 7;
        EXPECT_EQ(pipe_.unsettled, !answered);
        vcam::power_cycle(cam());  // nothing left for the next case
    }
}

// More than eight stale replies for one operation: the pipe is no longer
// answering our commands; the session ends without an Operation Response,
// and the next session's reset is told to empty the pipe.
TEST_F(RelayTest, MoreThanEightStaleRepliesEndTheSession) {
    pipe_.unsettled = false;
    pipe_.next_transaction = sent_id;
    for (uint32_t id = 0; id < 9; ++id) {
        reply(response_block(ptp::rc_ok, 4));
    }
    reply(response_block(ptp::rc_ok, sent_id));
    Bytes output = run_until_relay_ends(request(no_data_phase, ptp::op_get_device_info, 0x91));
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(vcam::in_transfer_count(cam()), 9);
    EXPECT_TRUE(pipe_.unsettled);
}

// What a session that ends tells the next session's reset: nothing after a
// clean end; "empty the pipe" after a camera failure or a client lost in a
// data phase. A stalled endpoint has its halt cleared before the session
// ends, so the next session's transfers are not stalled too.
TEST_F(RelayTest, SessionEndTellsTheResetWhetherThePipeIsSettled) {
    const Bytes big = pattern(3 * 16384, 4);
    struct Case {
        std::string name;
        Script camera;
        bool client_stays;  // false: the client is gone before the data phase
        bool unsettled;
    };
    const Case cases[] = {
        // First: the device's first OUT transfer is the command.
        {"stalled command", [](vcam::Device& d) { vcam::fail_out(d, 0, vcam::Fault::stall); }, true,
         true},
        {"clean end", [](vcam::Device& d) { vcam::push_container(d, response_block(ptp::rc_ok, 0)); }, true,
         false},
        {"stalled reply", [](vcam::Device& d) { vcam::push_fault(d, vcam::Fault::stall); }, true, true},
        {"late reply",
         [](vcam::Device& d) {
             vcam::push_late(d);
             vcam::push_container(d, response_block(ptp::rc_ok, 0));
         },
         true, true},
        {"client lost in the data phase",
         [&big](vcam::Device& d) {
             vcam::push_container(d, data_block(ptp::op_get_object, 0, big));
             vcam::push_container(d, response_block(ptp::rc_ok, 0));
         },
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vcam::power_cycle(cam());
        new_client();
        pipe_.unsettled = false;
        c.camera(cam());
        const Bytes input = request(no_data_phase, ptp::op_get_object, 0xA1, {1});
        if (c.client_stays) {
            Bytes output = run(input);
            EXPECT_EQ(output, c.unsettled ? Bytes{} : operation_response(ptp::rc_ok, 0xA1));
        } else {
            ASSERT_TRUE(client_->send(input));
            client_->hang_up();
            client_->start(link_);
            EXPECT_TRUE(client_->wait_returned());
        }
        EXPECT_EQ(pipe_.unsettled, c.unsettled);
        EXPECT_FALSE(vcam::endpoint_halted(cam(), link_.bulk_in_endpoint));
        EXPECT_FALSE(vcam::endpoint_halted(cam(), link_.bulk_out_endpoint));
    }
}

// ---- Data blocks of 2 GiB and more ------------------------------------------------------

// Container lengths are unsigned 32-bit values: a data block of 2^31 to
// 2^32 - 2 bytes is relayed whole and byte-exact (Start Data's 64-bit total
// L - 12, End Data length L), then answered. The payload is made as the
// camera sends it and checked as the client reads it, never held.
constexpr auto huge_limit = std::chrono::seconds(600);

void expect_huge_download(RelayTest& t, uint64_t payload, uint32_t seed) {
    const uint32_t client_id = 0x51;
    vcam::push_generated_data(t.cam(), ptp::op_get_object, 0, payload, seed,
                              static_cast<uint32_t>(payload + 12));
    t.reply(response_block(ptp::rc_ok, 0));
    ASSERT_TRUE(t.client_->send(request(no_data_phase, ptp::op_get_object, client_id, {7})));
    t.client_->stop_sending();
    t.client_->start(t.link_);
    Bytes head = t.client_->read_exact(32);
    Bytes expected_head;
    append_u32(expected_head, 20);
    append_u32(expected_head, 9);
    append_u32(expected_head, client_id);
    append_u32(expected_head, static_cast<uint32_t>(payload));  // total, low half
    append_u32(expected_head, 0);                               // and high half
    append_u32(expected_head, static_cast<uint32_t>(payload + 12));
    append_u32(expected_head, 12);
    append_u32(expected_head, client_id);
    ASSERT_EQ(head, expected_head);
    std::vector<uint8_t> expected(1 << 20);
    uint64_t first_wrong = UINT64_MAX;
    const uint64_t got = t.client_->read_stream(
        payload, huge_limit, [&](const uint8_t* bytes, size_t count, uint64_t offset) {
            vcam::fill_pattern(seed, offset, expected.data(), count);
            if (first_wrong == UINT64_MAX && memcmp(bytes, expected.data(), count) != 0) {
                size_t i = 0;
                while (bytes[i] == expected[i]) ++i;
                first_wrong = offset + i;
            }
        });
    EXPECT_EQ(got, payload);
    EXPECT_EQ(first_wrong, UINT64_MAX) << "first wrong payload byte at " << first_wrong;
    EXPECT_EQ(t.client_->read_to_end(), operation_response(ptp::rc_ok, client_id));
    EXPECT_TRUE(t.client_->wait_returned());
    EXPECT_LE(vcam::transfer_memory_peak(t.cam()),
              static_cast<size_t>(camera::pending_transfer_limit));
}

TEST_F(RelayTest, DataBlockOf2_25GiBIsRelayedWhole) {
    expect_huge_download(*this, (uint64_t{9} << 28) - 12, 21);
}

// The largest length that can be relayed: 2^32 - 1 is the camera's mark for
// a block of unknown length.
TEST_F(RelayTest, DataBlockOf4GiBLessTwoIsRelayedWhole) {
#if defined(__SANITIZE_ADDRESS__) && !defined(RELAY_TEST_FAKE_USB)
    // About a minute through umockdev's forwarding under the sanitizer: this
    // size runs in the Release suite (umockdev) and here with the test-only
    // libusb; the 2.25 GiB case covers lengths of 2^31 and above here.
    GTEST_SKIP() << "4 GiB through umockdev: Release suite only (too slow under ASan)";
#endif
    expect_huge_download(*this, (uint64_t{1} << 32) - 2 - 12, 22);
}

// A stale data block of 2 GiB or more is dropped by its length as an
// unsigned value, whole, with its response; the operation just sent then
// gets its own answer and the pipe is left settled.
TEST_F(RelayTest, StaleDataBlockOf2GiBOrMoreIsDroppedWhole) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "2 GiB of a stale block: Release suite only, as the other multi-GiB cases";
#endif
    const uint32_t length = 0x80000000u + 1000;
    pipe_.next_transaction = sent_id;
    pipe_.unsettled = false;
    vcam::push_generated_data(cam(), ptp::op_get_object, sent_id - 1, length - 12, 23, length);
    reply(response_block(ptp::rc_ok, sent_id - 1));
    reply(response_block(ptp::rc_ok, sent_id));
    EXPECT_EQ(run(request(no_data_phase, ptp::op_get_device_info, 0x67)),
              operation_response(ptp::rc_ok, 0x67));
    EXPECT_FALSE(pipe_.unsettled);
}

TEST_F(RelayTest, DataBlockOfUnknownLengthEndsTheSessionAndTheNextClientIsServed) {
    vcam::push_transfer(cam(), cat({container_header(camera::container_length_unknown, 2,
                                                     ptp::op_get_object, 0),
                                    pattern(500, 1)}));
    EXPECT_TRUE(run_until_relay_ends(request(no_data_phase, ptp::op_get_object, 1, {1})).empty());
    new_client();
    reply(response_block(ptp::rc_ok, 0));
    EXPECT_EQ(run(request(no_data_phase, ptp::op_get_device_info, 2)), operation_response(ptp::rc_ok, 2));
}

// ---- Data-out -------------------------------------------------------------------------

TEST_F(RelayTest, DataOutArrivingInTwoPacketsReachesTheCameraAsOneDataBlock) {
    pipe_.next_transaction = 5;
    reply(response_block(ptp::rc_ok, 5));
    const Bytes payload = pattern(100, 0x30);
    Bytes output = run(cat({
        request(data_out_phase, ptp::op_send_object, 0x21, {0xA0A0A0A0, 0xB0B0B0B0}),
        start_data(0x21, 100),
        data_packet(type_data, 0x21, Bytes(payload.begin(), payload.begin() + 60)),
        data_packet(type_end_data, 0x21, Bytes(payload.begin() + 60, payload.end())),
    }));
    EXPECT_EQ(output, operation_response(ptp::rc_ok, 0x21));

    std::vector<Bytes> out = sent();
    ASSERT_EQ(out.size(), 2u);
    const Bytes command = {
        0x14, 0x00, 0x00, 0x00,  // container length 20
        0x01, 0x00,              // command block
        0x0D, 0x10,              // SendObject
        0x05, 0x00, 0x00, 0x00,  // USB transaction ID 5
        0xA0, 0xA0, 0xA0, 0xA0,  // parameter 1
        0xB0, 0xB0, 0xB0, 0xB0,  // parameter 2
    };
    EXPECT_EQ(out[0], command);
    const Bytes data_head = {
        0x70, 0x00, 0x00, 0x00,  // container length 112
        0x02, 0x00,              // data block
        0x0D, 0x10,              // the command's code
        0x05, 0x00, 0x00, 0x00,  // the command's USB transaction ID
    };
    EXPECT_EQ(out[1], cat({data_head, payload}));  // the 100 bytes in arrival order
}

TEST_F(RelayTest, AnyPacketTypeInsideTheDataPhaseCountsAsData) {
    reply(response_block(ptp::rc_ok, 0));
    const Bytes payload = pattern(100, 0x40);
    Bytes output = run(cat({
        request(data_out_phase, ptp::op_send_object, 3),
        start_data(3, 100),
        data_packet(6, 3, Bytes(payload.begin(), payload.begin() + 60)),  // not a request here
        data_packet(type_end_data, 3, Bytes(payload.begin() + 60, payload.end())),
    }));
    EXPECT_EQ(output, operation_response(ptp::rc_ok, 3));
    EXPECT_EQ(sent(), (std::vector<Bytes>{command_block(ptp::op_send_object, 0),
                                          data_block(ptp::op_send_object, 0, payload)}));
}

TEST_F(RelayTest, StartDataIsConsumedUpToItsLength) {
    reply(response_block(ptp::rc_ok, 0));
    reply(response_block(ptp::rc_ok, 1));
    const Bytes payload = pattern(10, 0x50);
    Bytes output = run(cat({
        request(data_out_phase, ptp::op_send_object, 3),
        start_data(3, 10, 28),  // 8 bytes more than usual: skipped
        data_packet(type_end_data, 3, payload),
        request(no_data_phase, ptp::op_get_device_info, 4),
    }));
    EXPECT_EQ(output, cat({operation_response(ptp::rc_ok, 3), operation_response(ptp::rc_ok, 4)}));
    EXPECT_EQ(sent(), (std::vector<Bytes>{command_block(ptp::op_send_object, 0),
                                          data_block(ptp::op_send_object, 0, payload),
                                          command_block(ptp::op_get_device_info, 1)}));
}

TEST_F(RelayTest, EmptyUploadIsCompleteAfterStartData) {
    // Clients send no End Data for a 0-byte upload; one that does has it
    // skipped as a stray packet after the operation.
    struct Case {
        std::string name;
        Bytes after_start;
    };
    const Case cases[] = {
        {"no End Data", {}},
        {"End Data after all", data_packet(type_end_data, 3, {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        new_client();
        pipe_.next_transaction = 0;
        const size_t out_before = sent().size();
        reply(response_block(ptp::rc_ok, 0));
        reply(response_block(ptp::rc_ok, 1));
        Bytes output = run(cat({request(data_out_phase, ptp::op_send_object, 3), start_data(3, 0),
                                c.after_start, request(no_data_phase, ptp::op_get_device_info, 4)}));
        EXPECT_EQ(output, cat({operation_response(ptp::rc_ok, 3), operation_response(ptp::rc_ok, 4)}));
        std::vector<Bytes> out = sent();
        ASSERT_EQ(out.size(), out_before + 3);
        EXPECT_EQ(out[out_before], command_block(ptp::op_send_object, 0));
        EXPECT_EQ(out[out_before + 1], data_block(ptp::op_send_object, 0, {}));  // 12 bytes
        EXPECT_EQ(out[out_before + 2], command_block(ptp::op_get_device_info, 1));
    }
}

// ---- Packets that are not requests ----------------------------------------------------

TEST_F(RelayTest, OtherPacketsAreSkippedUnanswered) {
    reply(response_block(ptp::rc_ok, 0));
    Bytes output = run_until_relay_ends(cat({
        packet(8, 13),                            // Probe Request
        packet(8, 11),                            // Cancel
        packet(100, type_data, Bytes(92, 0x06)),  // Data outside a data phase: 92 skipped
        packet(5, 0x0D0D),                        // length 5: nothing skipped after the type
        request(no_data_phase, ptp::op_get_device_info, 0x61),
        packet(0, 0),                                      // length 0 ends the session
        request(no_data_phase, ptp::op_get_device_info, 0x62),  // never read
    }));
    EXPECT_EQ(output, operation_response(ptp::rc_ok, 0x61));
    EXPECT_EQ(sent(), (std::vector<Bytes>{command_block(ptp::op_get_device_info, 0)}));
}

TEST_F(RelayTest, NonPositivePacketLengthEndsTheSession) {
    const uint32_t lengths[] = {0, 0x80000000, 0xFFFFFFFF};
    for (uint32_t length : lengths) {
        SCOPED_TRACE(length);
        new_client();
        Bytes output = run_until_relay_ends(
            cat({packet(length, 13), request(no_data_phase, ptp::op_get_device_info, 1)}));
        EXPECT_TRUE(output.empty());
    }
    EXPECT_TRUE(sent().empty());
}

// ---- End of session ---------------------------------------------------------------------

TEST_F(RelayTest, ClosedConnectionBetweenOperationsEndsTheSession) {
    reply(response_block(ptp::rc_ok, 0));
    Bytes output = run(request(no_data_phase, ptp::op_get_device_info, 1));
    EXPECT_EQ(output, operation_response(ptp::rc_ok, 1));
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(vcam::in_transfer_count(cam()), 1);
}

TEST_F(RelayTest, FailedTransferEndsTheSessionWithoutResponse) {
    const Bytes upload = cat({request(data_out_phase, ptp::op_send_object, 9), start_data(9, 20),
                              data_packet(type_end_data, 9, pattern(20, 1))});
    const Bytes download = request(no_data_phase, ptp::op_get_object, 9, {1});
    const Bytes big = pattern(16384 - 12 + 100, 2);
    const Bytes small = pattern(50, 3);
    struct Case {
        std::string name;
        Bytes input;
        Script camera;
        size_t out_transfers;  // those that succeeded
        int in_transfers;
        Bytes output;
    };
    const Case cases[] = {
        {"command block",
         upload,
         [](vcam::Device& d) { vcam::fail_out(d, 0, vcam::Fault::io); },
         0,
         0,
         {}},
        {"data block",
         upload,
         [](vcam::Device& d) { vcam::fail_out(d, 1, vcam::Fault::stall); },
         1,
         0,
         {}},
        {"first reply",
         download,
         [](vcam::Device& d) { vcam::push_fault(d, vcam::Fault::io); },
         1,
         0,
         {}},
        {"data-in transfer", download,
         [&big](vcam::Device& d) {
             Bytes block = data_block(ptp::op_get_object, 0, big);
             vcam::push_transfer(d, Bytes(block.begin(), block.begin() + 16384));
             vcam::push_fault(d, vcam::Fault::stall);
         },
         1, 1,
         cat({data_header(9, static_cast<uint32_t>(big.size())),
              Bytes(big.begin(), big.begin() + 16384 - 12)})},
        {"response after data-in", download,
         [&small](vcam::Device& d) {
             vcam::push_container(d, data_block(ptp::op_get_object, 0, small));
             vcam::push_fault(d, vcam::Fault::io);
         },
         1, 1, cat({data_header(9, 50), small})},
        {"camera gone",
         download,
         [](vcam::Device& d) { vcam::fail_out(d, 0, vcam::Fault::vanished); },
         0,
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh camera each time: OUT transfers are counted over its life.
        TearDown();
        SetUp();
        c.camera(cam());
        EXPECT_EQ(run_until_relay_ends(c.input), c.output);
        EXPECT_EQ(sent().size(), c.out_transfers);
        EXPECT_EQ(vcam::in_transfer_count(cam()), c.in_transfers);
    }
}

TEST_F(RelayTest, ReplyThatNeverBeginsEndsTheSessionAfterTheTimeOut) {
    vcam::push_fault(cam(), vcam::Fault::timeout);
    Bytes output = run_until_relay_ends(request(no_data_phase, ptp::op_get_device_info, 1));
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(RelayTest, UnexpectedFirstReplyEndsTheSessionWithoutResponse) {
    struct Case {
        std::string name;
        Bytes transfer;
    };
    const Case cases[] = {
        {"command block", command_block(ptp::op_get_device_info, 0)},
        {"event block", container_header(12, 4, 0x4002, 0)},
        {"type 0xFFFF", container_header(12, 0xFFFF, ptp::rc_ok, 0)},
        // Data blocks whose length cannot be right.
        {"data length 0", container_header(0, 2, ptp::op_get_object, 0)},
        {"data length 11", container_header(11, 2, ptp::op_get_object, 0)},
        {"data length 2^32 - 1", container_header(0xFFFFFFFF, 2, ptp::op_get_object, 0)},
        {"shorter than a header", Bytes{0x0C, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        new_client();
        const int in_before = vcam::in_transfer_count(cam());
        vcam::push_transfer(cam(), c.transfer);
        reply(response_block(ptp::rc_ok, 0));  // left unread
        Bytes output = run_until_relay_ends(request(no_data_phase, ptp::op_get_object, 1, {1}));
        EXPECT_TRUE(output.empty());
        EXPECT_EQ(vcam::in_transfer_count(cam()) - in_before, 1);
        // Clear the unread response for the next case.
        TearDown();
        SetUp();
    }
}

TEST_F(RelayTest, FailedWriteOfTheDataHeaderEndsTheSession) {
    reply(data_block(ptp::op_get_object, 0, pattern(100, 1)));
    reply(response_block(ptp::rc_ok, 0));
    ASSERT_TRUE(client_->send(request(no_data_phase, ptp::op_get_object, 1, {1})));
    client_->hang_up();  // before the relay starts: its first write fails
    client_->start(link_);
    EXPECT_TRUE(client_->wait_returned());
    // The camera's reply is still read to its end (the response block
    // included) and dropped: its pipe is left at a container boundary.
    EXPECT_EQ(vcam::in_transfer_count(cam()), 2);
}

// The camera's reply is whole, but the client cannot take its answer: the
// session ends there, and the request behind it never reaches the camera.
TEST_F(RelayTest, FailedWriteOfTheOperationResponseEndsTheSession) {
    reply(response_block(ptp::rc_ok, 0, {3}));
    reply(response_block(ptp::rc_ok, 1));
    ASSERT_TRUE(client_->send(cat({request(no_data_phase, ptp::op_get_num_objects, 1, {0xFFFFFFFF}),
                                   request(no_data_phase, ptp::op_get_device_info, 2)})));
    client_->hang_up();  // before the relay starts: its first write fails
    client_->start(link_);
    EXPECT_TRUE(client_->wait_returned());
    EXPECT_EQ(sent(), std::vector<Bytes>{command_block(ptp::op_get_num_objects, 0, {0xFFFFFFFF})});
}

// The still-image class requests the camera saw, by bRequest.
std::vector<int> class_request_codes(const vcam::Device& camera) {
    std::vector<int> codes;
    for (const vcam::ControlRequest& r : vcam::control_requests(camera)) codes.push_back(r.request);
    return codes;
}

// Cancel Request (0x64) for transaction 0, then Get Device Status (0x67)
// polls: two Device_Busy answers and OK, as the model answers by default.
const std::vector<int> cancel_honoured = {0x64, 0x67, 0x67, 0x67};
// A Cancel Request the camera refuses (it stalls).
const std::vector<int> cancel_refused = {0x64};
// A Cancel Request that leaves the camera busy: every poll answered busy.
std::vector<int> cancel_never_ready() {
    std::vector<int> codes = {0x64};
    codes.insert(codes.end(), camera::ready_polls, 0x67);
    return codes;
}

// The data of a Cancel Request: cancellation code 0x4001, transaction ID.
Bytes cancel_data(uint32_t transaction_id) {
    Bytes data;
    append_u16(data, 0x4001);
    append_u32(data, transaction_id);
    return data;
}

// How a camera takes the cancel of a transaction whose client was lost, and
// what the relay then does: with a camera that honours it, the rest of the
// reply is never read; with one that does not, it is read and dropped to
// the container's end.
struct LostClientCase {
    std::string name;
    vcam::ClassRequestModel model;
    std::vector<int> requests;  // class requests seen, by bRequest
    bool rest_read;             // the rest of the reply read and dropped
};

std::vector<LostClientCase> lost_client_cases() {
    vcam::ClassRequestModel honoured;
    vcam::ClassRequestModel halting;
    halting.halt_in_on_cancel = true;
    vcam::ClassRequestModel refused;
    refused.cancel = vcam::CancelHandling::refused;
    vcam::ClassRequestModel busy;
    busy.cancel = vcam::CancelHandling::busy_forever;
    return {
        {"honoured", honoured, cancel_honoured, false},
        {"honoured, bulk IN halted until cleared", halting, cancel_honoured, false},
        {"refused", refused, cancel_refused, true},
        {"never ready", busy, cancel_never_ready(), true},
    };
}

TEST_F(RelayTest, FailedPayloadWriteCancelsTheCameraTransaction) {
    const Bytes payload = pattern(3 * 16384 - 12, 1);
    for (const LostClientCase& c : lost_client_cases()) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        pipe_.unsettled = false;
        vcam::set_class_requests(cam(), c.model);
        reply(data_block(ptp::op_get_object, 0, payload));
        reply(response_block(ptp::rc_ok, 0));
        Bytes output = run_with_client_not_reading(request(no_data_phase, ptp::op_get_object, 1, {1}));
        ASSERT_GE(output.size(), 32u);
        EXPECT_EQ(Bytes(output.begin(), output.begin() + 32), data_header(1, 3 * 16384 - 12));
        EXPECT_LT(output.size(), 32 + 16384 - 12);  // the first transfer's payload did not all go
        EXPECT_EQ(Bytes(output.begin() + 32, output.end()),
                  Bytes(payload.begin(), payload.begin() + (output.size() - 32)));
        EXPECT_EQ(class_request_codes(cam()), c.requests);
        const std::vector<vcam::ControlRequest> requests = vcam::control_requests(cam());
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].request_type, 0x21);
        EXPECT_EQ(requests[0].index, link_.interface_number);
        EXPECT_EQ(requests[0].data, cancel_data(0));
        if (c.rest_read) {
            // The rest of the data (one more piece, then the zero-length
            // packet after a block of whole packets) and the response are
            // read and dropped: the pipe is left at a container boundary.
            EXPECT_EQ(vcam::in_transfer_count(cam()), 4);
        }
        // Whatever the camera still holds of it is the next reset's to drop.
        EXPECT_TRUE(pipe_.unsettled);
        EXPECT_EQ(vcam::transfer_memory(cam()), 0u);
        EXPECT_FALSE(vcam::endpoint_halted(cam(), link_.bulk_in_endpoint));
    }
}

// ---- Pieces in flight when the phase breaks ---------------------------------------------

// A data block of the first receive and four pieces (1 MiB and a bit):
// while the client reads, up to three pieces are in flight.
constexpr uint64_t pieces_payload = 16384 - 12 + 4 * 262144 - 100;

TEST_F(RelayTest, FailedPieceWithOthersInFlightEndsTheSessionWithoutResponse) {
    // Bulk IN requests of the session: 0 the first receive, 1..4 the pieces.
    // A stalled piece must leave the endpoint usable for the next session:
    // its halt is cleared once nothing else is in flight on it.
    for (vcam::Fault fault : {vcam::Fault::io, vcam::Fault::stall})
    for (int failing = 1; failing <= 4; ++failing) {
        SCOPED_TRACE(std::string(fault == vcam::Fault::io ? "I/O error" : "stall") + " at piece " +
                     std::to_string(failing));
        TearDown();
        SetUp();
        pipe_.unsettled = false;
        vcam::push_generated_data(cam(), ptp::op_get_object, 0, pieces_payload, 31,
                                  static_cast<uint32_t>(pieces_payload + 12));
        reply(response_block(ptp::rc_ok, 0));
        vcam::fail_in(cam(), failing, fault);
        Bytes output = run_until_relay_ends(request(no_data_phase, ptp::op_get_object, 4, {1}));
        // What came before the failed piece, exactly; no response.
        const size_t before = 16384 - 12 + static_cast<size_t>(failing - 1) * 262144;
        ASSERT_EQ(output.size(), 32 + before);
        EXPECT_EQ(Bytes(output.begin(), output.begin() + 32),
                  data_header(4, static_cast<uint32_t>(pieces_payload)));
        Bytes expected(before);
        vcam::fill_pattern(31, 0, expected.data(), expected.size());
        EXPECT_TRUE(Bytes(output.begin() + 32, output.end()) == expected);
        // Every transfer in flight was given back before the relay returned.
        EXPECT_EQ(vcam::transfer_memory(cam()), 0u);
        EXPECT_TRUE(pipe_.unsettled);
        EXPECT_FALSE(vcam::endpoint_halted(cam(), link_.bulk_in_endpoint));
    }
}

TEST_F(RelayTest, ZeroLengthPacketsWithoutEndInsideTheDataEndTheSession) {
    struct Case {
        std::string name;
        int zero_length;  // in a row, between the first receive and the rest
        bool answered;
    };
    const Case cases[] = {
        {"as many as passed over before a container", camera::max_zero_length_packets, true},
        {"one more", camera::max_zero_length_packets + 1, false},
        {"a camera that sends them without end (a thousand)", 1000, false},
    };
    const Bytes payload = pattern(16384 - 12 + 700, 4);
    const Bytes block = data_block(ptp::op_get_object, 0, payload);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        vcam::push_transfer(cam(), Bytes(block.begin(), block.begin() + 16384));
        for (int k = 0; k < c.zero_length; ++k) vcam::push_zero_length(cam());
        vcam::push_transfer(cam(), Bytes(block.begin() + 16384, block.end()));
        reply(response_block(ptp::rc_ok, 0));
        const Bytes input = request(no_data_phase, ptp::op_get_object, 6, {1});
        // An answered operation leaves the session to the client, which closes it.
        Bytes output = c.answered ? run(input) : run_until_relay_ends(input);
        Bytes sent_before = cat({data_header(6, static_cast<uint32_t>(payload.size())),
                                 Bytes(payload.begin(), payload.begin() + 16384 - 12)});
        EXPECT_EQ(output, c.answered ? cat({data_header(6, static_cast<uint32_t>(payload.size())),
                                            payload, operation_response(ptp::rc_ok, 6)})
                                     : sent_before);
    }
}

TEST_F(RelayTest, ClientLostWithPiecesInFlightLeavesTheCameraAtAContainerBoundary) {
    for (const LostClientCase& c : lost_client_cases()) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        vcam::set_class_requests(cam(), c.model);
        vcam::push_generated_data(cam(), ptp::op_get_object, 0, pieces_payload, 32,
                                  static_cast<uint32_t>(pieces_payload + 12));
        reply(response_block(ptp::rc_ok, 0));
        Bytes output = run_with_client_not_reading(request(no_data_phase, ptp::op_get_object, 1, {1}));
        ASSERT_GE(output.size(), 32u);
        EXPECT_LT(output.size(), 32 + pieces_payload);
        Bytes expected(output.size() - 32);
        vcam::fill_pattern(32, 0, expected.data(), expected.size());
        EXPECT_TRUE(Bytes(output.begin() + 32, output.end()) == expected);
        EXPECT_EQ(class_request_codes(cam()), c.requests);
        if (c.rest_read) {
            // The rest of the block and its response were read and dropped.
            EXPECT_EQ(vcam::in_transfer_count(cam()), 6);
        } else {
            EXPECT_LT(vcam::in_transfer_count(cam()), 6);
        }
        EXPECT_EQ(vcam::transfer_memory(cam()), 0u);
        EXPECT_FALSE(vcam::endpoint_halted(cam(), link_.bulk_in_endpoint));
        // Either way the next client's operation gets its own reply.
        new_client();
        reply(response_block(0x2019, 0));
        EXPECT_EQ(run(request(no_data_phase, ptp::op_get_device_info, 2)),
                  operation_response(0x2019, 2));
    }
}

// ---- Client-sized values that cannot be right ----------------------------------------

TEST_F(RelayTest, BrokenStartDataReachesNothingOfTheOperationToTheCamera) {
    struct Case {
        std::string name;
        Bytes phase;         // after the request
        bool client_closes;  // else the relay must end by itself
    };
    const Case cases[] = {
        {"announced total above one data block", start_data(1, 0xFFFFFFFEull - 12 + 1), false},
        {"announced total 2^32 - 1", start_data(1, 0xFFFFFFFF), false},
        {"announced total of 4 GiB and more", start_data(1, 1ull << 32), false},
        {"announced total 2^64 - 1", start_data(1, ~0ull), false},
        {"Start Data length 15", packet(15, 9, Bytes(7, 0)), false},
        {"Start Data length 8", packet(8, 9), false},
        {"Start Data length 0", packet(0, 9), false},
        {"Start Data length negative", packet(0x80000000, 9, Bytes(12, 0)), false},
        {"no Start Data at all", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        new_client();
        reply(response_block(ptp::rc_ok, 0));
        const Bytes input = cat({request(data_out_phase, ptp::op_send_object, 1), c.phase});
        Bytes output = c.client_closes ? run(input) : run_until_relay_ends(input);
        EXPECT_TRUE(output.empty());
        EXPECT_TRUE(sent().empty());
        EXPECT_EQ(pipe_.next_transaction, 0);
        EXPECT_TRUE(vcam::control_requests(cam()).empty());
    }
}

// A client that breaks off its data-out phase once the camera has the
// command: the camera's transaction is cancelled (or, when the camera does
// not honour that, the camera reset) instead of leaving it waiting for the
// rest of a data block. Nothing of a broken piece reaches the camera.
TEST_F(RelayTest, BrokenDataOutPhaseCancelsTheCameraTransaction) {
    const Bytes sixty = pattern(60, 1);
    struct Phase {
        std::string name;
        Bytes phase;         // after the request
        bool client_closes;  // else the relay must end by itself
    };
    const Phase phases[] = {
        {"Data length 11", cat({start_data(1, 100), packet(11, type_data, Bytes(3, 0))}), false},
        {"Data length 8", cat({start_data(1, 100), packet(8, type_data)}), false},
        {"Data length 0", cat({start_data(1, 100), packet(0, type_data)}), false},
        {"Data length negative", cat({start_data(1, 100), packet(0x80000000, type_data)}), false},
        {"payloads past the total",
         cat({start_data(1, 100), data_packet(type_data, 1, sixty),
              data_packet(type_end_data, 1, pattern(41, 2))}),
         false},
        {"one packet far past the total",
         cat({start_data(1, 100), packet(0x7FFFFFFF, type_data, Bytes(4, 0))}), false},
        {"End Data short of the total",
         cat({start_data(1, 100), data_packet(type_data, 1, sixty),
              data_packet(type_end_data, 1, pattern(30, 2))}),
         false},
        {"a Data packet where its End Data is due",
         cat({start_data(1, 60), data_packet(type_data, 1, sixty), data_packet(type_data, 1, {1})}),
         false},
        {"connection closed inside the phase",
         cat({start_data(1, 100), data_packet(type_data, 1, sixty)}), true},
        {"connection closed inside a payload",
         cat({start_data(1, 100), packet(72, type_data, cat({Bytes(4, 0), pattern(30, 3)}))}),
         true},
        {"connection closed before its End Data",
         cat({start_data(1, 60), data_packet(type_data, 1, sixty)}), true},
        {"a 2 GiB upload the client gives up", start_data(1, 0x80000000), true},
    };
    vcam::ClassRequestModel refused;
    refused.cancel = vcam::CancelHandling::refused;
    vcam::ClassRequestModel busy;
    busy.cancel = vcam::CancelHandling::busy_forever;
    struct Camera {
        std::string name;
        vcam::ClassRequestModel model;
        std::vector<int> requests;  // class requests seen, by bRequest
    };
    std::vector<int> reset_after_busy = cancel_never_ready();
    reset_after_busy.insert(reset_after_busy.end(), {0x66, 0x67, 0x67, 0x67});
    const Camera cameras[] = {
        {"cancel honoured", vcam::ClassRequestModel{}, cancel_honoured},
        // Device Reset (0x66), then status until ready.
        {"cancel refused", refused, {0x64, 0x66, 0x67, 0x67, 0x67}},
        {"never ready after the cancel", busy, reset_after_busy},
    };
    for (const Camera& camera : cameras)
    for (const Phase& c : phases) {
        SCOPED_TRACE(camera.name + ": " + c.name);
        TearDown();
        SetUp();
        vcam::set_class_requests(cam(), camera.model);
        const Bytes input = cat({request(data_out_phase, ptp::op_send_object, 1), c.phase});
        Bytes output = c.client_closes ? run(input) : run_until_relay_ends(input);
        EXPECT_TRUE(output.empty());
        EXPECT_EQ(sent(), std::vector<Bytes>{command_block(ptp::op_send_object, 0)});
        EXPECT_EQ(class_request_codes(cam()), camera.requests);
        const std::vector<vcam::ControlRequest> requests = vcam::control_requests(cam());
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0].data, cancel_data(0));
        EXPECT_TRUE(pipe_.unsettled);
    }
}

TEST_F(RelayTest, ClientSilentMidUploadCancelsTheCameraTransaction) {
    // Past the server's receive time-out (30 s on the command connection;
    // here shortened) the client counts as lost, as a closed one does.
    ASSERT_TRUE(client_->set_relay_receive_timeout(200));
    client_->start(link_);
    ASSERT_TRUE(client_->send(cat({request(data_out_phase, ptp::op_send_object, 1),
                                   start_data(1, 1 << 20),
                                   data_packet(type_data, 1, pattern(300000, 5))})));
    EXPECT_TRUE(client_->read_to_end().empty());
    EXPECT_TRUE(client_->wait_returned());
    // The first whole piece went out before the client fell silent.
    std::vector<Bytes> out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].size(), static_cast<size_t>(camera::bulk_send_piece_size));
    EXPECT_EQ(class_request_codes(cam()), cancel_honoured);
}

TEST_F(RelayTest, ParameterCountIsBounded) {
    // The most parameters relayed: the command block is 16384 bytes.
    std::vector<uint32_t> most(4093);
    for (size_t i = 0; i < most.size(); ++i) most[i] = static_cast<uint32_t>(i * 3 + 1);
    reply(response_block(ptp::rc_ok, 0));
    Bytes output = run(request(no_data_phase, 0x9801, 2, most));
    EXPECT_EQ(output, operation_response(ptp::rc_ok, 2));
    std::vector<Bytes> out = sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], command_block(0x9801, 0, most));
    EXPECT_EQ(out[0].size(), 16384u);
    EXPECT_TRUE(out[1].empty()) << "a multiple of the packet size ends with a zero-length packet";

    // One more, or a length that would announce half a billion: the session
    // ends and nothing reaches the camera.
    const uint32_t lengths[] = {18 + 4 * 4094, 0x7FFFFFFF};
    for (uint32_t length : lengths) {
        SCOPED_TRACE(length);
        new_client();
        reply(response_block(ptp::rc_ok, 1));
        output = run_until_relay_ends(
            request_with_length(length, no_data_phase, 0x9801, 3, Bytes(64, 0)));
        EXPECT_TRUE(output.empty());
        EXPECT_EQ(sent().size(), 2u);
    }
}

// ---- Memory ------------------------------------------------------------------------------

// A field of /proc/self/status in kB ("VmHWM", "VmRSS"); -1 when missing.
long status_kb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
            return std::stol(line.substr(n + 1));
        }
    }
    return -1;
}

// Restarts the peak resident set from the current one.
bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

constexpr size_t upload_size = 32u << 20;
constexpr size_t upload_piece = 65536;  // what a typical client puts in each Data packet

// The content of piece k of the upload.
uint8_t upload_byte(size_t k, size_t i) {
    return static_cast<uint8_t>(k * 31 + i * 7 + (i >> 9));
}

// Streams a 32 MiB SendObject (Data packets of 64 KiB, the last one End
// Data) through one reused packet buffer, so that the client side adds
// almost nothing to the process's peak. Returns the growth of the peak
// resident set over the run, in kB, or -1.
long upload_peak_growth_kb(ClientLink& client, const camera::CameraLink& link,
                           size_t size = upload_size) {
    if (!reset_peak())
        return -1;
    const long before_kb = status_kb("VmRSS");
    client.start(link);
    if (!client.send(cat({request(data_out_phase, ptp::op_send_object, 7),
                          start_data(7, static_cast<uint32_t>(size))}))) {
        return -1;
    }
    Bytes packet_bytes = data_packet(type_data, 7, Bytes(upload_piece));
    for (size_t k = 0; k * upload_piece < size; ++k) {
        packet_bytes[4] = (k + 1) * upload_piece < size ? type_data : type_end_data;
        for (size_t i = 0; i < upload_piece; ++i) packet_bytes[12 + i] = upload_byte(k, i);
        if (!client.send(packet_bytes))
            return -1;
    }
    client.read_exact(14);  // the response, if the upload went through
    const long peak_kb = status_kb("VmHWM");
    return peak_kb - before_kb;
}

void print_growth(const char* what, long growth_kb) {
    printf("32 MiB upload, %s: peak resident growth %ld kB (%.1f MiB)\n", what, growth_kb,
           growth_kb / 1024.0);
}

// The OUT transfers after the command block, joined, are the one data
// block of the upload, byte-exact; each but the last is whole packets (so
// the camera sees the packets of one transfer), and usbfs's cap on pending
// transfers was never reached.
void expect_upload_reached_camera(const vcam::Device& camera, size_t size) {
    std::vector<Bytes> out = vcam::out_transfers(camera);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], command_block(ptp::op_send_object, 0));
    size_t total = 0;
    for (size_t t = 1; t < out.size(); ++t) {
        if (t + 1 < out.size()) {
            EXPECT_EQ(out[t].size() % 512, 0u) << "piece " << t;
        }
        total += out[t].size();
    }
    ASSERT_EQ(total, size + 12);
    ASSERT_GE(out[1].size(), 12u);
    EXPECT_EQ(Bytes(out[1].begin(), out[1].begin() + 12),
              container_header(static_cast<uint32_t>(size + 12), 2, ptp::op_send_object, 0));
    size_t wrong = 0;
    size_t j = 0;
    for (size_t t = 1; t < out.size(); ++t) {
        for (size_t i = t == 1 ? 12 : 0; i < out[t].size(); ++i, ++j) {
            wrong += out[t][i] != upload_byte(j / upload_piece, j % upload_piece);
        }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_LE(vcam::transfer_memory_peak(camera), vcam::usbfs_memory_limit);
}

TEST_F(RelayTest, UploadsAboveTheUsbfsCapReachTheCameraAsOneDataBlock) {
    for (size_t size : {size_t{24} << 20, size_t{64} << 20}) {
        SCOPED_TRACE(size);
        TearDown();
        SetUp();
        reply(response_block(ptp::rc_ok, 0));
        ASSERT_GE(upload_peak_growth_kb(*client_, link_, size), 0);
        client_->stop_sending();
        EXPECT_TRUE(client_->wait_returned());
        expect_upload_reached_camera(cam(), size);
    }
}

TEST_F(RelayTest, UploadOf32MiBArrivesWhole) {
    reply(response_block(ptp::rc_ok, 0));
    const long growth_kb = upload_peak_growth_kb(*client_, link_);
    ASSERT_GE(growth_kb, 0);
    // The relay's data block and the virtual camera's record of it.
    print_growth("relay and camera record", growth_kb);
    RecordProperty("upload_peak_growth_kb", std::to_string(growth_kb));
    client_->stop_sending();
    EXPECT_TRUE(client_->wait_returned());

    expect_upload_reached_camera(cam(), upload_size);
}

TEST_F(RelayTest, UploadReachesTheCameraWhileTheClientIsStillSending) {
    // 4 MiB announced; the client sends the first 1 MiB and waits. The
    // camera must have had whole pieces of it by then: nothing holds the
    // upload back until it is all there.
    reply(response_block(ptp::rc_ok, 0));
    const size_t total = 4u << 20;
    client_->start(link_);
    ASSERT_TRUE(client_->send(cat({request(data_out_phase, ptp::op_send_object, 7),
                                   start_data(7, total),
                                   data_packet(type_data, 7, pattern(1u << 20, 9))})));
    bool streamed = false;
    for (int wait = 0; wait < 400 && !streamed; ++wait) {  // at most 20 s
        streamed = vcam::out_transfers(cam()).size() >= 4;  // the command and 3 pieces
        if (!streamed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(streamed);
    EXPECT_FALSE(client_->returned());
    // Every OUT transfer is at most one piece, and no more than one piece
    // was ever pending on the camera's cap.
    for (const Bytes& transfer : vcam::out_transfers(cam())) {
        EXPECT_LE(transfer.size(), static_cast<size_t>(camera::bulk_send_piece_size));
    }
    EXPECT_LE(vcam::transfer_memory_peak(cam()), static_cast<size_t>(camera::bulk_send_piece_size));
    ASSERT_TRUE(client_->send(data_packet(type_end_data, 7, pattern(total - (1u << 20), 10))));
    EXPECT_EQ(client_->read_exact(14), operation_response(ptp::rc_ok, 7));
    client_->stop_sending();
    EXPECT_TRUE(client_->wait_returned());
    const Bytes joined = [&] {
        Bytes all;
        std::vector<Bytes> out = vcam::out_transfers(cam());
        for (size_t t = 1; t < out.size(); ++t) all.insert(all.end(), out[t].begin(), out[t].end());
        return all;
    }();
    EXPECT_TRUE(joined == cat({container_header(static_cast<uint32_t>(total + 12), 2,
                                                ptp::op_send_object, 0),
                               pattern(1u << 20, 9), pattern(total - (1u << 20), 10)}));
}

}  // namespace
