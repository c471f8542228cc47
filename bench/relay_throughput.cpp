// Data-in throughput of the relay alone. The relay, linked against the
// test-only libusb replacement, serves a 64 MiB GetObject from an in-memory
// camera to a client over loopback TCP. Baseline: a plain loopback TCP
// sender that writes the same bytes (Start Data and End Data header, the
// payload in 16384-byte pieces, the Operation Response) to the same client.
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <thread>

#include "bench_relay.h"
#include "bench_support.h"
#include "camera/camera_link.h"
#include "camera/container.h"
#include "core/codec.h"
#include "core/stream.h"
#include "relay/ptpip_packet.h"
#include "relay/relay.h"
#include "test_hooks.h"
#include "vcam/bus.h"
#include "vcam/vcam.h"

namespace {

using ptpip_client::Fd;
using ptpip_client::Io;

constexpr int runs = 15;
constexpr int accept_timeout_ms = 10000;
// An Operation Request with one parameter.
constexpr int request_with_one_parameter = 22;

// One timed GetObject on an open session: seconds, or -1 when the reply was
// not the whole object.
double timed_get_object(int fd, uint32_t handle, uint32_t tid) {
    ptpip_client::Operation get;
    get.code = bench::op_get_object;
    get.transaction_id = tid;
    get.params = {handle};
    bench::CountingSink counter;
    ptpip_client::DataSink sink = counter.sink();
    ptpip_client::Reply reply;
    int64_t start = bench::now_ns();
    Io io = ptpip_client::transact(fd, get, bench::transfer_timeout_ms, &reply, &sink);
    double seconds = bench::seconds_since(start);
    if (io != Io::ok || counter.bytes != bench::big_size || reply.code != bench::rc_ok) {
        bench::note("GetObject failed: %s, %llu bytes, code 0x%04x", ptpip_client::io_name(io),
                    static_cast<unsigned long long>(counter.bytes), reply.code);
        return -1;
    }
    return seconds;
}

// The in-memory camera read alone, by the relay's own transfer functions
// and with the same 16384-byte reads, nothing sent anywhere: what the relay
// cannot go below. Seconds, or -1.
double camera_alone(const camera::CameraLink& link, uint32_t handle, int32_t usb_tid) {
    uint8_t command[camera::container_header_size + 4];
    std::vector<uint8_t> reply(camera::bulk_receive_size);
    int64_t start = bench::now_ns();
    camera::put_container_header(command, sizeof command, camera::container_command,
                                 bench::op_get_object, usb_tid);
    int cursor = camera::container_header_size;
    core::put_u32(command, &cursor, handle);
    int transferred = 0;
    if (!camera::send_container(link, command, sizeof command) ||
        !camera::receive_container_start(link, reply.data(), &transferred)) {
        return -1;
    }
    int64_t unread = int64_t{camera::get_container_header(reply.data()).length} - transferred;
    while (unread > 0) {
        if (!camera::receive_transfer(link, reply.data(), &transferred)) return -1;
        unread -= transferred;
    }
    if (!camera::receive_container_start(link, reply.data(), &transferred)) return -1;
    return bench::seconds_since(start);
}

// The baseline's server side: for each request that arrives, the bytes the
// relay would write for it, with the same writers.
void plain_sender(int listener, const std::vector<uint8_t>* payload) {
    Fd fd = bench::accept_within(listener, accept_timeout_ms);
    if (!fd.valid()) return;
    for (int i = 0; i < runs; ++i) {
        uint8_t request[request_with_one_parameter];
        if (core::read_full(fd.fd, request, sizeof request) != static_cast<int>(sizeof request)) {
            return;
        }
        uint32_t tid = static_cast<uint32_t>(core::get_u32(request + 14, nullptr));
        int size = static_cast<int>(payload->size());
        if (!relay::send_data_header(fd.fd, tid, size) ||
            !core::write_all(fd.fd, payload->data(), size) ||
            !relay::send_operation_response(fd.fd, bench::rc_ok, tid, nullptr, 0)) {
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    vcam::prepare_process(argc, argv);
    core::ignore_broken_pipe();
    auto device = vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::ptp_camera);
    std::vector<uint8_t> content = vcam::ptp_object_content(100, bench::big_size);
    uint32_t handle = vcam::ptp_add_object(*device, "BIG.JPG", content);
    camera::PipeState pipe;
    camera::CameraLink link{};
    link.pipe = &pipe;
    if (!vcam::attach_bus({device}) || !camera::start_usb() || !camera::open_camera(&link)) {
        bench::note("relay benchmark: no camera through the test-only libusb");
        return 1;
    }

    int relay_port = 0;
    int plain_port = 0;
    Fd relay_listener = bench::loopback_listener(&relay_port);
    Fd plain_listener = bench::loopback_listener(&plain_port);
    std::thread relay(bench::serve_relay, relay_listener.fd, &link, accept_timeout_ms);
    std::thread plain(plain_sender, plain_listener.fd, &content);
    Fd to_relay = ptpip_client::connect_tcp("127.0.0.1", relay_port, accept_timeout_ms);
    Fd to_plain = ptpip_client::connect_tcp("127.0.0.1", plain_port, accept_timeout_ms);

    ptpip_client::Operation open;
    open.code = bench::op_open_session;
    open.transaction_id = 1;
    open.params = {1};
    ptpip_client::Reply opened;
    bool ready =
        to_relay.valid() && to_plain.valid() &&
        ptpip_client::transact(to_relay.fd, open, bench::transfer_timeout_ms, &opened) == Io::ok;

    // The camera alone runs between two relay operations, while the relay
    // waits for the client's next request.
    std::vector<double> best;
    ready = ready &&
            bench::best_interleaved(
                runs,
                {{"GetObject through the relay",
                  [&](int i) { return timed_get_object(to_relay.fd, handle, 2 + i); }},
                 {"GetObject from the plain sender",
                  [&](int i) { return timed_get_object(to_plain.fd, handle, 2 + i); }},
                 {"the camera alone", [&](int i) { return camera_alone(link, handle, 1000 + i); }}},
                &best);
    to_relay.reset();
    to_plain.reset();
    relay.join();
    plain.join();
    camera::close_camera(&link);
    camera::stop_usb();
    vcam::detach_bus();
    if (!ready) return 1;
    const double relay_best = best[0];
    const double plain_best = best[1];
    const double camera_best = best[2];

    double mib = static_cast<double>(bench::big_size) / (1024.0 * 1024.0);
    double ratio = plain_best / relay_best;
    bench::print_row({"2 Data-in, relay-bound (64 MiB GetObject, in-memory camera, loopback)",
                      bench::text("relay %.0f MiB/s", mib / relay_best),
                      bench::text("plain TCP sender %.0f MiB/s", mib / plain_best), ratio,
                      ">= 0.8", ratio >= 0.8 ? 1 : 0});
    // Where the relay's time goes: reading the camera and writing the socket
    // happen one after the other on its thread, so the relay less the camera
    // read alone is what the bridge spends beside the camera.
    double beside_camera = relay_best - camera_best;
    bench::print_row({"2 (detail) the relay less the same camera read alone (same reads)",
                      bench::text("relay %.0f ms - camera alone %.0f ms = %.0f ms",
                                  relay_best * 1e3, camera_best * 1e3, beside_camera * 1e3),
                      bench::text("plain TCP sender %.0f ms", plain_best * 1e3),
                      beside_camera > 0 ? plain_best / beside_camera : -1, "report", -1});
    return 0;
}
