// Data-in through the box's own binary: a 64 MiB GetObject through
// build-mips/vornaktetherix-server under qemu-mips, its built-in libusb
// reaching the virtual camera through the kernel (vcam-fuse), to a client in
// another namespace. Baseline: the same camera (the same vcam-fuse) read
// directly by usb_direct built for the box, also under qemu-mips, inside
// vcam-fuse's mount namespace, between two client sessions: qemu's cost is
// in both, and the ratio is what the relay and the network add. Emulation
// makes the server's own work (copies, socket writes) dearer than on a box,
// so no goal is set on it: the figure is reported.
#include <unistd.h>

#include <algorithm>

#include "bench_box.h"
#include "bench_support.h"

namespace {

constexpr int runs = 4;
constexpr int box_reply_timeout_ms = bench::transfer_timeout_ms * bench::emulated_wait_factor;
constexpr int box_direct_timeout_ms = bench::direct_timeout_ms * bench::emulated_wait_factor;
constexpr int box_appear_ms = bench::server_appear_ms * bench::emulated_wait_factor;
constexpr int direct_attempts = 20;
constexpr int direct_retry_pause_ms = 250;
// The process that runs the box binary (qemu-user keeps its own name).
constexpr const char* emulator_name = "qemu-mips";

// The box binary under qemu-mips under vcam-fuse, in the box namespace.
bool start_box_binary(const std::string& tag, bench::Box* out) {
    if (!bench::create_network(tag, &out->network)) return false;
    std::vector<std::string> argv = {VX_VCAM_FUSE_PATH};
    for (const std::string& option : bench::camera_with_big_object()) argv.push_back(option);
    argv.insert(argv.end(), {"--", VX_QEMU_MIPS, "-cpu", VX_QEMU_CPU, VX_BOX_SERVER_PATH});
    std::string log = bench::scratch_dir() + "/" + tag + "-server.log";
    if (!bench::spawn(out->network.box.name, argv, log, {}, &out->serve)) return false;
    out->server = bench::find_descendant(out->serve.pid, emulator_name, box_appear_ms);
    if (out->server < 0) {
        bench::note("%s: no server below vcam-fuse (log %s)", tag.c_str(), log.c_str());
    }
    return out->server > 0;
}

double through_server(bench::Session& session, uint32_t handle) {
    bench::Download d = bench::get_object(session.client.command.fd, &session.next_tid, handle,
                                          box_reply_timeout_ms);
    return d.whole(bench::big_size) ? d.seconds : -1;
}

// One GetObject through a session of its own: seconds, or -1.
double through_server() {
    bench::Session session;
    if (!bench::open_session_retrying(&session)) return -1;
    uint32_t handle = bench::find_object_of_size(session.client.command.fd, &session.next_tid,
                                                 bench::big_size, box_reply_timeout_ms);
    if (handle == 0) {
        bench::note("the camera has no object of %zu bytes", bench::big_size);
        return -1;
    }
    return through_server(session, handle);
}

// One GetObject by the box's usb_direct on the same camera: seconds, or -1.
// The emulated server gives the camera back a moment after the client has
// gone: a claim refused meanwhile is tried again.
double direct(const bench::Box& box) {
    std::string output;
    const std::vector<std::string> argv = {VX_NSENTER, "-t", std::to_string(box.server), "-m", "--",
                                           VX_QEMU_MIPS, "-cpu", VX_QEMU_CPU, VX_BOX_USB_DIRECT_PATH, "get-object", "1"};
    int status = -1;
    for (int attempt = 0; attempt < direct_attempts && status != 0; ++attempt) {
        if (attempt > 0) usleep(direct_retry_pause_ms * 1000);
        output.clear();
        status = bench::run("", argv, box_direct_timeout_ms, &output);
    }
    if (status != 0) {
        bench::note("usb_direct under qemu-mips: exit %d", status);
        return -1;
    }
    return bench::figure_in(output, "seconds");
}

}  // namespace

int main() {
    bench::Box box;
    if (!start_box_binary("boxget", &box)) return 1;
    bench::EnterNetns client(box.network.client.name);
    if (!client.ok) return 1;

    std::vector<double> best;
    if (!bench::best_interleaved(
            runs,
            {{"GetObject through the server", [](int) { return through_server(); }},
             {"direct GetObject", [&](int) { return direct(box); }}},
            &best)) {
        return 1;
    }
    // best[0] through the box server, best[1] the direct read.
    double mib = static_cast<double>(bench::big_size) / (1024.0 * 1024.0);
    bench::print_row({"11 Data-in, box binary under qemu-mips (64 MiB GetObject, FUSE camera)",
                      bench::text("through box server %.1f MiB/s", mib / best[0]),
                      bench::text("box libusb client direct %.1f MiB/s", mib / best[1]),
                      best[1] / best[0], "- (emulated: no box figure)", -1});
    return 0;
}
