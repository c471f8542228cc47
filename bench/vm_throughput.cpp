// Data-in on a real big-endian MIPS kernel (the VM rig, tests/vm/vm_rig.h):
// a 64 MiB GetObject from QEMU's usb-mtp through the shipped server in the
// qemu-system-mips 24Kc guest, to a client on the host side of the guest's
// tap. Baseline: tests/vm/vm_loop.c in the same guest, a plain libusb
// read-then-send loop of the same piece sizes to a TCP sink at the same
// client address, without PTP/IP or relay logic. Both sides are emulated
// (CPU, NIC, USB controller): only the ratios mean something.
//
// Two rows: the throughput ratio (goal >= 0.9) and the server's CPU time
// per GiB against the loop's, both read from the guest's /proc in USER_HZ
// ticks (goal <= 1.1x). The absolute figures are printed too, as emulated.
// Each side runs 5 times, interleaved; the best time and the least CPU of
// each side are compared.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "bench_box.h"
#include "bench_support.h"
#include "netproc.h"
#include "vm_camera.h"
#include "vm_rig.h"

namespace {

constexpr int runs = 5;
// GetObjects of the 64 MiB object per run and side: 256 MiB, so that the
// guest's 100 Hz CPU ticks count a run to about 1 %.
constexpr int objects_per_run = 4;
constexpr int loop_timeout_s = 120;
constexpr int reply_timeout_ms = bench::transfer_timeout_ms * bench::emulated_wait_factor;
constexpr double gib = 1024.0 * 1024.0 * 1024.0;

struct Figures {
    double seconds = -1;
    double cpu_seconds = -1;  // guest CPU of the side's process for the transfer
    double busy_seconds = -1;  // the whole guest's non-idle CPU around it
};

// The guest's non-idle CPU so far (/proc/stat: user, nice, system, irq,
// softirq), in ticks; -1 when it cannot be read.
long guest_busy_ticks(const vmrig::Vm& vm) {
    std::string stat, error;
    if (!vmrig::guest_file(vm, "/proc/stat", &stat, &error) || stat.compare(0, 4, "cpu ") != 0) {
        return -1;
    }
    std::istringstream in(stat.substr(4));
    long v[7] = {};
    for (long& x : v) {
        if (!(in >> x)) return -1;
    }
    return v[0] + v[1] + v[2] + v[5] + v[6];
}

// objects_per_run GetObjects through one session of the server: host time
// for the replies, the server's guest CPU ticks around them, and the whole
// guest's around the session (opened and closed).
Figures through_server(const vmrig::Vm& vm) {
    Figures f;
    const long busy_before = guest_busy_ticks(vm);
    auto transfers = [&]() {
        bench::Session session;
        if (!bench::open_session_retrying(&session)) return false;
        uint32_t handle = bench::find_object_of_size(session.client.command.fd, &session.next_tid,
                                                     bench::big_size, reply_timeout_ms);
        if (handle == 0) {
            bench::note("usb-mtp has no object of %zu bytes", bench::big_size);
            return false;
        }
        const long pid = vmrig::server_pid(vm);
        const long before = vmrig::guest_cpu_ticks(vm, pid);
        double seconds = 0;
        for (int i = 0; i < objects_per_run; ++i) {
            bench::Download d = bench::get_object(session.client.command.fd, &session.next_tid,
                                                  handle, reply_timeout_ms);
            if (!d.whole(bench::big_size)) {
                bench::note("GetObject through the server: %s, %llu bytes, code 0x%04x",
                            ptpip_client::io_name(d.io), static_cast<unsigned long long>(d.bytes),
                            d.code);
                return false;
            }
            seconds += d.seconds;
        }
        const long after = vmrig::guest_cpu_ticks(vm, pid);
        if (before < 0 || after < before) return false;
        f.seconds = seconds;
        f.cpu_seconds = static_cast<double>(after - before) / vmrig::guest_ticks_per_second;
        return true;
    };
    if (!transfers()) return Figures{};
    // The server's end of the session (CloseSession, the interface released)
    // follows the client's close within moments.
    constexpr int session_end_ms = 500;
    netproc::pause_ms(session_end_ms);
    const long busy_after = guest_busy_ticks(vm);
    if (busy_before >= 0 && busy_after >= busy_before) {
        f.busy_seconds =
            static_cast<double>(busy_after - busy_before) / vmrig::guest_ticks_per_second;
    }
    return f;
}

// The loop in the guest sending to a sink here: host time from the first
// byte to the end, the loop's own guest CPU ticks for its GetObjects.
Figures through_loop(const vmrig::Vm& vm) {
    Figures f;
    ptpip_client::Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, vmrig::host_address, &a.sin_addr);
    socklen_t len = sizeof a;
    if (!listener.valid() || bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener.fd, 1) != 0 ||
        getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        bench::note("no sink listener");
        return f;
    }
    std::atomic<uint64_t> received{0};
    std::atomic<int64_t> first_ns{0}, last_ns{0};
    std::thread sink([&] {
        ptpip_client::Fd c = bench::accept_within(listener.fd, loop_timeout_s * 1000);
        if (!c.valid()) return;
        ptpip_client::set_receive_timeout(c.fd, reply_timeout_ms);
        // Read as the PTP/IP client reads the server's Data packets (a poll,
        // then at most 64 KiB): the receiver's reads set how many ACKs and
        // window updates the guest's TCP handles, which its CPU time counts.
        constexpr size_t client_read_piece = 65536;
        std::vector<uint8_t> buf(client_read_piece);
        for (;;) {
            pollfd p{c.fd, POLLIN, 0};
            if (poll(&p, 1, reply_timeout_ms) != 1) break;
            ssize_t n = recv(c.fd, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            if (received == 0) first_ns = bench::now_ns();
            received += static_cast<uint64_t>(n);
            last_ns = bench::now_ns();
        }
    });
    vmrig::RunResult r;
    std::string error;
    // Around the whole run, its start and its session included, as the
    // server's side counts its session.
    const long busy_before = guest_busy_ticks(vm);
    bool ran = vmrig::run_guest(vm, {"/usr/bin/vx-vm-loop", vmrig::host_address,
                                     std::to_string(ntohs(a.sin_port)),
                                     std::to_string(objects_per_run)},
                                loop_timeout_s, &r, &error);
    const long busy_after = guest_busy_ticks(vm);
    sink.join();
    if (busy_before >= 0 && busy_after >= busy_before) {
        f.busy_seconds =
            static_cast<double>(busy_after - busy_before) / vmrig::guest_ticks_per_second;
    }
    // The loop sends each data block whole: the object and its 12-byte header.
    const uint64_t want = objects_per_run * (bench::big_size + 12);
    if (!ran || !WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0 || received != want) {
        bench::note("loop: %s status %d, %llu bytes: %s", error.c_str(), r.status,
                    static_cast<unsigned long long>(received.load()), r.output.c_str());
        return f;
    }
    f.seconds = static_cast<double>(last_ns - first_ns) / 1e9;
    f.cpu_seconds = bench::figure_in(r.output, "ticks") / vmrig::guest_ticks_per_second;
    return f;
}

}  // namespace

