// Start-up: from the exec of the shipped server (in the box namespace, with
// its address) to its PTP/IP listener accepting a connection from the client
// namespace. Baseline: the exec of /bin/true to its exit, started the same
// way. The server runs without vcam-serve here: what is timed is the
// server's own start-up, not the making of a virtual camera.
#include <sys/wait.h>

#include "bench_box.h"
#include "bench_support.h"

namespace {

constexpr int runs = 21;
constexpr int listen_timeout_ms = 10000;

double server_start_ms(const bench::Network& network, const std::string& log) {
    bench::Process server;
    int64_t start = bench::now_ns();
    if (!bench::spawn(network.box.name, {bench::server_path}, log, {}, &server)) return -1;
    ptpip_client::Fd fd = bench::connect_when_listening(listen_timeout_ms);
    double ms = static_cast<double>(bench::now_ns() - start) / 1e6;
    return fd.valid() ? ms : -1;
}

double true_ms(const bench::Network& network, const std::string& log) {
    bench::Process child;
    int64_t start = bench::now_ns();
    if (!bench::spawn(network.box.name, {"/bin/true"}, log, {}, &child)) return -1;
    int status = 0;
    pid_t done = waitpid(child.pid, &status, 0);
    double ms = static_cast<double>(bench::now_ns() - start) / 1e6;
    child.pid = -1;  // reaped
    return done > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

}  // namespace

int main() {
    bench::Network network;
    if (!bench::create_network("start", &network)) return 1;
    bench::EnterNetns client(network.client.name);
    if (!client.ok) return 1;
    std::string log = bench::scratch_dir() + "/startup.log";
    // The first connect also resolves the box's link address: not start-up.
    (void)ptpip_client::connect_tcp_once(bench::box_address, ptpip_client::ptpip_port, 1000);

    std::vector<double> server;
    std::vector<double> baseline;
    for (int i = 0; i < runs; ++i) {
        double s = server_start_ms(network, log);
        double t = true_ms(network, log);
        if (s < 0 || t < 0) {
            bench::note("start-up: a run failed (log %s)", log.c_str());
            return 1;
        }
        server.push_back(s);
        baseline.push_back(t);
    }
    double s = bench::median(server);
    double t = bench::median(baseline);
    bench::print_row({bench::text("7 Start-up, exec to listener accepting (median of %d)", runs),
                      bench::text("server %.2f ms", s), bench::text("exec of /bin/true %.2f ms", t),
                      s / t, "report", -1});
    return 0;
}
