// The camera's events through the shipped server under vcam-serve (the real
// libusb meeting the virtual camera through umockdev):
//   - latency, from the camera sending an event (a stamp of the monotonic
//     clock in its parameter, set when vcam-serve queues it on the pending
//     interrupt transfer) to the client reading its Event packet: median
//     and p99, goal p99 under 20 ms;
//   - a 64 MiB download while the camera sends 100 events a second, against
//     the same download from a camera that sends none: goal >= 0.98.
#include <poll.h>

#include <algorithm>
#include <chrono>

#include "bench_box.h"
#include "bench_support.h"

namespace {

constexpr int latency_events = 1500;        // at 250 a second: 6 s
constexpr const char* latency_rate = "250";
constexpr const char* download_rate = "100";
constexpr int downloads = 6;  // per camera, taking turns

uint32_t now_us32() {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Reads latency_events Event packets; their latencies in ms.
bool event_latencies(std::vector<double>* ms) {
    bench::Session session;
    if (!bench::open_session_retrying(&session)) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ms->size() < static_cast<size_t>(latency_events) &&
           std::chrono::steady_clock::now() < end) {
        ptpip_client::Packet p;
        if (ptpip_client::read_packet(session.client.event.fd, 5000, &p) != ptpip_client::Io::ok) {
            bench::note("events: the event connection failed after %zu events", ms->size());
            return false;
        }
        const uint32_t received = now_us32();
        if (p.type != 8 || p.body.size() < 10) continue;
        ms->push_back(static_cast<double>(received - le32(p.body, 6)) / 1000.0);
    }
    return ms->size() == static_cast<size_t>(latency_events);
}

// Seconds for one 64 MiB GetObject in a session of its own; -1 on failure.
double download_seconds() {
    bench::Session session;
    if (!bench::open_session_retrying(&session)) return -1;
    const uint32_t handle = bench::find_object_of_size(session.client.command.fd,
                                                       &session.next_tid, bench::big_size,
                                                       bench::transfer_timeout_ms);
    if (handle == 0) return -1;
    bench::Download d = bench::get_object(session.client.command.fd, &session.next_tid, handle,
                                          bench::transfer_timeout_ms);
    return d.whole(bench::big_size) ? d.seconds : -1;
}

}  // namespace

int main() {
    std::vector<double> latencies;
    {
        bench::Box box;
        if (!bench::start_box_with("evl", {"--events-per-second",
                                           latency_rate, "--event-timestamps"},
                                   &box)) {
            return 1;
        }
        bench::EnterNetns client(box.network.client.name);
        if (!client.ok || !event_latencies(&latencies)) return 1;
    }
    double median = bench::percentile(latencies, 50.0);
    double p99 = bench::percentile(latencies, 99.0);
    bench::print_row({"14 Event latency, camera to client, median",
                      bench::text("%.2f ms", median), bench::text("%d events at %s/s",
                                                                  latency_events, latency_rate),
                      -1, "-", -1});
    bench::print_row({"14 Event latency, camera to client, p99", bench::text("%.2f ms", p99),
                      bench::text("%d events at %s/s", latency_events, latency_rate), -1,
                      "p99 < 20 ms", p99 < 20.0 ? 1 : 0});

    std::vector<std::string> with_events = bench::camera_with_big_object();
    with_events.insert(with_events.end(), {"--events-per-second", download_rate});
    bench::Box eventful;
    bench::Box quiet;
    if (!bench::start_box_with("evd", with_events, &eventful) || !bench::start_box("evq", &quiet)) {
        return 1;
    }
    std::vector<double> with;
    std::vector<double> without;
    for (int i = 0; i < downloads; ++i) {
        {
            bench::EnterNetns client(eventful.network.client.name);
            with.push_back(download_seconds());
        }
        {
            bench::EnterNetns client(quiet.network.client.name);
            without.push_back(download_seconds());
        }
        if (with.back() <= 0 || without.back() <= 0) {
            bench::note("events: a download failed");
            return 1;
        }
    }
    // The best of each, as the other throughput rows take them.
    const double best_with = *std::min_element(with.begin(), with.end());
    const double best_without = *std::min_element(without.begin(), without.end());
    const double mib = static_cast<double>(bench::big_size) / (1024.0 * 1024.0);
    const double ratio = best_without / best_with;
    bench::print_row({"15 64 MiB download with 100 events/s",
                      bench::text("%.1f MB/s", mib / best_with * 1.048576),
                      bench::text("no events %.1f MB/s", mib / best_without * 1.048576), ratio,
                      ">= 0.98", ratio >= 0.98 ? 1 : 0});
    return 0;
}
