// The programs the system tests drive. One test source runs on either rig:
//   - host rig: the host build of the server, with the real libusb reaching
//     the virtual camera through umockdev's preload (vcam-serve);
//   - box rig (tests labelled `box`): the box's own static MIPS binary,
//     build-mips/vornaktetherix-server, under qemu-mips on the box's core
//     (-cpu 24Kc, no FPU), with its built-in libusb reaching the virtual
//     camera through the kernel, as usbfs nodes of a FUSE file system
//     (vcam-fuse).
//   - VM rig (tests labelled `vm`): the same binary as the server of a
//     big-endian MIPS guest on a real kernel (qemu-system-mips, Malta, -cpu
//     24Kc; tests/vm), started by vx-vm-box in the box's namespace, whose
//     link it bridges to the guest's tap so that the guest has the box's
//     address; the camera reaches the guest's kernel as a USB device on its
//     EHCI through QEMU's usb-redir (vcam-redir). None of the box rig's
//     differences below apply there; its own are listed after them.
// A test binary links the rig it runs on (vx_system_support,
// vx_system_support_box or vx_system_support_vm).
//
// Where the box rig differs from a real box (the only place that says so):
//   - qemu-mips is Debian's qemu-user 7.2 built by scripts/target-qemu.sh
//     with its netlink translation mended (tests/support/qemu/netlink.patch).
//     Debian's own build leaves an attribute without payload at the end of a
//     message in the host's byte order, on which musl's getifaddrs never
//     returns (the server never learns its address), and byte-swaps the
//     broadcast address (discovery cannot bind). With the patch the server
//     reads the interface list as a big-endian box's kernel gives it.
//   - qemu 7.2 passes USBDEVFS_CONTROL on with the guest's data pointer
//     untranslated, so an answer would land 4 KiB beside libusb's buffer.
//     vcam-fuse refuses that ioctl to qemu callers (EIO); libusb then warns
//     and takes configuration 1 as the active one, which is what a real
//     box's kernel would report for a camera. The still-image class
//     requests (Cancel Request, Get Device Status, Device Reset) are not
//     affected: libusb submits every control transfer as a URB
//     (USBDEVFS_SUBMITURB), whose buffer (setup packet and data stage, in
//     the wire's byte order) qemu copies to and from the guest whole; the
//     box tests see the Cancel Request's data and the status answers
//     arrive byte for byte.
//   - Under qemu 7.2 the USBDEVFS_GETDRIVER request that reaches the kernel
//     does not name the guest's interface (seen: the answer is "no driver"
//     where one is bound), so the server never detaches a kernel driver and
//     its claim then fails with EBUSY. A real box answers truthfully; box
//     tests use cameras without a kernel driver.
//   - The host kernel answers read() of a usbfs node in its own
//     little-endian order; a box's big-endian kernel gives the device
//     descriptor's 16-bit fields big-endian. vcam-fuse serves them as the
//     box's kernel would to a caller that runs under qemu-mips.
//   - Time: the binary runs emulated (a bulk round trip costs about 1.3x the
//     native time); the tests' bounds are far above either.
// Where the VM rig differs from a real box:
//   - The server is a process of the guest: the host sees vx-vm-box (and
//     qemu) where the other rigs see the server; what tests read of the
//     server's process comes through the guest's init (tests/vm/init.c),
//     over a NIC of its own that the server never sees (vm_rig.h).
//   - The box's network is the guest's: box_network_command() and
//     hold_box_listener() make their changes there, with the guest's own
//     tool (tests/vm/vm_net.c) on eth0, the box's link there. A change made
//     while no guest runs takes effect at the next boot, before the server
//     starts; each boot starts from init's network (the box's address).
//   - The camera is a real USB device there, so the guest's kernel does
//     what it does with one: its EHCI driver retries a transaction error,
//     so a single I/O fault of the camera never reaches the server (stalls
//     and a vanished camera do); a camera switched off and on (vcam-redir's
//     SIGUSR1) leaves the bus and arrives anew, to be found again.
//   - Opening and claiming cannot be made to fail from the device's side:
//     the guest's kernel refuses them itself, as a box's would. With
//     --claim-errno EBUSY another guest process (tests/vm/vm_hold.c) claims
//     the camera's still-image interface through usbfs before init starts
//     the server, whose claim then meets the kernel's EBUSY; with
//     --open-errno EACCES init runs the server as uid and gid 65534, for
//     whom devtmpfs's usbfs node (root's, 0600) does not open. Other
//     errnos and --kernel-driver have no real-kernel way to be asked for,
//     and vcam-redir refuses them. init itself stays root, so what the
//     tests read of an unprivileged server through it reads as ever.
//   - Time: the whole guest is emulated (TCG); the tests' bounds are far
//     above it.
// Nothing in the server knows of any of this.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace systest {

// The server's command line.
std::vector<std::string> server_argv();
// The program that attaches the virtual camera and runs the server as its
// command (vcam-serve's options, then "--", then server_argv()); "" when
// this build has none.
std::string camera_program();
// How long the server may take from its start to listening: moments on the
// host and under qemu-mips; a whole guest's boot on the VM rig. A bound, not
// a speed.
int server_start_bound_ms();

// Whether this is the box rig, or the VM rig.
bool box_rig();
bool vm_rig();

// The box's TCP listeners, "ADDRESS:PORT" a line, as the box's kernel lists
// them (`ss -Htln` in the box's namespace; on the VM rig, the guest's
// /proc/net/tcp). "" when none, or when they cannot be read.
std::string box_tcp_listeners(const std::string& box_netns);

// The server's process as the box's kernel sees it, for figures of it. Its
// pid there: on the host and box rigs the pid of the program the camera
// program started (started); on the VM rig the guest's server (-1 when none
// runs). A file of its /proc directory (leaf "stat", "status"; "" when it is
// gone), and the entries of a directory there (leaf "fd"; false when gone).
long box_server_pid(const std::string& box_netns, long started);
std::string box_proc_file(const std::string& box_netns, long pid, const std::string& leaf);
// Any file of the box as its kernel shows it ("" when it cannot be read):
// the host's own on the host and box rigs, the guest's on the VM rig.
std::string box_file(const std::string& box_netns, const std::string& path);
bool box_proc_names(const std::string& box_netns, long pid, const std::string& leaf,
                    std::vector<std::string>* names);

// A change of the box's own network: `ip` commands joined by " && ", that
// name the box's link as netproc::box_link_name; 0 when all succeeded,
// *output what they printed. On the host and box rigs they run as given in
// the box namespace; on the VM rig as said above (*at_boot true when they
// wait for the next boot; at_boot may be null).
int box_network_command(const std::string& box_netns, const std::string& command,
                        std::string* output, bool* at_boot);

// Another program's listener on address:port of the box, held until
// released (at the latest by the destructor). Move-only.
struct BoxListener {
    int fd = -1;              // host and box rigs: the socket itself
    std::string guest_netns;  // VM rig: the box namespace of the guest holding it
    BoxListener() = default;
    BoxListener(BoxListener&& other) noexcept;
    BoxListener& operator=(BoxListener&& other) noexcept;
    BoxListener(const BoxListener&) = delete;
    BoxListener& operator=(const BoxListener&) = delete;
    ~BoxListener();
    void reset();
};
bool hold_box_listener(const std::string& box_netns, const char* address, uint16_t port,
                       BoxListener* out, bool* at_boot);

}  // namespace systest
