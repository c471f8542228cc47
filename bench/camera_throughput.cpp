// Data-in throughput, camera-bound: a 64 MiB GetObject through the shipped
// server (under vcam-serve: the real libusb meets the virtual camera through
// umockdev) to a client in another namespace. Baseline: the same camera (the
// same vcam-serve) read directly by usb_direct, which makes the same
// 16384-byte reads without any network, between two client sessions.
#include <algorithm>
#include <sstream>

#include "bench_box.h"
#include "bench_support.h"

namespace {

constexpr int runs = 4;
constexpr int reply_timeout_ms = 60000;
constexpr int direct_timeout_ms = 120000;
constexpr uint16_t rc_ok = 0x2001;

// One GetObject through the server: seconds, or -1.
double through_server(bench::Session& session, uint32_t handle) {
    ptpip_client::Operation get;
    get.code = bench::op_get_object;
    get.transaction_id = session.next_tid++;
    get.params = {handle};
    bench::CountingSink counter;
    ptpip_client::DataSink sink = counter.sink();
    ptpip_client::Reply reply;
    int64_t start = bench::now_ns();
    ptpip_client::Io io = ptpip_client::transact(session.client.command.fd, get, reply_timeout_ms,
                                                 &reply, &sink);
    double seconds = bench::seconds_since(start);
    bool whole = io == ptpip_client::Io::ok && reply.code == rc_ok &&
                 counter.bytes == bench::big_size;
    return whole ? seconds : -1;
}

// One GetObject through a session of its own: seconds, or -1.
double through_server(const bench::Box& box) {
    bench::Session session;
    if (!bench::open_session_retrying(&session)) return -1;
    uint32_t handle = bench::find_object_of_size(session.client.command.fd, &session.next_tid,
                                                 bench::big_size, reply_timeout_ms);
    if (handle == 0) {
        bench::note("the camera has no object of %zu bytes (server %d)", bench::big_size,
                    static_cast<int>(box.server));
        return -1;
    }
    return through_server(session, handle);
}

// One GetObject by usb_direct on the box's camera: seconds, or -1.
double direct(const bench::Box& box) {
    std::string output;
    if (bench::run_direct(box, {"get-object", "1"}, direct_timeout_ms, &output) != 0) return -1;
    std::istringstream lines(output);
    std::string word;
    double seconds = -1;
    while (lines >> word) {
        if (word == "seconds") lines >> seconds;
    }
    return seconds;
}

}  // namespace

int main() {
    bench::Box box;
    if (!bench::start_box("get", &box)) return 1;
    bench::EnterNetns client(box.network.client.name);
    if (!client.ok) return 1;

    // Interleaved; the best run of each side is the figure.
    double bridge_best = 1e9;
    double direct_best = 1e9;
    for (int i = 0; i < runs; ++i) {
        double b = through_server(box);
        double d = direct(box);
        if (b < 0 || d < 0) {
            bench::note("GetObject failed (server %.3f s, direct %.3f s)", b, d);
            return 1;
        }
        bridge_best = std::min(bridge_best, b);
        direct_best = std::min(direct_best, d);
    }
    double mib = static_cast<double>(bench::big_size) / (1024.0 * 1024.0);
    double ratio = direct_best / bridge_best;
    bench::print_row({"1 Data-in, camera-bound (64 MiB GetObject, umockdev camera)",
                      bench::text("through server %.1f MiB/s", mib / bridge_best),
                      bench::text("libusb client direct %.1f MiB/s", mib / direct_best), ratio,
                      ">= 0.9", ratio >= 0.9 ? 1 : 0});
    return 0;
}
