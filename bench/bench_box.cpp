/*
 * Builds what a benchmark measures against: namespaces, the server under vcam-serve, and PTP/IP
 * sessions to it. Namespace and process work is handed to netproc, and the holders' destructors
 * undo it. Starting a box fills network, then serve, then server; shaping the link and running
 * usb_direct read those fields, so they need a box whose start returned true. Sessions connect
 * from whatever namespace the calling thread is in at that moment.
 */
#include "bench_box.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "bench_support.h"

namespace bench {

namespace {

constexpr const char* tc_program = "/usr/sbin/tc";
constexpr const char* netns_prefix = "vxbench-";
constexpr int stop_grace_ms = 3000;
constexpr int handshake_timeout_ms = 15000;
// The server keeps its listener open while it serves a client and closes it
// (and any connection waiting in it) only once that session is wound up: a
// client that comes back at once may be dropped and must try again.
constexpr int session_attempts = 5;
constexpr int session_retry_pause_ms = 200;

// Whole milliseconds of the monotonic clock, so a deadline built on it does not move when the wall
// clock is set.
int64_t ms_now() { return now_ns() / 1000000; }

}  // namespace

int run(const std::string& netns, const std::vector<std::string>& argv, int timeout_ms,
        std::string* output, const std::vector<std::string>& env) {
    return netproc::run_argv_in(netns, argv, timeout_ms, output, env);
}

Netns::~Netns() { netproc::destroy_netns(name); }

// The names reach out only after success, so after a failure its holders still carry what they had
// before.
bool create_network(const std::string& tag, Network* out) {
    netproc::Network made;
    std::string error;
    if (!netproc::create_network(netns_prefix, tag, &made, &error)) {
        note("network set-up failed: %s", error.c_str());
        return false;
    }
    out->box.name = made.box;
    out->client.name = made.client;
    return true;
}

bool create_loopback_only(const std::string& tag, Netns* out) {
    std::string name = netns_prefix + std::to_string(getpid()) + "-" + tag;
    std::string error;
    if (!netproc::create_loopback_only(name, &error)) {
        note("network set-up failed: %s", error.c_str());
        return false;
    }
    out->name = name;
    return true;
}

Process::~Process() { stop(*this); }

bool spawn(const std::string& netns, const std::vector<std::string>& argv,
           const std::string& log_path, const std::vector<std::string>& env, Process* out) {
    out->pid = netproc::spawn_in(netns, argv, log_path, env, true).pid;
    return out->pid > 0;
}

int stop(Process& process) {
    netproc::Process started{process.pid, ""};
    // Cleared before the process is ended: a later stop, such as the destructor's, then passes -1
    // and not a pid the kernel may have given to another process.
    process.pid = -1;
    return netproc::stop(started, stop_grace_ms);
}

std::string scratch_dir() {
    const char* base = getenv("VX_BENCH_DIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/vxbench-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, NUL-terminated copy. If
    // it fails, logs go straight into /tmp.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return mkdtemp(buffer.data()) != nullptr ? buffer.data() : "/tmp";
}

std::vector<std::string> camera_with_big_object() {
    return {"--object", std::to_string(big_size)};
}

bool start_box(const std::string& tag, Box* out) {
    return start_box_with(tag, camera_with_big_object(), out);
}

// Call it once per box, since tc refuses to add a second root qdisc to the same device. A rate of
// 3,000,000 bytes per second becomes "24000000bit".
bool shape_box_link(const Box& box, uint64_t bytes_per_second) {
    // tbf: the rate in bits, a burst of a few ticks' worth, and a queue that
    // holds 100 ms at that rate (no netem on this kernel).
    std::string rate = std::to_string(bytes_per_second * 8) + "bit";
    return run(box.network.box.name,
               {tc_program, "qdisc", "add", "dev", netproc::box_link_name, "root", "tbf", "rate", rate, "burst",
                "64kb", "latency", "100ms"},
               netproc::setup_command_timeout_ms) == 0;
}

bool start_box_with(const std::string& tag, const std::vector<std::string>& camera_options,
                    Box* out) {
    // A failure at a later step leaves the earlier ones in out. Box's members are destroyed in
    // reverse order, so serve is stopped before its namespaces go.
    if (!create_network(tag, &out->network)) return false;
    std::vector<std::string> argv = {vcam_serve_path};
    for (const std::string& option : camera_options) argv.push_back(option);
    argv.push_back("--");
    argv.push_back(server_path);
    std::string log = scratch_dir() + "/" + tag + "-server.log";
    if (!spawn(out->network.box.name, argv, log, {}, &out->serve)) return false;
    // serve holds the pid of vcam-serve; the server is looked up below it by name, because
    // run_direct needs the server's own /proc entry.
    out->server = find_descendant(out->serve.pid, server_exe_name, server_appear_ms);
    if (out->server < 0) note("%s: no server below vcam-serve (log %s)", tag.c_str(), log.c_str());
    return out->server > 0;
}

int run_direct(const Box& box, const std::vector<std::string>& args, int timeout_ms,
               std::string* output) {
    // The server's environment: entries separated by NUL bytes.
    std::ifstream in("/proc/" + std::to_string(box.server) + "/environ", std::ios::binary);
    std::vector<std::string> env;
    std::string entry;
    while (std::getline(in, entry, '\0')) {
        if (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("UMOCKDEV_DIR=", 0) == 0) {
            env.push_back(entry);
        }
    }
    // Both entries are needed to reach the same camera. A server that has gone yields none, which
    // ends here too.
    if (env.size() != 2) {
        note("the server's environment names no umockdev testbed");
        return -1;
    }
    std::vector<std::string> argv = {usb_direct_path};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(box.network.box.name, argv, timeout_ms, output, env);
}

bool open_session(Session* out) {
    using namespace ptpip_client;
    int64_t start = now_ns();
    Handshake h = connect_client(box_address, ptpip_port, admitted_identity(), handshake_timeout_ms,
                                 &out->client);
    if (h != Handshake::ok) {
        note("handshake: %s after %.1f s", handshake_name(h), seconds_since(start));
        return false;
    }
    Operation open;
    open.code = op_open_session;
    // A fresh Session gives OpenSession transaction ID 1 and leaves 2 for the caller's first
    // operation.
    open.transaction_id = out->next_tid++;
    open.params = {1};
    Reply reply;
    Io io = transact(out->client.command.fd, open, handshake_timeout_ms, &reply);
    if (io != Io::ok) note("OpenSession: %s", io_name(io));
    return io == Io::ok;
}

bool open_session_retrying(Session* out) {
    for (int attempt = 0; attempt < session_attempts; ++attempt) {
        if (attempt > 0) usleep(session_retry_pause_ms * 1000);
        *out = Session{};
        if (open_session(out)) return true;
    }
    return false;
}

ptpip_client::Fd connect_when_listening(int timeout_ms) {
    int64_t deadline = ms_now() + timeout_ms;
    // Bounded by the deadline; each attempt by what is left of it.
    while (ms_now() < deadline) {
        int error = 0;
        int left = static_cast<int>(deadline - ms_now());
        ptpip_client::Fd fd =
            ptpip_client::connect_tcp_once(box_address, ptpip_client::ptpip_port, left, &error);
        if (fd.valid()) return fd;
        // Refused means that nothing listens on the port yet, which time can cure. Another error,
        // a time-out included, ends the wait with an empty Fd.
        if (error != ECONNREFUSED) break;
    }
    return {};
}

}  // namespace bench
