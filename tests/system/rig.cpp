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

std::string box_tcp_listeners(const std::string& box_netns) {
#ifdef VX_VM_BOX_PATH
    // The guest's control channel, reached from the box namespace's bridge.
    vmrig::Vm view;
    view.netns = box_netns;
    vmrig::Reply reply;
    std::string error;
    constexpr int control_wait_ms = 15000;
    const bool ok = vmrig::control(view, "cat /proc/net/tcp", control_wait_ms, &reply, &error);
    view.netns.clear();  // the test's namespace: not the view's to remove
    return ok ? listeners_of(reply.payload) : std::string();
#else
    std::string output;
    netproc::run_in(box_netns, "ss -Htln | awk '{print $4}'", 5000, &output);
    return output;
#endif
}

}  // namespace systest
