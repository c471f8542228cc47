/*
 * Runs commands and longer-lived programs as child processes, inside a named network namespace if
 * asked, and builds and deletes such namespaces with the ip program. Short commands go through
 * run_argv_in, which forks, collects output over a pipe and reaps the child within a time limit;
 * namespace set-up and removal are built on it. Programs that outlive the call come from spawn_in,
 * whose Process keeps the pid until running or stop reaps it. Both kinds of child finish in
 * exec_child. A network's namespace names carry their maker's pid, which lets a later
 * create_network find and delete those of dead processes.
 */
#include "netproc.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace netproc {

namespace {

constexpr const char* ip_program = "/usr/sbin/ip";
// The polling loops below also divide by this to bound their number of rounds, so it must stay
// above zero.
constexpr int poll_step_ms = 20;

// Monotonic, so a change of the wall clock neither stretches nor cuts a deadline.
int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// Namespace "a" with {"ls"} becomes ip netns exec a ls; an empty name leaves argv as it is.
std::vector<std::string> in_netns(const std::string& netns, const std::vector<std::string>& argv) {
    if (netns.empty()) return argv;
    std::vector<std::string> full = {ip_program, "netns", "exec", netns};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

// In the child after fork: dies with the test process, then execs.
[[noreturn]] void exec_child(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, int out_fd) {
    // The setting survives the exec of an ordinary program. It is tied to the thread that forked:
    // a child started from a short-lived thread is killed when that thread ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (out_fd >= 0) {
        dup2(out_fd, 1);
        dup2(out_fd, 2);
        // When out_fd is itself 1 or 2, closing it would shut the stream just set up.
        if (out_fd > 2) close(out_fd);
    }
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        if (null_fd > 2) close(null_fd);
    }
    // putenv keeps the pointer it is given, so each entry needs a copy of its own; exec then
    // replaces the whole memory.
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when exec fails. _exit skips exit handlers and the flush of stdio buffers
    // copied from the parent, which would print their text twice.
    _exit(127);
}

// Waits up to timeout_ms for the child to end; kills it by pid after that.
int reap(pid_t pid, int timeout_ms) {
    int status = 0;
    int64_t deadline = now_ms() + timeout_ms;
    // Looks before it checks the time, so a timeout of 0 still collects a child that has already
    // ended. For 100 ms the count allows at most 7 looks.
    for (int i = 0; i <= timeout_ms / poll_step_ms + 1; ++i) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return -1;
        if (now_ms() >= deadline) break;
        pause_ms(poll_step_ms);
    }
    kill(pid, SIGKILL);
    // SIGKILL cannot be ignored, so this wait has no bound of its own; it keeps the child from
    // staying a zombie.
    waitpid(pid, &status, 0);
    return -1;
}

bool netns_exists(const std::string& name) { return access(("/run/netns/" + name).c_str(), F_OK) == 0; }

// Each step with a bound on its time; false (the failed step and its output
// in *error) at the first that fails.
bool run_steps(const std::vector<std::vector<std::string>>& steps, std::string* error) {
    for (const auto& step : steps) {
        std::string output;
        // A step that timed out or died by a signal gives -1 and so counts as failed too.
        if (run_argv_in("", step, setup_command_timeout_ms, &output) != 0) {
            std::string line;
            for (const auto& a : step) line += a + " ";
            if (error != nullptr) *error = line + ": " + output;
            return false;
        }
    }
    return true;
}

// prefix, this process's pid, "-", tag: a name no other process makes.
std::string netns_base(const std::string& prefix, const std::string& tag) {
    // The pid must follow the prefix directly: sweep_stale_namespaces parses it from there.
    // Networks alive at once in one process need different tags, since nothing else tells their
    // names apart.
    return prefix + std::to_string(getpid()) + "-" + tag;
}

}  // namespace

void sweep_stale_namespaces(const std::string& prefix) {
    std::vector<std::string> names;
    directory_names("/run/netns", &names, 10000);
    std::vector<std::string> stale;
    for (const std::string& name : names) {
        if (name.rfind(prefix.c_str(), 0) != 0) continue;
        long pid = strtol(name.c_str() + prefix.size(), nullptr, 10);
        // Signal 0 only asks whether the pid exists. With prefix "vt", "vt412-a-box" gives 412; a
        // name without digits there gives 0 and is kept. Only ESRCH means gone: EPERM is a live
        // process of another user.
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            stale.push_back(name);
        }
    }
    for (const std::string& name : stale) run_argv_in("", {ip_program, "netns", "del", name}, 5000);
}

