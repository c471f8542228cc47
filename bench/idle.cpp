// CPU time of the shipped server (under vcam-serve, camera attached) over
// 30 s of idling, once on a box with an address and no client, once in a
// namespace with loopback only (no address at all). Both run at the same
// time. Baseline: the 30 s of one core.
#include <unistd.h>

#include "bench_box.h"
#include "bench_support.h"

namespace {

constexpr int settle_ms = 2000;  // start-up is not idling
constexpr int window_s = 30;
constexpr double goal = 0.01;

bool start_server(const std::string& netns, const std::string& log, bench::Process* serve,
                  pid_t* server) {
    std::vector<std::string> argv = {bench::vcam_serve_path};
    for (const std::string& option : bench::camera_with_big_object()) argv.push_back(option);
    argv.push_back("--");
    argv.push_back(bench::server_path);
    if (!bench::spawn(netns, argv, log, {}, serve)) return false;
    *server = bench::find_descendant(serve->pid, bench::server_exe_name, bench::server_appear_ms);
    return *server > 0;
}

}  // namespace

int main() {
    bench::Network network;
    bench::Netns bare;
    if (!bench::create_network("idle", &network) || !bench::create_loopback_only("bare", &bare)) {
        return 1;
    }
    std::string dir = bench::scratch_dir();
    bench::Process serve_addressed;
    bench::Process serve_bare;
    pid_t addressed = -1;
    pid_t unaddressed = -1;
    if (!start_server(network.box.name, dir + "/idle-address.log", &serve_addressed, &addressed) ||
        !start_server(bare.name, dir + "/idle-bare.log", &serve_bare, &unaddressed)) {
        bench::note("idle: a server did not start (logs in %s)", dir.c_str());
        return 1;
    }
    usleep(settle_ms * 1000);
    long a0 = bench::cpu_ticks(addressed);
    long b0 = bench::cpu_ticks(unaddressed);
    int64_t start = bench::now_ns();
    sleep(window_s);
    long a1 = bench::cpu_ticks(addressed);
    long b1 = bench::cpu_ticks(unaddressed);
    double wall = bench::seconds_since(start);
    if (a0 < 0 || a1 < 0 || b0 < 0 || b1 < 0) {
        bench::note("idle: a server ended early");
        return 1;
    }
    const double tick = 1.0 / static_cast<double>(bench::ticks_per_second());
    struct Case {
        const char* name;
        long ticks;
    };
    for (Case c : {Case{"with an address", a1 - a0}, Case{"no address (loopback only)", b1 - b0}}) {
        double cpu = static_cast<double>(c.ticks) * tick;
        double share = cpu / wall;
        bench::print_row({bench::text("6 Idle CPU, %s", c.name),
                          bench::text("server %.2f s CPU", cpu),
                          bench::text("%.1f s of one core", wall), share, "< 0.01 (1 %)",
                          share < goal ? 1 : 0});
    }
    return 0;
}
