// The VM rig (test-only): the shipped box binary as the server of a
// big-endian MIPS Malta guest under qemu-system-mips -cpu 24Kc, on a kernel
// without floating-point support (scripts/vm-kernel.sh), with QEMU's EHCI for
// cameras. The clients run on the host inside a network namespace made for
// the test, which holds the guest's tap and nothing else.
//
//   vmrig::Vm vm;
//   std::string error;
//   ASSERT_TRUE(vmrig::boot(vmrig::default_config(), &vm, &error)) << error;
//   vmrig::device_add(vm, "usb-mtp,bus=ehci.0,rootdir=DIR,readonly=off,id=cam", &error);
//   netproc::run_argv_in(vm.netns, {"gphoto2", ...}, ...);   // clients
//   vmrig::device_del(vm, "cam", 10000, &error);              // hot-unplug
//   // ~Vm ends qemu by its pid and removes the namespace and the folder.
//
// What the guest runs: tests/vm/init.c as /init (mounts, the interrupt fix,
// the network, the server restarted when it dies, the control channel on
// guest TCP 1789), the exact bytes of the box binary as
// /usr/bin/vornaktetherix-server, the camera's holder (tests/vm/vm_hold.c,
// started by init only under vx.hold=1), and any extra files of the Config. The
// initramfs is packed afresh at each boot from those files.
//
// Addresses: guest 198.51.100.1/24 (broadcast .255), host side of the tap
// 198.51.100.2/24. The control channel has a link of its own: a second NIC
// (control_mac), which the guest's init keeps in a network namespace apart
// from the server's, 198.51.100.254/30, on a second tap (198.51.100.253/30)
// in the same host namespace; so the box's own link and addresses are the
// tests' to change.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vmrig {

constexpr const char* guest_address = "198.51.100.1";
constexpr const char* guest_broadcast = "198.51.100.255";
constexpr const char* host_address = "198.51.100.2";
constexpr uint16_t control_port = 1789;   // tests/vm/init.c
constexpr const char* control_address = "198.51.100.254";
constexpr const char* control_host_cidr = "198.51.100.253/30";
constexpr const char* control_mac = "52:54:00:17:89:01";  // init finds its NIC by it
constexpr uint16_t ptpip_port = 15740;
constexpr const char* server_guest_path = "/usr/bin/vornaktetherix-server";
// tests/vm/vm_hold.c, which init starts before the server under vx.hold=1.
constexpr const char* hold_guest_path = "/usr/bin/vx-vm-hold";
// The user init runs the server as under vx.user=UID (uid and gid alike):
// the one a box's unprivileged daemons get.
constexpr long unprivileged_uid = 65534;
// The guest kernel's USER_HZ: /proc/PID/stat times are in these ticks.
constexpr long guest_ticks_per_second = 100;

// A host file put into the initramfs at guest_path (parents made as needed).
struct GuestFile {
    std::string guest_path;  // absolute, e.g. "/usr/bin/vx-vm-loop"
    std::string host_path;
    uint32_t mode = 0755;
};

struct Config {
    std::string kernel;  // vmlinux
    std::string init;    // the MIPS build of tests/vm/init.c
    std::string server;  // build-mips/vornaktetherix-server
    std::vector<GuestFile> files;
    // Each becomes vx.arg=X on the kernel command line: the server's arguments.
    std::vector<std::string> server_args;
    // Run by init one after the other before the server's first start, each
    // a guest program and its arguments separated by spaces (/etc/vx-boot).
    std::vector<std::string> boot_commands;
    // boot() returns once the server listens; false: once it runs (a box
    // left without a usable address by boot_commands never listens).
    bool wait_for_listener = true;
    // More words for the kernel command line as given, for init
    // (tests/vm/init.c): vx.hold=1, vx.user=UID.
    std::vector<std::string> kernel_words;
    // Appended to qemu's command line as given (-device, -chardev, ...).
    std::vector<std::string> qemu_args;
    // An existing namespace of the caller's to boot in, instead of one made
    // (and removed) by the rig: the tap is made there and put on tap_bridge,
    // a bridge the caller made, without an address of its own; the control
    // tap is made there too.
    std::string netns;
    std::string tap_bridge;
    // From qemu's start to the server listening: about 4 s when the machine
    // is idle; the bound allows for a loaded CI machine.
    int boot_timeout_ms = 120000;
};

// The paths this build was configured with (VX_VM_KERNEL, VX_VM_INIT,
// VX_VM_SERVER, VX_VM_LOOP, VX_VM_NET), with the guest's network tool
// (tests/vm/vm_net.c) as net_program_guest_path; files not built yet make
// boot fail.
Config default_config();
constexpr const char* net_program_guest_path = "/usr/bin/vx-vm-net";
// The guest-side benchmark loop (tests/vm/vm_loop.c) as this build has it.
std::string loop_program();

