/*
 * Gives the system tests one set of calls for starting the server, looking into its processes and
 * sockets, and changing its network, whichever rig the build's macros select. With a virtual
 * machine the calls go to the guest through its control channel or its network tool; otherwise
 * they work on the host, entering the box's network namespace where the network matters. Network
 * changes asked for while no guest runs are kept in a file for its next boot, so they may come
 * before the server is started. A held port has an owner object that gives it up when destroyed.
 */
#include "rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "netproc.h"
#ifdef VX_VM_BOX_PATH
#include "vm_rig.h"
#endif

namespace systest {

// The virtual machine wins when both paths are defined. The emulated server gets its own path as
// the last argument, after the emulator and the CPU choice, so a caller can append the server's
// arguments to any of the three.
std::vector<std::string> server_argv() {
#if defined(VX_VM_BOX_PATH)
    return {VX_VM_BOX_PATH};
#elif defined(VX_BOX_SERVER_PATH)
    return {VX_QEMU_MIPS, "-cpu", VX_QEMU_CPU, VX_BOX_SERVER_PATH};
#else
    return {VX_SERVER_PATH};
#endif
}

std::string camera_program() {
#ifdef VX_CAMERA_PROGRAM
    return VX_CAMERA_PROGRAM;
#else
    return "";
#endif
}

int server_start_bound_ms() {
#ifdef VX_VM_BOX_PATH
    return 120000;  // vmrig::Config's boot bound
#else
    return 15000;
#endif
}

bool box_rig() {
#ifdef VX_BOX_SERVER_PATH
    return true;
#else
    return false;
#endif
}

bool vm_rig() {
#ifdef VX_VM_BOX_PATH
    return true;
#else
    return false;
#endif
}

#ifdef VX_VM_BOX_PATH
namespace {

// Listening sockets of /proc/net/tcp ("sl local rem st ..."): the local
// address is printed as the 32-bit word in the CPU's order, which on the
// big-endian guest is the address's own order; the port in hex.
std::string listeners_of(const std::string& table) {
    constexpr const char* listen_state = "0A";
    std::istringstream lines(table);
    std::string line, out;
    for (int i = 0; i < 10000 && std::getline(lines, line); ++i) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        // The table's heading line needs no special case: its fourth word is "st", which is not
        // the listen state, so it is dropped here with the connected sockets.
        if (!(fields >> slot >> local >> remote >> state) || state != listen_state) continue;
        const size_t colon = local.find(':');
        // An IPv4 address is eight hex digits, so the colon must be at index 8 for the two substr
        // calls below to cut address and port correctly.
        if (colon != 8) continue;
        const unsigned long address = strtoul(local.substr(0, 8).c_str(), nullptr, 16);
        const unsigned long port = strtoul(local.substr(9).c_str(), nullptr, 16);
        // The rig's own control listener is left out, so that the result can be compared with
        // exactly what the server should hold.
        if (port == vmrig::control_port) continue;
        char text[32];
        snprintf(text, sizeof text, "%lu.%lu.%lu.%lu:%lu\n", (address >> 24) & 0xff,
                 (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff, port);
        out += text;
    }
    return out;
}

}  // namespace
#endif

#ifdef VX_VM_BOX_PATH
namespace {

// One command to the guest's init (tests/vm/init.c), through the control
// channel reached from the box namespace (its control tap, vm_rig.h).
bool guest_control(const std::string& box_netns, const std::string& command,
                   vmrig::Reply* reply) {
    const vmrig::GuestView guest(box_netns);
    std::string error;
    constexpr int control_wait_ms = 15000;
    return vmrig::control(guest.vm, command, control_wait_ms, reply, &error);
}

}  // namespace
#endif

// In the guest the server has a pid of its own, unrelated to the process started on the host, so
// it is asked for; a failed request or a reply that is not a positive number gives -1. On the host
// the started pid is already the answer.
long box_server_pid(const std::string& box_netns, long started) {
#ifdef VX_VM_BOX_PATH
    (void)started;
    vmrig::Reply reply;
    if (!guest_control(box_netns, "pid", &reply)) return -1;
    const long pid = strtol(reply.head.c_str(), nullptr, 10);
    return pid > 0 ? pid : -1;
#else
    (void)box_netns;
    return started;
#endif
}

// In the guest a failed read gives an empty string, the same as an empty file, so a caller that
// must tell them apart needs another check.
std::string box_file(const std::string& box_netns, const std::string& path) {
#ifdef VX_VM_BOX_PATH
    vmrig::Reply reply;
    return guest_control(box_netns, "cat " + path, &reply) ? reply.payload : std::string();
#else
    (void)box_netns;
    return netproc::read_file(path);
#endif
}

std::string box_proc_file(const std::string& box_netns, long pid, const std::string& leaf) {
    return box_file(box_netns, "/proc/" + std::to_string(pid) + "/" + leaf);
}

bool box_proc_names(const std::string& box_netns, long pid, const std::string& leaf,
                    std::vector<std::string>* names) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + leaf;
    names->clear();
#ifdef VX_VM_BOX_PATH
    vmrig::Reply reply;
    if (!guest_control(box_netns, "ls " + path, &reply)) return false;
    std::istringstream lines(reply.payload);
    std::string name;
    for (int i = 0; i < 100000 && std::getline(lines, name); ++i) {
        if (!name.empty()) names->push_back(name);
    }
    return true;
#else
    (void)box_netns;
    return netproc::directory_names(path, names);
#endif
}

