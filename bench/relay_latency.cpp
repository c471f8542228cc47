// What the bridge adds to a small operation, without umockdev's jitter: the
// relay, linked against the test-only libusb replacement, serves the small
// operation from the in-memory camera to a client over loopback TCP.
// Baselines: the same camera asked directly with the relay's own transfer
// functions (no network), and a loopback TCP echo of the same sizes. The
// relay adds its round trip less both.
#include <sys/socket.h>
#include <sys/time.h>

#include <thread>

#include "bench_relay.h"
#include "bench_support.h"
#include "camera/camera_link.h"
#include "camera/container.h"
#include "core/codec.h"
#include "core/stream.h"
#include "relay/relay.h"
#include "test_hooks.h"
#include "vcam/bus.h"
#include "vcam/vcam.h"

namespace {

using ptpip_client::Fd;

constexpr int rounds = 10;
constexpr int warm_up = 100;     // per round and side
constexpr int per_round = 2000;  // samples per round and side
constexpr int samples = rounds * per_round;

// One round through the relay; appends to *us.
bool through_relay(int fd, uint32_t* tid, std::vector<double>* us) {
    ptpip_client::Operation op;
    op.code = bench::small_operation;
    op.params = {bench::absent_handle};
    for (int i = 0; i < warm_up + per_round; ++i) {
        op.transaction_id = (*tid)++;
        ptpip_client::Reply reply;
        int64_t start = bench::now_ns();
        if (ptpip_client::transact(fd, op, bench::operation_timeout_ms, &reply) !=
            ptpip_client::Io::ok) {
            return false;
        }
        if (i >= warm_up) us->push_back(static_cast<double>(bench::now_ns() - start) / 1e3);
    }
    return true;
}

// One round of the camera asked directly, while the relay waits for its
// client's next request; appends to *us.
bool camera_alone(const camera::CameraLink& link, std::vector<double>* us) {
    uint8_t command[camera::container_header_size + 4];
    std::vector<uint8_t> reply(camera::bulk_receive_size);
    for (int i = 0; i < warm_up + per_round; ++i) {
        int64_t start = bench::now_ns();
        camera::put_container_header(command, sizeof command, camera::container_command,
                                     bench::small_operation, 1000000 + i);
        int cursor = camera::container_header_size;
        core::put_u32(command, &cursor, bench::absent_handle);
        int transferred = 0;
        if (!camera::send_container(link, command, sizeof command) ||
            !camera::receive_container_start(link, reply.data(), &transferred)) {
            return false;
        }
        if (i >= warm_up) us->push_back(static_cast<double>(bench::now_ns() - start) / 1e3);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    vcam::prepare_process(argc, argv);
    core::ignore_broken_pipe();
    auto device = vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::ptp_camera);
    camera::PipeState pipe;
    camera::CameraLink link{};
    link.pipe = &pipe;
    if (!vcam::attach_bus({device}) || !camera::start_usb() || !camera::open_camera(&link)) {
        bench::note("relay latency: no camera through the test-only libusb");
        return 1;
    }
    int port = 0;
    Fd listener = bench::loopback_listener(&port);
    std::thread relay(bench::serve_relay, listener.fd, &link, bench::operation_timeout_ms);
    std::vector<double> relayed;
    std::vector<double> camera;
    bool ok = false;
    {
        Fd fd = ptpip_client::connect_tcp("127.0.0.1", port, bench::operation_timeout_ms);
        ptpip_client::Operation open;
        open.code = bench::op_open_session;
        open.transaction_id = 1;
        open.params = {1};
        ptpip_client::Reply opened;
        uint32_t tid = 2;
        ok = fd.valid() && ptpip_client::transact(fd.fd, open, bench::operation_timeout_ms,
                                                  &opened) == ptpip_client::Io::ok;
        for (int i = 0; ok && i < rounds; ++i) {
            ok = through_relay(fd.fd, &tid, &relayed) && camera_alone(link, &camera);
        }
    }
    relay.join();
    camera::close_camera(&link);
    camera::stop_usb();
    vcam::detach_bus();
    std::vector<double> echo = bench::loopback_echo(rounds * warm_up, samples);
    if (!ok || echo.empty()) {
        bench::note("relay latency: a side failed");
        return 1;
    }
    for (double p : {50.0, 99.0}) {
        double r = bench::percentile(relayed, p);
        double c = bench::percentile(camera, p);
        double e = bench::percentile(echo, p);
        const char* name = p == 50.0 ? "median" : "p99";
        bench::print_row(
            {bench::text("3 (detail) the same through the relay, in-memory camera, %s", name),
             bench::text("through relay %.1f us", r),
             bench::text("camera alone %.1f us; loopback TCP echo %.1f us", c, e), r / (c + e),
             bench::text("report: relay adds %.1f us", r - c - e), -1});
    }
    return 0;
}
