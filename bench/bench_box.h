// The benchmarks' box: network namespaces they create themselves (a box side
// 198.51.100.1/24 and a client side 198.51.100.2/24 over a veth pair, or a
// namespace with loopback only), processes started inside them and stopped
// by pid, and the shipped server under vcam-serve (the real libusb meeting
// the virtual camera through umockdev).
//
// Namespace names carry the benchmark's pid ("vxbench-<pid>-<tag>"); the
// holders remove them when they end, and those of benchmark processes that
// died are swept at the next network's set-up (and by scripts/bench.sh).
// The namespaces and processes themselves are netproc's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "netproc.h"
#include "ptpip_client/ptpip_client.h"

namespace bench {

// The addresses inside the namespaces (netproc's network).
using netproc::box_address;
using netproc::box_broadcast;
using netproc::client_address;

// What /proc says about a process (netproc's proc_figures.h).
using netproc::cpu_ticks;
using netproc::find_descendant;
using netproc::open_fds;
using netproc::status_field;
using netproc::ticks_per_second;

// Built into the benchmarks by CMake.
constexpr const char* server_path = VX_SERVER_PATH;
constexpr const char* vcam_serve_path = VX_VCAM_SERVE_PATH;
constexpr const char* usb_direct_path = VX_USB_DIRECT_PATH;
constexpr const char* server_exe_name = "vornaktetherix-server";

// argv run to its end without a shell, inside netns ("" for the current
// one), with these extra environment entries, bounded by timeout_ms (then
// killed). Its exit status, or -1. Its standard output goes to *output when
// given, else with its standard error to ours.
int run(const std::string& netns, const std::vector<std::string>& argv, int timeout_ms,
        std::string* output = nullptr, const std::vector<std::string>& env = {});

// One namespace, removed when the holder ends.
struct Netns {
    std::string name;
    Netns() = default;
    Netns(Netns&& other) noexcept : name(std::move(other.name)) { other.name.clear(); }
    Netns& operator=(Netns&&) = delete;
    Netns(const Netns&) = delete;
    ~Netns();
};

struct Network {
    Netns box;
    Netns client;
};
// Both namespaces and the veth link between them, up; false when a step fails
// (whatever was made is removed again by the holders).
bool create_network(const std::string& tag, Network* out);
// A namespace with loopback only: the box without any address.
bool create_loopback_only(const std::string& tag, Netns* out);

// A process started by a benchmark; stopped (SIGTERM, then SIGKILL after a
// grace period) and reaped when the holder ends.
struct Process {
    pid_t pid = -1;
    Process() = default;
    Process(Process&& other) noexcept : pid(other.pid) { other.pid = -1; }
    Process& operator=(Process&&) = delete;
    Process(const Process&) = delete;
    ~Process();
};
// argv inside netns ("" for the current one), with standard output and error
// appended to log_path and these extra environment entries.
bool spawn(const std::string& netns, const std::vector<std::string>& argv,
           const std::string& log_path, const std::vector<std::string>& env, Process* out);
// Ends the process now (see Process); its wait status, or -1.
int stop(Process& process);

// The calling thread works in netns until the guard ends: sockets made
// meanwhile stay in it for good.
using netproc::EnterNetns;

// A fresh scratch directory for logs ($VX_BENCH_DIR when set, else under /tmp).
std::string scratch_dir();

// The virtual camera's options for vcam-serve: the PTP camera model with one
// more object of big_size bytes.
std::vector<std::string> camera_with_big_object();

// The shipped server under vcam-serve in the box namespace of a fresh
// network. server is the server process itself (below vcam-serve).
struct Box {
    Network network;
    Process serve;
    pid_t server = -1;
};
bool start_box(const std::string& tag, Box* out);
// The same with these camera options for vcam-serve instead of
// camera_with_big_object().
bool start_box_with(const std::string& tag, const std::vector<std::string>& camera_options,
                    Box* out);

// The box's side of the link shaped like a router's WiFi: the tbf qdisc on
// its veth end at this rate (bytes per second), so everything the box sends
// goes out at most that fast. false when tc failed.
bool shape_box_link(const Box& box, uint64_t bytes_per_second);

// usb_direct with these arguments, inside the box namespace and under the
// box's own vcam-serve: it gets the server's LD_PRELOAD and UMOCKDEV_DIR, so
// it reads the very camera the server reads. Run it only while no client
// session holds the camera. Its exit status (or -1), its output in *output.
int run_direct(const Box& box, const std::vector<std::string>& args, int timeout_ms,
               std::string* output);

// A client in the client namespace (the calling thread's, see EnterNetns):
// both connections, both handshakes and OpenSession(1). next_tid is the
// next transaction ID to use.
struct Session {
    ptpip_client::Client client;
    uint32_t next_tid = 1;
};
bool open_session(Session* out);
// The same, tried a few times with a pause between: a connection that lands
// in the queue of a listener the server is about to close (after a session,
// or when its 3 s accept time-out rebuilds it) is dropped.
bool open_session_retrying(Session* out);

// A TCP connection to the box's PTP/IP port once its listener accepts,
// within timeout_ms: a connect that is refused is retried at once.
ptpip_client::Fd connect_when_listening(int timeout_ms);

}  // namespace bench
