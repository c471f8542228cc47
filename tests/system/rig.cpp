#include "rig.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "netproc.h"
#ifdef VX_VM_BOX_PATH
#include "vm_rig.h"
#endif

namespace systest {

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
        if (!(fields >> slot >> local >> remote >> state) || state != listen_state) continue;
        const size_t colon = local.find(':');
        if (colon != 8) continue;
        const unsigned long address = strtoul(local.substr(0, 8).c_str(), nullptr, 16);
        const unsigned long port = strtoul(local.substr(9).c_str(), nullptr, 16);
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
// channel reached from the box namespace's bridge.
bool guest_control(const std::string& box_netns, const std::string& command,
                   vmrig::Reply* reply) {
    vmrig::Vm view;
    view.netns = box_netns;
    std::string error;
    constexpr int control_wait_ms = 15000;
    const bool ok = vmrig::control(view, command, control_wait_ms, reply, &error);
    view.netns.clear();  // the test's namespace: not the view's to remove
    return ok;
}

}  // namespace
#endif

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

}  // namespace systest
