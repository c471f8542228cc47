// vx-vm-box: the box as a guest on a real kernel, for the system tests' VM
// rig (tests/system/rig.h). It stands where the server binary stands on the
// other rigs:
//
//   vcam-redir [CAMERA OPTIONS] -- vx-vm-box [SERVER ARGS...]
//   vx-vm-box [SERVER ARGS...]            (no camera)
//
// Run inside the box namespace of a test network (netproc): the box's
// address goes from its link to the guest, and the link is bridged with the
// guest's tap, so the client namespace reaches the guest's server at the
// box's own address over the same link (the guest's control channel has a
// link of its own, vm_rig.h). Then it boots the guest
// (tests/vm/vm_rig.h) with the exact box binary as its server, one usb-redir
// device on the guest's EHCI for each socket that vcam-redir names in
// VCAM_REDIR_SOCKETS, and reports once the server listens. The camera's
// refusals that only the guest's kernel can give come from vcam-redir too:
// VCAM_REDIR_HOLD=1 (--claim-errno EBUSY) boots the guest with vx.hold=1,
// another guest process holding the camera's interface before the server
// starts; VCAM_REDIR_UNPRIVILEGED=1 (--open-errno EACCES) with vx.user=65534,
// the server run as that user (tests/vm/init.c).
//
// Signals: SIGTERM, SIGINT, SIGHUP end qemu (by its pid) and then vx-vm-box
// (status 0; 1 when qemu had ended by itself). SIGUSR1 pulls every camera out
// through qemu's monitor (device_del) and SIGUSR2 plugs them in again
// (chardev-add, device_add); each change is logged ("vm-box: cameras
// unplugged", "vm-box: cameras plugged in") once qemu has made it.
// Messages, and the guest's console at the end, go to standard error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "netproc.h"
#include "vm_rig.h"