int main() {
    vmcam::Guest guest;
    vmrig::Config config = vmrig::default_config();
    config.files.push_back({"/usr/bin/vx-vm-loop", vmrig::loop_program(), 0755});
    vmcam::start_guest({{"BENCH.JPG", bench::big_size}}, "cam", config, &guest);
    if (!guest.up) {
        bench::note("vm: %s", guest.error.c_str());
        return 1;
    }
    const vmrig::Vm& vm = guest.vm;
    bench::EnterNetns client(vm.netns);
    if (!client.ok) return 1;

    std::vector<Figures> server, loop;
    std::vector<double> best;
    if (!bench::best_interleaved(
            runs,
            {{"GetObject through the server",
              [&](int) {
                  server.push_back(through_server(vm));
                  return server.back().seconds;
              }},
             {"read-then-send loop",
              [&](int) {
                  loop.push_back(through_loop(vm));
                  return loop.back().seconds;
              }}},
            &best)) {
        return 1;
    }
    // The guest's clock is the host's, so a guest process's CPU time grows
    // while the host deschedules the emulator: load on this shared machine
    // only ever adds. The least of the runs is the figure, as for the time.
    // The whole guest's busy time is noted beside it: the guest kernel
    // charges interrupt work (EHCI completions, incoming ACKs) to whichever
    // process its tick finds running, so a server that sends while its next
    // pieces are on the bus is charged for work that a loop waiting for
    // each piece leaves to the idle task.
    auto least_cpu = [](const char* name, const std::vector<Figures>& side) {
        double least = -1;
        for (const Figures& f : side) {
            bench::note("%s: %.3f s, %.2f s CPU, the guest busy %.2f s", name, f.seconds,
                        f.cpu_seconds, f.busy_seconds);
            if (least < 0 || f.cpu_seconds < least) least = f.cpu_seconds;
        }
        return least;
    };
    const double mib = objects_per_run * static_cast<double>(bench::big_size) / (1024.0 * 1024.0);
    const double ratio = best[1] / best[0];
    bench::print_row({"16 Data-in on a real MIPS kernel (qemu-system-mips 24Kc, usb-mtp, 4 x 64 MiB GetObject)",
                      bench::text("through box server %.1f MiB/s (emulated)", mib / best[0]),
                      bench::text("read-then-send loop in the guest %.1f MiB/s", mib / best[1]),
                      ratio, ">= 0.9", ratio >= 0.9 ? 1 : 0});
    const double per_gib = gib / (objects_per_run * static_cast<double>(bench::big_size));
    const double server_cpu = least_cpu("server", server) * per_gib;
    const double loop_cpu = least_cpu("loop", loop) * per_gib;
    const double cpu_ratio = loop_cpu > 0 ? server_cpu / loop_cpu : -1;
    bench::print_row({"17 Server CPU per GiB on a real MIPS kernel (guest /proc, same transfers)",
                      bench::text("server %.2f s/GiB (emulated)", server_cpu),
                      bench::text("read-then-send loop %.2f s/GiB", loop_cpu), cpu_ratio,
                      "<= 1.1x", cpu_ratio >= 0 && cpu_ratio <= 1.1 ? 1 : 0});
    return 0;
}
