// Data-in throughput, camera-bound: a 64 MiB GetObject through the shipped
// server (under vcam-serve: the real libusb meets the virtual camera through
// umockdev) to a client in another namespace. Baseline: the same camera (the
// same vcam-serve) read directly by usb_direct without any network, between
// two client sessions, in its fastest pattern of this run: 16384-byte reads
// one at a time, or large asynchronous transfers with several in flight.
// Also the server's CPU seconds per GiB relayed against that reader's.
#include <algorithm>

#include "bench_box.h"
#include "bench_support.h"

namespace {

constexpr int runs = 4;
constexpr double gib = 1024.0 * 1024.0 * 1024.0;

// One GetObject through the server: seconds (-1 on failure) and the server's
// CPU seconds for it.
struct Timed {
    double seconds = -1;
    double cpu = 0;
};

Timed through_server(bench::Session& session, uint32_t handle, pid_t server) {
    long ticks = bench::cpu_ticks(server);
    bench::Download d = bench::get_object(session.client.command.fd, &session.next_tid, handle,
                                          bench::transfer_timeout_ms);
    Timed t;
    t.seconds = d.whole(bench::big_size) ? d.seconds : -1;
    t.cpu = static_cast<double>(bench::cpu_ticks(server) - ticks) /
            static_cast<double>(bench::ticks_per_second());
    return t;
}

// One GetObject through a session of its own.
Timed through_server(const bench::Box& box) {
    bench::Session session;
    if (!bench::open_session_retrying(&session)) return {};
    uint32_t handle = bench::find_object_of_size(session.client.command.fd, &session.next_tid,
                                                 bench::big_size, bench::transfer_timeout_ms);
    if (handle == 0) {
        bench::note("the camera has no object of %zu bytes (server %d)", bench::big_size,
                    static_cast<int>(box.server));
        return {};
    }
    return through_server(session, handle, box.server);
}

// One GetObject by usb_direct on the box's camera, in one reading pattern.
Timed direct(const bench::Box& box, const std::vector<std::string>& args) {
    std::string output;
    if (bench::run_direct(box, args, bench::direct_timeout_ms, &output) != 0)
        return {};
    Timed t;
    t.seconds = bench::figure_in(output, "seconds");
    t.cpu = std::max(0.0, bench::figure_in(output, "cpu"));
    return t;
}

struct Pattern {
    const char* name;
    std::vector<std::string> args;
    Timed best{1e9, 0};
};

}  // namespace

int main() {
    bench::Box box;
    if (!bench::start_box("get", &box)) return 1;
    bench::EnterNetns client(box.network.client.name);
    if (!client.ok) return 1;

    std::vector<Pattern> patterns = {
        {"16 KiB reads", {"get-object", "1"}},
        {"256 KiB x 3 in flight", {"get-object-async", "1", "262144", "3"}},
        {"1 MiB x 4 in flight", {"get-object-async", "1", "1048576", "4"}},
        {"4 MiB x 3 in flight", {"get-object-async", "1", "4194304", "3"}},
    };
    // Interleaved; the best run of each side is the figure.
    Timed bridge_best{1e9, 0};
    double bridge_cpu = 0;
    for (int i = 0; i < runs; ++i) {
        Timed b = through_server(box);
        if (b.seconds < 0) {
            bench::note("GetObject through the server failed");
            return 1;
        }
        bridge_cpu += b.cpu;
        if (b.seconds < bridge_best.seconds) bridge_best = b;
        for (Pattern& p : patterns) {
            Timed d = direct(box, p.args);
            if (d.seconds < 0) {
                bench::note("direct GetObject (%s) failed", p.name);
                return 1;
            }
            if (d.seconds < p.best.seconds) p.best = d;
        }
    }
    const Pattern* fastest = &patterns[0];
    for (const Pattern& p : patterns) {
        if (p.best.seconds < fastest->best.seconds) fastest = &p;
    }
    double mib = static_cast<double>(bench::big_size) / (1024.0 * 1024.0);
    double ratio = fastest->best.seconds / bridge_best.seconds;
    bench::print_row({"1 Data-in, camera-bound (64 MiB GetObject, umockdev camera)",
                      bench::text("through server %.1f MiB/s", mib / bridge_best.seconds),
                      bench::text("camera alone, fastest pattern (%s) %.1f MiB/s", fastest->name,
                                  mib / fastest->best.seconds),
                      ratio, ">= 0.9", ratio >= 0.9 ? 1 : 0});
    double slow_ratio = patterns[0].best.seconds / bridge_best.seconds;
    bench::print_row({"1 (detail) the same against the camera read alone in 16 KiB reads",
                      bench::text("through server %.1f MiB/s", mib / bridge_best.seconds),
                      bench::text("camera alone, 16 KiB reads %.1f MiB/s",
                                  mib / patterns[0].best.seconds),
                      slow_ratio, "report", -1});
    // CPU per GiB: the server's over all its runs (clock ticks add up), the
    // reader's in its fastest run of the fastest pattern.
    double server_per_gib = bridge_cpu / (runs * static_cast<double>(bench::big_size) / gib);
    double direct_per_gib = fastest->best.cpu / (static_cast<double>(bench::big_size) / gib);
    double cpu_ratio = direct_per_gib > 0 ? server_per_gib / direct_per_gib : -1;
    bench::print_row({"1 CPU per GiB relayed (64 MiB GetObject, umockdev camera)",
                      bench::text("server %.3f s/GiB", server_per_gib),
                      bench::text("camera alone (%s) %.3f s/GiB", fastest->name, direct_per_gib),
                      cpu_ratio, "<= 1.2", cpu_ratio >= 0 && cpu_ratio <= 1.2 ? 1 : 0});
    return 0;
}
