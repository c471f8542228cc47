// Network namespaces and processes for the tests and benchmarks that run the
// shipped server: a private two-namespace network, processes started (and
// stopped, by pid) inside it, and commands run with a bound on their time.
//
// Network: a veth pair between a "box" namespace (198.51.100.1/24, broadcast
// 198.51.100.255) and a "client" namespace (198.51.100.2/24). Namespace names
// start with the caller's prefix and pid, so parallel processes never meet;
// those of processes that died are swept at the next set-up.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "proc_figures.h"

namespace netproc {

constexpr const char* box_address = "198.51.100.1";
constexpr const char* box_broadcast = "198.51.100.255";
constexpr const char* client_address = "198.51.100.2";
// Used when a test moves the box to another network.
constexpr const char* other_box_address = "203.0.113.1";
constexpr const char* other_box_broadcast = "203.0.113.255";
constexpr const char* other_client_address = "203.0.113.2";

struct Network {
    std::string box;     // namespace names
    std::string client;
    std::string box_link;  // the veth end inside each namespace
    std::string client_link;
};

// The bound on each set-up command (ip, tc, rm).
constexpr int setup_command_timeout_ms = 10000;

// The veth ends inside the box and client namespaces.
constexpr const char* box_link_name = "vxbox";
constexpr const char* client_link_name = "vxcli";

// Builds <prefix><pid>-<tag>-box and -cli and the link, after removing the
// namespaces <prefix><pid>-... of processes that no longer run. false (with
// what failed in *error) when any step fails; whatever was made is removed
// again.
bool create_network(const std::string& prefix, const std::string& tag, Network* out,
                    std::string* error);
// A namespace with loopback only (up), as create_network fails and cleans up.
bool create_loopback_only(const std::string& name, std::string* error);
// Removes both namespaces (and so the link). Processes inside must be stopped
// first, or the namespaces live on with them.
void destroy_network(const Network& network);
void destroy_netns(const std::string& name);
// Removes the namespaces named prefix<pid>-... whose process no longer runs.
void sweep_stale_namespaces(const std::string& prefix);

// A shell command line inside a namespace ("" for the current one), bounded
// by timeout_ms; returns its exit status (-1 when it could not run or was
// killed at the time-out). Output goes to *output when given.
int run_in(const std::string& netns, const std::string& command, int timeout_ms,
           std::string* output = nullptr);
// argv without a shell, inside a namespace ("" for the current one).
int run_argv_in(const std::string& netns, const std::vector<std::string>& argv, int timeout_ms,
                std::string* output = nullptr, const std::vector<std::string>& env = {});

struct Process {
    pid_t pid = -1;
    std::string log;  // path of its stdout and stderr
};
// Starts argv inside the namespace (through `ip netns exec`, which execs in
// place: pid is the program's own). Output goes to log_path, after what it
// holds when append is set.
Process spawn_in(const std::string& netns, const std::vector<std::string>& argv,
                 const std::string& log_path, const std::vector<std::string>& env = {},
                 bool append = false);
// Whether the process is still running (not reaped).
bool running(Process& process);
// SIGTERM, up to grace_ms for it to end, then SIGKILL; always reaped. Returns
// the wait status, or -1 when it had already been reaped.
int stop(Process& process, int grace_ms = 3000);
std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& content);
bool write_file(const std::string& path, const std::vector<uint8_t>& content);
std::vector<uint8_t> read_bytes(const std::string& path);
// The entry names of a directory, those starting with '.' left out, in the
// order readdir gives; at most limit (a directory of /proc may change while
// it is read: the bound keeps the loop finite). false when it cannot be opened.
bool directory_names(const std::string& path, std::vector<std::string>* names,
                     size_t limit = 100000);

// A fresh directory under /tmp, removed (with its contents) by remove_tree.
std::string make_temp_dir(const std::string& tag);
void remove_tree(const std::string& path);

// Makes the calling thread's network namespace the given one until the
// guard ends; sockets made meanwhile stay in it for their whole life.
struct EnterNetns {
    int previous = -1;
    bool ok = false;
    explicit EnterNetns(const std::string& netns);
    ~EnterNetns();
    EnterNetns(const EnterNetns&) = delete;
    EnterNetns& operator=(const EnterNetns&) = delete;
};

// Sleeps for ms milliseconds.
void pause_ms(int ms);

// The number that follows marker in the file at log_path, once it appears
// there (polled up to timeout_ms); -1 when it does not. For a pid that a
// wrapper reports, e.g. vcam-serve's "runs as pid ".
pid_t pid_in_log(const std::string& log_path, const std::string& marker, int timeout_ms);

}  // namespace netproc