// One guest. Move-only; its destructor ends everything boot made.
struct Vm {
    std::string netns;    // the namespace with the tap (clients run here)
    std::string dir;      // initramfs, console log, monitor socket
    std::string console;  // path of the guest's console log
    pid_t qemu = -1;
    int qmp = -1;         // QMP connection to qemu, ready for commands
    bool owns_netns = true;  // false: Config::netns, left to the caller

    Vm() = default;
    Vm(Vm&& other) noexcept;
    Vm& operator=(Vm&& other) noexcept;
    Vm(const Vm&) = delete;
    Vm& operator=(const Vm&) = delete;
    ~Vm();
};

// The guest another process booted in netns (vx-vm-box), as a Vm for
// control() and the calls built on it; it ends nothing, and leaves the
// namespace and its taps to their owner.
struct GuestView {
    Vm vm;
    explicit GuestView(const std::string& netns) { vm.netns = netns; }
    ~GuestView() { vm.netns.clear(); }
    GuestView(const GuestView&) = delete;
    GuestView& operator=(const GuestView&) = delete;
};

// Makes the namespace and tap, packs the initramfs, starts qemu, and waits
// until the server listens on the guest. false with the reason (and the
// console's tail) in *error; whatever was made is removed again.
bool boot(const Config& config, Vm* out, std::string* error);
// Ends qemu (SIGTERM, then SIGKILL, by pid), removes the namespace and the
// folder. Safe to call twice; the destructor calls it.
void shutdown(Vm& vm);

// Writes the newc cpio archive of init, the server and files to path.
bool pack_initramfs(const Config& config, const std::string& path, std::string* error);

// Whether a guest booted in netns runs there now (its control tap is there).
bool guest_in(const std::string& netns);
// Where a caller leaves boot commands (Config::boot_commands, a line each)
// for the next guest that vx-vm-box boots in netns; vx-vm-box takes them
// and removes the file.
std::string boot_commands_path(const std::string& netns);

// ---- Monitor (QMP) ----------------------------------------------------------
// An HMP command line through QMP's human-monitor-command; *output gets
// what HMP printed. false when qemu answers an error or does not answer.
bool monitor(Vm& vm, const std::string& command_line, std::string* output, std::string* error);
// device_add with HMP's syntax ("usb-mtp,bus=ehci.0,...,id=cam"); any
// device qemu can plug (usb-redir with its chardev included), named by its
// id= for device_del.
bool device_add(Vm& vm, const std::string& spec, std::string* error);
// device_del ID, then waits up to timeout_ms for qemu's DEVICE_DELETED.
bool device_del(Vm& vm, const std::string& id, int timeout_ms, std::string* error);

// ---- Control channel (tests/vm/init.c) ----------------------------------------
struct Reply {
    std::string head;     // the first line without "ok "/"err "
    std::string payload;  // what followed it
};
// One command; false (with the reason) on "err", a lost connection or when
// the answer takes longer than timeout_ms.
bool control(const Vm& vm, const std::string& command, int timeout_ms, Reply* reply,
             std::string* error);
// The server's pid in the guest now; 0 while none runs, -1 when init does not answer.
long server_pid(const Vm& vm);
// How many times init started the server.
long server_starts(const Vm& vm);
bool kill_server(const Vm& vm, int signal_number, std::string* error);
// A guest file's bytes (at most 4 MiB).
bool guest_file(const Vm& vm, const std::string& path, std::string* bytes, std::string* error);
// utime + stime of a guest process, in guest ticks; -1 when gone.
long guest_cpu_ticks(const Vm& vm, long pid);
struct RunResult {
    int status = -1;  // wait status
    long long utime_us = 0;
    long long stime_us = 0;
    std::string output;  // stdout and stderr
};
// Runs a guest program (killed after timeout_s); false when it could not be run.
bool run_guest(const Vm& vm, const std::vector<std::string>& argv, int timeout_s, RunResult* out,
               std::string* error);
// Whether a guest TCP socket listens on port (from /proc/net/tcp).
bool guest_listening(const Vm& vm, uint16_t port);
// Polls until guest_listening, up to timeout_ms.
bool wait_listening(const Vm& vm, uint16_t port, int timeout_ms);
// USB devices the guest kernel has (names under /sys/bus/usb/devices with
// an idVendor, e.g. "1-1"), roots hubs left out.
std::vector<std::string> guest_usb_devices(const Vm& vm);
// Polls until the guest has `count` USB devices, up to timeout_ms.
bool wait_usb_devices(const Vm& vm, size_t count, int timeout_ms);

// The guest's console so far.
std::string console_text(const Vm& vm);
// The last lines of the console, for a failure message.
std::string console_tail(const Vm& vm, size_t lines = 30);

}  // namespace vmrig
