// Round trip of a small operation (a command answered by a bare 12-byte
// response block, no data phase): through the shipped server under
// vcam-serve, against the same camera answered directly (usb_direct on the
// same vcam-serve, between client sessions) and against a loopback TCP echo
// of the same packet sizes. What the bridge adds is the server's time less
// both. The two camera sides take turns in rounds, so that the machine's
// load changes reach both alike.
#include <sstream>

#include "bench_box.h"
#include "bench_support.h"

namespace {

constexpr int rounds = 6;
constexpr int warm_up = 50;        // per round
constexpr int per_round = 500;     // samples per round
constexpr int samples = rounds * per_round;

// One round through a session of its own; appends to *us.
bool through_server(std::vector<double>* us) {
    bench::Session session;
    if (!bench::open_session_retrying(&session)) return false;
    ptpip_client::Operation op;
    op.code = bench::small_operation;
    op.params = {bench::absent_handle};
    for (int i = 0; i < warm_up + per_round; ++i) {
        op.transaction_id = session.next_tid++;
        ptpip_client::Reply reply;
        int64_t start = bench::now_ns();
        if (ptpip_client::transact(session.client.command.fd, op, bench::operation_timeout_ms,
                                   &reply) != ptpip_client::Io::ok) {
            return false;
        }
        if (i >= warm_up) us->push_back(static_cast<double>(bench::now_ns() - start) / 1e3);
    }
    return true;
}

// One round of usb_direct on the box's camera; appends to *us.
bool direct(const bench::Box& box, std::vector<double>* us) {
    std::string output;
    if (bench::run_direct(box, {"small-op", std::to_string(warm_up + per_round)},
                          bench::direct_timeout_ms, &output) != 0) {
        return false;
    }
    std::istringstream lines(output);
    std::string word;
    double value = 0;
    for (int i = 0; lines >> word >> value; ++i) {
        if (word == "round_trip_us" && i >= warm_up) us->push_back(value);
    }
    return true;
}

}  // namespace

int main() {
    bench::Box box;
    if (!bench::start_box("lat", &box)) return 1;
    std::vector<double> server;
    std::vector<double> camera;
    {
        bench::EnterNetns client(box.network.client.name);
        bool ok = client.ok;
        for (int i = 0; ok && i < rounds; ++i) {
            ok = through_server(&server) && direct(box, &camera);
        }
        if (!ok) return 1;
    }
    std::vector<double> echo = bench::loopback_echo(rounds * warm_up, samples);
    if (server.size() != samples || camera.size() != samples || echo.size() != samples) {
        bench::note("latency: a side failed (server %zu, direct %zu, echo %zu samples)",
                    server.size(), camera.size(), echo.size());
        return 1;
    }
    for (double p : {50.0, 99.0}) {
        double s = bench::percentile(server, p);
        double c = bench::percentile(camera, p);
        double e = bench::percentile(echo, p);
        const char* name = p == 50.0 ? "median" : "p99";
        bench::print_row({bench::text("3 Small-op round trip, %s (%d samples)", name, samples),
                          bench::text("through server %.0f us", s),
                          bench::text("camera direct %.0f us; loopback TCP echo %.0f us", c, e),
                          s / c, bench::text("report: bridge adds %.0f us", s - c - e), -1});
    }
    return 0;
}