namespace {

constexpr const char* ip_program = "/usr/sbin/ip";
constexpr const char* bridge_name = "vxbr";
constexpr int setup_timeout_ms = 10000;
// How long qemu may take to delete a device once the guest has let go.
constexpr int unplug_timeout_ms = 10000;
// The main loop's step between looks at qemu.
constexpr int wait_step_ms = 100;

bool step(const std::vector<std::string>& argv) {
    std::string output;
    if (netproc::run_argv_in("", argv, setup_timeout_ms, &output) == 0) return true;
    std::string line;
    for (const std::string& arg : argv) line += arg + " ";
    fprintf(stderr, "vm-box: %s failed: %s\n", line.c_str(), output.c_str());
    return false;
}

std::string current_netns() {
    std::string output;
    if (netproc::run_argv_in("", {ip_program, "netns", "identify", std::to_string(getpid())},
                             setup_timeout_ms, &output) != 0) {
        return "";
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return output;
}

// The box's link (netproc::box_link_name) gives up its address and joins a
// bridge, on which boot() puts the guest's tap. A guest booted before in
// the same namespace (a test that starts the server more than once) left
// the bridge made: it is taken as it is.
bool bridge_box_link() {
    const std::string link = netproc::box_link_name;
    std::string output;
    const bool bridged = netproc::run_argv_in("", {ip_program, "link", "show", bridge_name},
                                              setup_timeout_ms, &output) == 0;
    return step({ip_program, "addr", "flush", "dev", link}) &&
           (bridged || step({ip_program, "link", "add", bridge_name, "type", "bridge"})) &&
           step({ip_program, "link", "set", link, "master", bridge_name}) &&
           step({ip_program, "link", "set", bridge_name, "up"});
}

bool variable_set(const char* name) {
    const char* value = getenv(name);
    return value != nullptr && std::string(value) == "1";
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t from = 0;
    while (from <= text.size() && !text.empty()) {
        size_t at = text.find(separator, from);
        if (at == std::string::npos) at = text.size();
        if (at > from) parts.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    return parts;
}

// A chardev's id: usb-redir deletes its chardev when it goes, but qemu
// finishes that only later, so each plug-in takes a fresh id.
std::string chardev_id(size_t i, int plug) {
    return "camchr" + std::to_string(i) + "-" + std::to_string(plug);
}
std::string device_id(size_t i) { return "cam" + std::to_string(i); }
std::string chardev_spec(size_t i, int plug, const std::string& path) {
    return "socket,id=" + chardev_id(i, plug) + ",path=" + path;
}
std::string device_spec(size_t i, int plug) {
    return "usb-redir,chardev=" + chardev_id(i, plug) + ",bus=ehci.0,id=" + device_id(i);
}

void unplug(vmrig::Vm& vm, const std::vector<std::string>& sockets) {
    for (size_t i = 0; i < sockets.size(); ++i) {
        std::string error;
        if (!vmrig::device_del(vm, device_id(i), unplug_timeout_ms, &error)) {
            fprintf(stderr, "vm-box: unplug %s: %s\n", device_id(i).c_str(), error.c_str());
        }
    }
    fprintf(stderr, "vm-box: cameras unplugged\n");
}

void plug_in(vmrig::Vm& vm, const std::vector<std::string>& sockets, int plug) {
    for (size_t i = 0; i < sockets.size(); ++i) {
        std::string output, error;
        if (!vmrig::monitor(vm, "chardev-add " + chardev_spec(i, plug, sockets[i]), &output,
                            &error) ||
            !output.empty()) {
            fprintf(stderr, "vm-box: chardev-add: %s%s\n", error.c_str(), output.c_str());
        }
        if (!vmrig::device_add(vm, device_spec(i, plug), &error)) {
            fprintf(stderr, "vm-box: plug in %s: %s\n", device_id(i).c_str(), error.c_str());
        }
    }
    fprintf(stderr, "vm-box: cameras plugged in\n");
}

// Signals reach the main loop through a pipe. Caught, not blocked: qemu,
// started meanwhile, inherits the signal mask, and must take SIGTERM.
int signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
    const uint8_t byte = static_cast<uint8_t>(sig);
    if (write(signal_pipe[1], &byte, 1) < 0) {
        // The pipe is full: the loop has plenty to read already.
    }
}

bool catch_signals() {
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) {
        if (sigaction(sig, &action, nullptr) != 0) return false;
    }
    signal(SIGPIPE, SIG_IGN);
    return true;
}

// The next signal caught, or 0 after wait_ms without one.
int next_signal(int wait_ms) {
    pollfd p{signal_pipe[0], POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return 0;
    uint8_t byte = 0;
    return read(signal_pipe[0], &byte, 1) == 1 ? byte : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!catch_signals()) {
        fprintf(stderr, "vm-box: cannot catch signals\n");
        return 2;
    }

    vmrig::Config config = vmrig::default_config();
    for (int i = 1; i < argc; ++i) config.server_args.push_back(argv[i]);
    const char* variable = getenv("VCAM_REDIR_SOCKETS");
    const std::vector<std::string> sockets = split(variable != nullptr ? variable : "", ':');
    for (size_t i = 0; i < sockets.size(); ++i) {
        for (const std::string& arg : {std::string("-chardev"), chardev_spec(i, 0, sockets[i]),
                                       std::string("-device"), device_spec(i, 0)}) {
            config.qemu_args.push_back(arg);
        }
    }
    if (variable_set("VCAM_REDIR_HOLD")) config.kernel_words.push_back("vx.hold=1");
    if (variable_set("VCAM_REDIR_UNPRIVILEGED")) {
        config.kernel_words.push_back("vx.user=" + std::to_string(vmrig::unprivileged_uid));
    }
    config.netns = current_netns();
    config.tap_bridge = bridge_name;
    // The box's network as the test set it up before boot: applied by init
    // before the server starts, which then may have no address to listen on.
    const std::string boot_file = vmrig::boot_commands_path(config.netns);
    config.boot_commands = split(netproc::read_file(boot_file), '\n');
    unlink(boot_file.c_str());
    config.wait_for_listener = config.boot_commands.empty();
    if (config.netns.empty() || !bridge_box_link()) {
        fprintf(stderr, "vm-box: no bridged box namespace to boot in\n");
        return 2;
    }

    vmrig::Vm vm;
    std::string error;
    if (!vmrig::boot(config, &vm, &error)) {
        fprintf(stderr, "vm-box: boot failed: %s\n", error.c_str());
        return 2;
    }
    fprintf(stderr, "vm-box: the guest's server %s; qemu pid %d, %zu camera(s), %zu boot command(s)\n",
            config.wait_for_listener ? "listens" : "runs", static_cast<int>(vm.qemu),
            sockets.size(), config.boot_commands.size());

    int status = 0;
    int plugs = 0;  // plug-ins through the monitor so far
    netproc::Process qemu{vm.qemu, ""};
    for (;;) {
        const int sig = next_signal(wait_step_ms);
        if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) break;
        if (sig == SIGUSR1) unplug(vm, sockets);
        if (sig == SIGUSR2) plug_in(vm, sockets, ++plugs);
        if (!netproc::running(qemu)) {
            vm.qemu = -1;
            fprintf(stderr, "vm-box: qemu ended by itself\n");
            status = 1;
            break;
        }
    }
    const std::string console = vmrig::console_text(vm);
    vmrig::shutdown(vm);
    fprintf(stderr, "vm-box: guest console:\n%s\n", console.c_str());
    return status;
}
