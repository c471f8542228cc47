// Data-out throughput, camera-bound: a 64 MiB SendObject through the shipped
// server (under vcam-serve, the real libusb meeting the virtual camera
// through umockdev) from a client in another namespace. Baseline: the same
// bytes written to the same camera by usb_direct without any network, in the
// server's own pieces (256 KiB, one synchronous transfer each), between two
// client sessions. The camera keeps each upload as its digest only
// (--digest-uploads), on both sides alike. Each side's SendObject is timed
// from its command to its response; the SendObjectInfo before it is not.
#include <algorithm>

#include "bench_box.h"
#include "bench_support.h"

namespace {

constexpr int runs = 8;
constexpr double gib = 1024.0 * 1024.0 * 1024.0;

// CPU seconds of each side over all its runs: the server's (clock ticks of
// the whole process, as its other threads idle meanwhile) and usb_direct's
// own.
struct Cpu {
    double server = 0;
    double direct = 0;
};

double through_server(const bench::Box& box, const std::vector<uint8_t>& payload, Cpu* cpu) {
    bench::Session session;
    if (!bench::open_session_retrying(&session)) return -1;
    const long ticks = bench::cpu_ticks(box.server);
    bench::Upload upload =
        bench::send_object(session.client.command.fd, &session.next_tid, "SERVER.MOV",
                           payload.size(), bench::transfer_timeout_ms, payload.data());
    cpu->server += static_cast<double>(bench::cpu_ticks(box.server) - ticks) /
                   static_cast<double>(bench::ticks_per_second());
    return upload.ok ? upload.seconds : -1;
}

double direct(const bench::Box& box, Cpu* cpu) {
    std::string output;
    if (bench::run_direct(box, {"send-object", "1", std::to_string(bench::big_size)},
                          bench::direct_timeout_ms, &output) != 0) {
        return -1;
    }
    cpu->direct += std::max(0.0, bench::figure_in(output, "cpu"));
    return bench::figure_in(output, "seconds");
}

}  // namespace

int main() {
    bench::Box box;
    if (!bench::start_box_with("put", {"--digest-uploads"}, &box)) return 1;
    bench::EnterNetns client(box.network.client.name);
    if (!client.ok) return 1;
    std::vector<uint8_t> payload(bench::big_size);
    bench::upload_bytes(0, payload.data(), payload.size());

    std::vector<double> best;
    Cpu cpu;
    if (!bench::best_interleaved(
            runs,
            {{"SendObject through the server", [&](int) { return through_server(box, payload, &cpu); }},
             {"SendObject by usb_direct", [&](int) { return direct(box, &cpu); }}},
            &best)) {
        return 1;
    }
    const double mib = static_cast<double>(bench::big_size) / (1024.0 * 1024.0);
    const double ratio = best[1] / best[0];
    bench::print_row({"12 Data-out, camera-bound (64 MiB SendObject, umockdev camera)",
                      bench::text("through server %.1f MiB/s", mib / best[0]),
                      bench::text("camera written alone, 256 KiB pieces %.1f MiB/s", mib / best[1]),
                      ratio, ">= 0.9", ratio >= 0.9 ? 1 : 0});
    const double gibs = runs * static_cast<double>(bench::big_size) / gib;
    const double server_per_gib = cpu.server / gibs;
    const double direct_per_gib = cpu.direct / gibs;
    bench::print_row({"12 (detail) CPU per GiB written (64 MiB SendObject, umockdev camera)",
                      bench::text("server %.3f s/GiB", server_per_gib),
                      bench::text("camera written alone %.3f s/GiB", direct_per_gib),
                      direct_per_gib > 0 ? server_per_gib / direct_per_gib : -1, "report", -1});
    return 0;
}