void pause_ms(int ms) {
    // 1500 ms becomes 1 s and 500000000 ns; the nanosecond part has to stay below one second.
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the time left back into t, so after a signal only the rest is slept.
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

pid_t pid_in_log(const std::string& log_path, const std::string& marker, int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    for (int i = 0; i <= timeout_ms / poll_step_ms + 1; ++i) {
        std::string log = read_file(log_path);
        // The search starts at the top, so in a log that was appended to, the earliest match
        // decides. A marker with no number after it yet is polled again.
        size_t at = log.find(marker);
        if (at != std::string::npos) {
            long pid = strtol(log.c_str() + at + marker.size(), nullptr, 10);
            if (pid > 0) return static_cast<pid_t>(pid);
        }
        if (now_ms() >= deadline) break;
        pause_ms(poll_step_ms);
    }
    return -1;
}

// Returns 127 when the program could not be executed, and -1 when the pipe or fork failed, time
// ran out or a signal ended the child.
int run_argv_in(const std::string& netns, const std::vector<std::string>& argv, int timeout_ms,
                std::string* output, const std::vector<std::string>& env) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> full = in_netns(netns, argv);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        close(fds[0]);
        int out = dup(fds[1]);  // without O_CLOEXEC
        exec_child(full, env, out);
    }
    // While the parent held this write end, read would never report end of output.
    close(fds[1]);
    std::string collected;
    int64_t deadline = now_ms() + timeout_ms;
    char chunk[4096];
    // Until end of output or the deadline; bounded in count as well.
    for (int i = 0; i < 1000000; ++i) {
        int left = static_cast<int>(deadline - now_ms());
        if (left <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        int ready = poll(&p, 1, left);
        // The time left is worked out anew each round, so signals do not extend the limit.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t got = read(fds[0], chunk, sizeof chunk);
        // End of output comes once every holder of the write end has closed it. A background
        // process left by the command can delay that to the deadline, yet reap still finds the
        // command's own status.
        if (got <= 0) break;
        collected.append(chunk, static_cast<size_t>(got));
    }
    // Closed before the wait, so a child still writing gets SIGPIPE instead of blocking on a full
    // pipe.
    close(fds[0]);
    int left = static_cast<int>(deadline - now_ms());
    int status = reap(pid, left > 0 ? left : 0);
    // Also set after a time-out, with what had arrived by then.
    if (output != nullptr) *output = collected;
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int run_in(const std::string& netns, const std::string& command, int timeout_ms,
           std::string* output) {
    return run_argv_in(netns, {"/bin/sh", "-c", command}, timeout_ms, output);
}

bool create_network(const std::string& prefix, const std::string& tag, Network* out,
                    std::string* error) {
    sweep_stale_namespaces(prefix);
    const std::string base = netns_base(prefix, tag);
    // The names are filled in before any step runs, because destroy_network needs them to clean up
    // after a partial failure.
    out->box = base + "-box";
    out->client = base + "-cli";
    out->box_link = box_link_name;
    out->client_link = client_link_name;
    // Both namespaces come first because the link is made inside box with its peer placed straight
    // into client. Neither end appears in the caller's namespace, so the fixed link names do not
    // collide between networks.
    const std::vector<std::vector<std::string>> steps = {
        {ip_program, "netns", "add", out->box},
        {ip_program, "netns", "add", out->client},
        {ip_program, "-n", out->box, "link", "add", out->box_link, "type", "veth", "peer", "name",
         out->client_link, "netns", out->client},
        {ip_program, "-n", out->box, "addr", "add", std::string(box_address) + "/24", "brd",
         box_broadcast, "dev", out->box_link},
        {ip_program, "-n", out->client, "addr", "add", std::string(client_address) + "/24", "brd",
         box_broadcast, "dev", out->client_link},
        {ip_program, "-n", out->box, "link", "set", "lo", "up"},
        {ip_program, "-n", out->client, "link", "set", "lo", "up"},
        {ip_program, "-n", out->box, "link", "set", out->box_link, "up"},
        {ip_program, "-n", out->client, "link", "set", out->client_link, "up"},
    };
    if (!run_steps(steps, error)) {
        destroy_network(*out);
        return false;
    }
    // The veth link may take a moment to carry traffic; nothing here depends
    // on it beyond what the clients' bounded retries absorb.
    return true;
}

// The name is used as given, so the sweep can recognise it later only if the caller put a prefix
// and pid in front.
bool create_loopback_only(const std::string& name, std::string* error) {
    if (!run_steps({{ip_program, "netns", "add", name},
                    {ip_program, "-n", name, "link", "set", "lo", "up"}},
                   error)) {
        destroy_netns(name);
        return false;
    }
    return true;
}

void destroy_netns(const std::string& name) {
    // An empty or missing name is skipped, which lets clean-up run after a half-finished set-up or
    // twice.
    if (!name.empty() && netns_exists(name)) {
        run_argv_in("", {ip_program, "netns", "del", name}, setup_command_timeout_ms);
    }
}

void destroy_network(const Network& network) {
    destroy_netns(network.box);
    destroy_netns(network.client);
}

Process spawn_in(const std::string& netns, const std::vector<std::string>& argv,
                 const std::string& log_path, const std::vector<std::string>& env,
                 bool append) {
    Process process;
    process.log = log_path;
    int out = open(log_path.c_str(),
                   O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC) | O_CLOEXEC, 0644);
    if (out < 0) return process;
    std::vector<std::string> full = in_netns(netns, argv);
    pid_t pid = fork();
    if (pid == 0) {
        int child_out = dup(out);
        exec_child(full, env, child_out);
    }
    close(out);
    // A failed fork stores -1 here, the same pid as when the log cannot be opened; a failed exec
    // shows only later, as exit status 127.
    process.pid = pid;
    return process;
}