// One "address:port" line for each listener, in the same form on both rigs. Failure also reads as
// empty, so a caller waiting for the server has to ask again rather than trust the first empty
// answer.
std::string box_tcp_listeners(const std::string& box_netns) {
#ifdef VX_VM_BOX_PATH
    vmrig::Reply reply;
    return guest_control(box_netns, "cat /proc/net/tcp", &reply) ? listeners_of(reply.payload)
                                                                 : std::string();
#else
    std::string output;
    netproc::run_in(box_netns, "ss -Htln | awk '{print $4}'", 5000, &output);
    return output;
#endif
}

#ifdef VX_VM_BOX_PATH
namespace {

using GuestArgv = std::vector<std::string>;

// The guest tool's runs for command ("ip ... && ip ..."), the box's link
// named as the guest names it; false for anything else.
bool guest_net_runs(const std::string& command, std::vector<GuestArgv>* runs) {
    constexpr const char* guest_box_link = "eth0";  // tests/vm/init.c
    std::istringstream words(command);
    std::string word;
    GuestArgv argv;
    for (int i = 0; i < 1000 && words >> word; ++i) {
        if (word == "&&") {
            if (argv.empty()) return false;
            runs->push_back(std::move(argv));
            // A moved-from vector has no promised content, and the next word relies on argv being
            // empty to know that it starts a run.
            argv.clear();
            continue;
        }
        if (argv.empty() && word != "ip") return false;
        if (argv.empty()) argv.push_back(vmrig::net_program_guest_path);
        argv.push_back(word == netproc::box_link_name ? guest_box_link : word);
    }
    if (argv.empty()) return false;
    runs->push_back(std::move(argv));
    return true;
}

// Runs the guest tool in the guest of box_netns, or leaves the runs for its
// next boot (a line each, words separated by spaces) when none runs.
int run_in_guest(const std::string& box_netns, const std::vector<GuestArgv>& runs,
                 std::string* output, bool* at_boot) {
    if (at_boot != nullptr) *at_boot = false;
    if (!vmrig::guest_in(box_netns)) {
        // What is already kept is read first and written back in front, so that several calls
        // before the boot add up in their order.
        std::string kept = netproc::read_file(vmrig::boot_commands_path(box_netns));
        for (const GuestArgv& argv : runs) {
            for (size_t k = 0; k < argv.size(); ++k) kept += (k ? " " : "") + argv[k];
            kept += "\n";
        }
        if (!netproc::write_file(vmrig::boot_commands_path(box_netns), kept)) return -1;
        if (at_boot != nullptr) *at_boot = true;
        return 0;
    }
    const vmrig::GuestView guest(box_netns);
    for (const GuestArgv& argv : runs) {
        vmrig::RunResult run;
        std::string error;
        constexpr int guest_command_s = 10;
        if (!vmrig::run_guest(guest.vm, argv, guest_command_s, &run, &error)) {
            *output += error;
            return -1;
        }
        *output += run.output;
        // Stops at the first failure, as "&&" would in a shell; the runs before it stay in effect.
        if (run.status != 0) return run.status;
    }
    return 0;
}

}  // namespace
#endif

