#include "bench_box.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "bench_support.h"

namespace bench {

namespace {

constexpr const char* ip_program = "/usr/sbin/ip";
constexpr const char* tc_program = "/usr/sbin/tc";
constexpr int setup_timeout_ms = 10000;
constexpr int stop_grace_ms = 3000;
constexpr int server_appear_ms = 10000;
constexpr int handshake_timeout_ms = 15000;
// The server keeps its listener open while it serves a client and closes it
// (and any connection waiting in it) only once that session is wound up: a
// client that comes back at once may be dropped and must try again.
constexpr int session_attempts = 5;
constexpr int session_retry_pause_ms = 200;

int64_t ms_now() { return now_ns() / 1000000; }

std::string netns_name(const std::string& tag) {
    return "vxbench-" + std::to_string(getpid()) + "-" + tag;
}

// In the child after fork: into the namespace, dies with the benchmark,
// then execs. Never returns.
[[noreturn]] void exec_child(const std::string& netns, const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, int out_fd, int err_fd) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!netns.empty()) {
        int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
        close(ns);
    }
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    dup2(err_fd >= 0 ? err_fd : null_fd, 2);
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// Waits for pid until the deadline, then kills it; the wait status or -1.
int reap_by(pid_t pid, int64_t deadline_ms) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return -1;
        if (ms_now() >= deadline_ms) break;
        usleep(2000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

bool steps_ok(const std::vector<std::vector<std::string>>& steps) {
    for (const auto& step : steps) {
        if (run("", step, setup_timeout_ms) != 0) {
            std::string line;
            for (const auto& a : step) line += a + " ";
            note("network set-up failed: %s", line.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int run(const std::string& netns, const std::vector<std::string>& argv, int timeout_ms,
        std::string* output, const std::vector<std::string>& env) {
    int fds[2] = {-1, -1};
    if (output != nullptr && pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int out = output != nullptr ? dup(fds[1]) : dup(1);
        exec_child(netns, argv, env, out, dup(2));
    }
    int64_t deadline = ms_now() + timeout_ms;
    if (output != nullptr) {
        close(fds[1]);
        char chunk[4096];
        // Until the end of its output or the deadline; bounded in count too.
        for (int i = 0; i < 1000000; ++i) {
            int left = static_cast<int>(deadline - ms_now());
            pollfd p{fds[0], POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) break;
            ssize_t got = read(fds[0], chunk, sizeof chunk);
            if (got <= 0) break;
            output->append(chunk, static_cast<size_t>(got));
        }
        close(fds[0]);
    }
    int status = reap_by(pid, deadline);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Netns::~Netns() {
    if (!name.empty()) run("", {ip_program, "netns", "del", name}, setup_timeout_ms);
}

bool create_network(const std::string& tag, Network* out) {
    std::string box = netns_name(tag + "-box");
    std::string client = netns_name(tag + "-cli");
    if (run("", {ip_program, "netns", "add", box}, setup_timeout_ms) != 0) return false;
    out->box.name = box;
    if (run("", {ip_program, "netns", "add", client}, setup_timeout_ms) != 0) return false;
    out->client.name = client;
    return steps_ok({
        {ip_program, "-n", box, "link", "add", "vxbox", "type", "veth", "peer", "name", "vxcli",
         "netns", client},
        {ip_program, "-n", box, "addr", "add", std::string(box_address) + "/24", "brd",
         box_broadcast, "dev", "vxbox"},
        {ip_program, "-n", client, "addr", "add", std::string(client_address) + "/24", "brd",
         box_broadcast, "dev", "vxcli"},
        {ip_program, "-n", box, "link", "set", "lo", "up"},
        {ip_program, "-n", client, "link", "set", "lo", "up"},
        {ip_program, "-n", box, "link", "set", "vxbox", "up"},
        {ip_program, "-n", client, "link", "set", "vxcli", "up"},
    });
}

bool create_loopback_only(const std::string& tag, Netns* out) {
    std::string name = netns_name(tag);
    if (run("", {ip_program, "netns", "add", name}, setup_timeout_ms) != 0) return false;
    out->name = name;
    return steps_ok({{ip_program, "-n", name, "link", "set", "lo", "up"}});
}

Process::~Process() { stop(*this); }

bool spawn(const std::string& netns, const std::vector<std::string>& argv,
           const std::string& log_path, const std::vector<std::string>& env, Process* out) {
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        exec_child(netns, argv, env, dup(log), dup(log));
    }
    close(log);
    out->pid = pid;
    return pid > 0;
}

int stop(Process& process) {
    if (process.pid <= 0) return -1;
    pid_t pid = process.pid;
    process.pid = -1;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    kill(pid, SIGTERM);
    return reap_by(pid, ms_now() + stop_grace_ms);
}

EnterNetns::EnterNetns(const std::string& netns) {
    previous = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    ok = previous >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
}

EnterNetns::~EnterNetns() {
    if (previous >= 0) {
        if (ok) setns(previous, CLONE_NEWNET);
        close(previous);
    }
}

std::string scratch_dir() {
    const char* base = getenv("VX_BENCH_DIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/vxbench-XXXXXX";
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

bool shape_box_link(const Box& box, uint64_t bytes_per_second) {
    // tbf: the rate in bits, a burst of a few ticks' worth, and a queue that
    // holds 100 ms at that rate (no netem on this kernel).
    std::string rate = std::to_string(bytes_per_second * 8) + "bit";
    return run(box.network.box.name,
               {tc_program, "qdisc", "add", "dev", "vxbox", "root", "tbf", "rate", rate, "burst",
                "64kb", "latency", "100ms"},
               setup_timeout_ms) == 0;
}

bool start_box_with(const std::string& tag, const std::vector<std::string>& camera_options,
                    Box* out) {
    if (!create_network(tag, &out->network)) return false;
    std::vector<std::string> argv = {vcam_serve_path};
    for (const std::string& option : camera_options) argv.push_back(option);
    argv.push_back("--");
    argv.push_back(server_path);
    std::string log = scratch_dir() + "/" + tag + "-server.log";
    if (!spawn(out->network.box.name, argv, log, {}, &out->serve)) return false;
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
        if (error != ECONNREFUSED) break;
    }
    return {};
}

}  // namespace bench