bool running(Process& process) {
    if (process.pid <= 0) return false;
    int status = 0;
    pid_t r = waitpid(process.pid, &status, WNOHANG);
    if (r == 0) return true;
    // Once reaped, the number may be given to another process, so it is forgotten here; a later
    // stop then returns -1 and signals nobody.
    process.pid = -1;
    return false;
}

int stop(Process& process, int grace_ms) {
    if (process.pid <= 0) return -1;
    pid_t pid = process.pid;
    process.pid = -1;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    kill(pid, SIGTERM);
    int64_t deadline = now_ms() + grace_ms;
    // With grace_ms 0 the loop is skipped and SIGKILL follows SIGTERM at once.
    for (int i = 0; i <= grace_ms / poll_step_ms + 1 && now_ms() < deadline; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        pause_ms(poll_step_ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    // Reads to end of file without asking for the size, which suits /proc files that report 0. A
    // missing file gives "", like an empty one.
    s << in.rdbuf();
    return s.str();
}

bool directory_names(const std::string& path, std::vector<std::string>* names, size_t limit) {
    names->clear();
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return false;
    while (names->size() < limit) {
        dirent* entry = readdir(dir);
        if (entry == nullptr)
            break;
        if (entry->d_name[0] != '.')
            names->push_back(entry->d_name);
    }
    closedir(dir);
    return true;
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::string s = read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

bool write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

bool write_file(const std::string& path, const std::vector<uint8_t>& content) {
    return write_file(path, std::string(content.begin(), content.end()));
}

std::string make_temp_dir(const std::string& tag) {
    std::string pattern = "/tmp/vxsys-" + tag + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp overwrites the six X in place, so it needs a writable, terminated buffer.
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) return "";
    return buffer.data();
}

void remove_tree(const std::string& path) {
    // Must match the pattern in make_temp_dir; the "" it returns on failure is ignored here too.
    if (path.rfind("/tmp/vxsys-", 0) != 0) return;  // never anything else
    run_argv_in("", {"rm", "-rf", "--", path}, setup_command_timeout_ms);
}

EnterNetns::EnterNetns(const std::string& netns) {
    // Namespaces belong to a thread, hence thread-self; the guard must be destroyed on the thread
    // that made it.
    previous = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    // Enters only when the way back is already open, so the destructor can restore it.
    ok = previous >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
}

EnterNetns::~EnterNetns() {
    if (previous >= 0) {
        if (ok) setns(previous, CLONE_NEWNET);
        close(previous);
    }
}

}  // namespace netproc