int box_network_command(const std::string& box_netns, const std::string& command,
                        std::string* output, bool* at_boot) {
    output->clear();
#ifdef VX_VM_BOX_PATH
    std::vector<GuestArgv> runs;
    if (!guest_net_runs(command, &runs)) {
        *output = "not a command the guest's tool knows: " + command;
        return -1;
    }
    return run_in_guest(box_netns, runs, output, at_boot);
#else
    if (at_boot != nullptr) *at_boot = false;
    constexpr int command_timeout_ms = 10000;
    return netproc::run_in(box_netns, command, command_timeout_ms, output);
#endif
}

// The source is left with no descriptor and no namespace, so its destructor releases nothing and
// the port has one owner.
BoxListener::BoxListener(BoxListener&& other) noexcept
    : fd(std::exchange(other.fd, -1)), guest_netns(std::exchange(other.guest_netns, "")) {}

BoxListener& BoxListener::operator=(BoxListener&& other) noexcept {
    if (this != &other) {
        // What this object held is released before the new hold is taken over. The self-check
        // matters, since reset would otherwise drop the very hold being moved.
        reset();
        fd = std::exchange(other.fd, -1);
        guest_netns = std::exchange(other.guest_netns, "");
    }
    return *this;
}

BoxListener::~BoxListener() { reset(); }

// Can be called repeatedly: both members end up in their empty state, so a later call or the
// destructor finds nothing to do.
void BoxListener::reset() {
    if (fd >= 0) close(fd);
    fd = -1;
#ifdef VX_VM_BOX_PATH
    if (!guest_netns.empty()) {
        std::string output;
        if (vmrig::guest_in(guest_netns)) {
            run_in_guest(guest_netns, {{vmrig::net_program_guest_path, "release"}}, &output,
                         nullptr);
        } else {
            unlink(vmrig::boot_commands_path(guest_netns).c_str());  // never booted: nothing held
        }
    }
#endif
    guest_netns.clear();
}

bool hold_box_listener(const std::string& box_netns, const char* address, uint16_t port,
                       BoxListener* out, bool* at_boot) {
    // An earlier hold is given up first, and out is filled only on success, so after a failure it
    // holds nothing.
    out->reset();
#ifdef VX_VM_BOX_PATH
    std::string output;
    const GuestArgv hold = {vmrig::net_program_guest_path, "hold", address, std::to_string(port)};
    if (run_in_guest(box_netns, {hold}, &output, at_boot) != 0) return false;
    // Set even when the hold is only kept for the next boot, so that reset can withdraw it in that
    // case too.
    out->guest_netns = box_netns;
    return true;
#else
    if (at_boot != nullptr) *at_boot = false;
    // A socket belongs to the network namespace it is created in, so the box's must be entered
    // before the socket call.
    netproc::EnterNetns in_box(box_netns);
    if (!in_box.ok) return false;
    // Not inherited by the server, which is started after it.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    const int reuse = 1;  // past the connections a case before left in TIME_WAIT
    // The checks run in order, so a failed socket never reaches the later calls. The listen is
    // needed, not just the bind: with SO_REUSEADDR on both sides, Linux lets a second socket bind
    // the same address and port until one of them is listening.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        inet_pton(AF_INET, address, &at.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(fd, 1) != 0) {
        if (fd >= 0) close(fd);
        return false;
    }
    out->fd = fd;
    return true;
#endif
}

}  // namespace systest
