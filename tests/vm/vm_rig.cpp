/*
 * Boots a MIPS guest under qemu in a network namespace and steers it over two channels: the QMP
 * socket for devices, and a TCP control port, answered by the guest's init, for files, processes
 * and the server. boot packs the initramfs, makes the taps, starts qemu, opens QMP and then polls
 * until the server runs, so each stage needs the one before. What a boot creates is recorded in a
 * Vm, and shutdown undoes it from there, also after a boot that failed halfway. Host-side waits
 * are measured against monotonic deadlines, and failures come back as a false or -1 result.
 */
#include "vm_rig.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <utility>

#include "netproc.h"

namespace vmrig {

namespace {

// boot's own namespaces start with this, and the sweep for stale ones is given the same prefix.
constexpr const char* netns_prefix = "vxvm";
// The tap names are fixed, so one namespace holds one guest at a time. Linux allows an interface
// name 15 characters.
constexpr const char* tap_name = "vxtap";
constexpr const char* control_tap_name = "vxctl";
constexpr const char* ip_program = "/usr/sbin/ip";
constexpr const char* qemu_program = "qemu-system-mips";
constexpr int setup_timeout_ms = 10000;
constexpr int poll_step_ms = 100;
// A QMP answer: qemu answers at once unless it is wedged.
constexpr int qmp_timeout_ms = 10000;
// Control answers: init serves one command at a time; a `run` answers when
// its program ends and is bounded by its own time-out on top of this.
constexpr int control_timeout_ms = 15000;
// What the host reads of one control answer: init's own bounds (4 MiB for
// cat, 1 MiB for run) and a header line.
constexpr size_t control_reply_max = (4u << 20) + 4096;
// One QMP line (events and answers are short; HMP output of `info` commands
// is the longest).
constexpr size_t qmp_line_max = 1u << 20;

// Monotonic, so a step of the wall clock neither shortens nor stretches a wait.
int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// ---- newc cpio ----------------------------------------------------------------

void put_hex(std::string* out, uint32_t value) {
    // Eight digits and snprintf's terminator; the terminator is not appended. A value of 300
    // becomes 0000012C.
    char field[9];
    snprintf(field, sizeof field, "%08X", value);
    out->append(field, 8);
}

// Pads relative to the start of out, which must therefore hold the archive from its first byte. At
// 114 bytes it adds two zeros, to 116.
void pad4(std::string* out) {
    while (out->size() % 4 != 0) out->push_back('\0');
}

// Appends one newc record: header, name with its NUL, then data, the last two each padded to four
// bytes. ino goes up with every entry, so no two look like hard links to one file.
void cpio_entry(std::string* out, uint32_t* ino, const std::string& name, uint32_t mode,
                const std::string& data) {
    out->append("070701");
    // newc's fixed order: inode, mode, uid, gid, links, mtime, data size, four device numbers,
    // name size, checksum. Owner 0 is root, and the zero mtime keeps the archive free of the
    // build's time. The name size counts the NUL.
    const uint32_t fields[] = {(*ino)++, mode, 0, 0, (mode & S_IFDIR) ? 2u : 1u, 0,
                               static_cast<uint32_t>(data.size()), 0, 0, 0, 0,
                               static_cast<uint32_t>(name.size() + 1), 0};
    for (uint32_t f : fields) put_hex(out, f);
    out->append(name);
    out->push_back('\0');
    // The header is 6 + 13 * 8 = 110 bytes, so the name "dev" with its NUL ends at 114 and the
    // data starts at 116.
    pad4(out);
    out->append(data);
    pad4(out);
}

bool read_whole(const std::string& path, std::string* out) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *out = netproc::read_file(path);
    // A read that came up short shows as a size other than stat's; an empty regular file still
    // passes.
    return out->size() == static_cast<size_t>(st.st_size);
}

// ---- sockets -------------------------------------------------------------------

bool write_all(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error here instead of a SIGPIPE that would end the whole test program.
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Waits until fd is readable; false at the deadline or on an error.
bool readable_by(int fd, int64_t deadline) {
    for (;;) {
        // Worked out anew on each round, so interrupted polls do not add up to more than the
        // deadline.
        const int64_t left = deadline - now_ms();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        // A hang-up or socket error counts as readable too: the caller's next read then reports
        // it.
        return r > 0;
    }
}

// Reads until EOF, the bound or the deadline.
bool read_to_eof(int fd, int64_t deadline, size_t max, std::string* out) {
    char buf[65536];
    // The bound is tested between reads, so out can pass max by up to one buffer before the call
    // fails. Exactly max bytes followed by EOF succeeds.
    while (out->size() <= max) {
        if (!readable_by(fd, deadline)) return false;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(buf, static_cast<size_t>(n));
    }
    return false;
}

// One connection attempt to the guest's control port, until deadline.
int control_connect_once(int64_t deadline) {
    // Non-blocking, so that the poll below bounds the connect rather than TCP's own time-out.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(control_port);
    inet_pton(AF_INET, control_address, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int64_t left = deadline - now_ms();
    int err = 0;
    socklen_t len = sizeof err;
    // poll reports a failed connect as writable as well; SO_ERROR tells the two apart.
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        close(fd);
        return -1;
    }
    // Back to blocking: write_all takes EAGAIN for a lost connection, so a full send buffer would
    // otherwise fail the command.
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// A TCP connection to the guest's control port from inside the namespace.
// Attempts of a second each until the deadline: a SYN sent before the
// guest's control link is up would otherwise wait for TCP's own
// retransmission, seconds later.
int control_connect(const Vm& vm, int64_t deadline) {
    // A socket stays in the namespace it was created in, so the descriptor returned goes on
    // reaching the guest after the caller is back outside.
    netproc::EnterNetns in(vm.netns);
    if (!in.ok) return -1;
    constexpr int attempt_ms = 1000;
    for (int i = 0; i < 10000; ++i) {
        // The last attempt is cut to what is left: with 2500 ms to go and no answer, the attempts
        // get 1000, 1000 and about 500 ms.
        const int64_t attempt_deadline = std::min(deadline, now_ms() + attempt_ms);
        const int fd = control_connect_once(attempt_deadline);
        if (fd >= 0) return fd;
        if (now_ms() >= deadline) return -1;
        // A refusal or no route comes at once: not a busy loop.
        const int64_t rest = attempt_deadline - now_ms();
        // At most 100 ms, and nothing when the attempt has already used up its second.
        if (rest > 0) netproc::pause_ms(static_cast<int>(std::min<int64_t>(rest, poll_step_ms)));
    }
    return -1;
}

// ---- QMP -------------------------------------------------------------------------

// One line from qemu (without '\n'); false on a lost connection or the deadline.
bool qmp_line(int fd, int64_t deadline, std::string* line) {
    line->clear();
    while (line->size() < qmp_line_max) {
        if (!readable_by(fd, deadline)) return false;
        char c = 0;
        // One byte at a time, so nothing after the newline is taken from the socket; no buffer is
        // carried over to the next call, which would lose what followed.
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        // QMP ends its lines with CR LF; the CR is dropped.
        if (c != '\r') line->push_back(c);
    }
    return false;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Escapes quotes and backslashes alone, so text must hold no control characters such as a newline.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// The value of a JSON string member "key": "..." in line (escapes undone).
std::string json_member(const std::string& line, const std::string& key) {
    // A plain text search that takes the first match at any depth, enough for the flat answers and
    // events read here. An absent key gives "", the same as an empty value.
    size_t at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return "";
    // Skips the key, its two quotes and the colon, then looks for the opening quote, so a space
    // after the colon makes no difference.
    at = line.find('"', at + key.size() + 3);
    if (at == std::string::npos) return "";
    std::string out;
    for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            // HMP text arrives with its line ends escaped; an escaped quote or backslash stands
            // for itself.
            out.push_back(line[i] == 'n' ? '\n' : line[i] == 'r' ? '\r' : line[i]);
        } else {
            out.push_back(line[i]);
        }
    }
    return out;
}

// The id=... property of a device spec ("" when it has none).
std::string id_of(const std::string& spec) {
    // The leading comma lets an id at the very start match and keeps names that merely end in id,
    // such as vid=, from matching. "usb-mtp,id=cam,x=1" gives "cam".
    std::string padded = "," + spec;
    size_t at = padded.find(",id=");
    if (at == std::string::npos) return "";
    at += 4;
    size_t end = padded.find(',', at);
    return padded.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Events seen while waiting for answers (DEVICE_DELETED ids), per connection.
std::set<std::pair<int, std::string>>& deleted_seen() {
    // Keyed by descriptor and device id. It outlives any one Vm and descriptor numbers are reused,
    // so device_add and device_del erase their own key before relying on it.
    static std::set<std::pair<int, std::string>> seen;
    return seen;
}

void note_event(int fd, const std::string& line) {
    if (line.find("\"DEVICE_DELETED\"") != std::string::npos) {
        // A device deleted without an id is recorded under "".
        deleted_seen().insert({fd, json_member(line, "device")});
    }
}

// Sends one QMP command and reads up to its answer; events on the way are noted.
bool qmp_execute(int fd, const std::string& json, std::string* answer, std::string* error) {
    if (fd < 0 || !write_all(fd, json + "\n")) {
        *error = "QMP: cannot send";
        return false;
    }
    // One deadline for the whole exchange: events on the way do not extend it.
    int64_t deadline = now_ms() + qmp_timeout_ms;
    std::string line;
    for (int i = 0; i < 1000; ++i) {
        if (!qmp_line(fd, deadline, &line)) {
            *error = "QMP: no answer to " + json;
            return false;
        }
        // Events sent since the last command are still queued ahead of the answer. Taking one for
        // the answer would leave every later command reading the answer of the one before.
        if (line.find("\"event\"") != std::string::npos) {
            note_event(fd, line);
            continue;
        }
        *answer = line;
        if (line.find("\"error\"") != std::string::npos) {
            *error = "QMP: " + line;
            return false;
        }
        return true;
    }
    *error = "QMP: too many events";
    return false;
}

// Connects once qemu has made the socket; gives up when qemu has ended.
int qmp_open(const std::string& path, netproc::Process* qemu, int64_t deadline,
             std::string* error) {
    // Until qemu has made the socket, connect fails and is tried again; a qemu that has died is
    // noticed first, not waited for until the deadline.
    for (int i = 0; now_ms() < deadline && i < 1000; ++i) {
        if (!netproc::running(*qemu)) {
            *error = "qemu ended before its monitor answered";
            return -1;
        }
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            std::string greeting, answer;
            // qemu greets first and accepts no other command until qmp_capabilities has been
            // executed, so both come before the descriptor is handed out.
            if (qmp_line(fd, deadline, &greeting) &&
                qmp_execute(fd, "{\"execute\":\"qmp_capabilities\"}", &answer, error)) {
                return fd;
            }
            close(fd);
            // Once connected, a failed handshake is final and is not retried.
            return -1;
        }
        if (fd >= 0) close(fd);
        netproc::pause_ms(poll_step_ms);
    }
    *error = "QMP socket " + path + " never answered";
    return -1;
}

bool run_step(const std::string& netns, const std::vector<std::string>& argv, std::string* error) {
    std::string output;
    if (netproc::run_argv_in(netns, argv, setup_timeout_ms, &output) == 0) return true;
    // The command line and its output are added to what *error already holds.
    for (const std::string& a : argv) *error += a + " ";
    *error += ": " + output;
    return false;
}

}  // namespace

Config default_config() {
    Config config;
    config.kernel = VX_VM_KERNEL;
    config.init = VX_VM_INIT;
    config.server = VX_VM_SERVER;
    config.files.push_back({net_program_guest_path, VX_VM_NET, 0755});
    // Started by init only when the command line asks for it (vx.hold=1).
    config.files.push_back({hold_guest_path, VX_VM_HOLD, 0755});
    return config;
}

std::string loop_program() { return VX_VM_LOOP; }

// The assignment shuts *this down first, so a Vm's default members must mean that nothing is held.
Vm::Vm(Vm&& other) noexcept { *this = std::move(other); }

Vm& Vm::operator=(Vm&& other) noexcept {
    if (this != &other) {
        // The guest held so far is ended before its names are overwritten, or nothing would be
        // left to find it by.
        shutdown(*this);
        netns = std::move(other.netns);
        dir = std::move(other.dir);
        console = std::move(other.console);
        // The source is left with -1 and empty names, so its destructor has nothing to stop or
        // remove: one Vm at a time owns a guest.
        qemu = std::exchange(other.qemu, -1);
        qmp = std::exchange(other.qmp, -1);
        owns_netns = other.owns_netns;
        other.netns.clear();
        other.dir.clear();
    }
    return *this;
}

Vm::~Vm() { shutdown(*this); }

// Undoes as much of a boot as was done. qemu is stopped before its namespace and directory go, as
// it uses the taps and logs there. Each step resets its field, so a second call, or one on a Vm
// that never booted, does nothing.
void shutdown(Vm& vm) {
    if (vm.qmp >= 0) {
        close(vm.qmp);
        vm.qmp = -1;
    }
    if (vm.qemu > 0) {
        netproc::Process process{vm.qemu, ""};
        netproc::stop(process, 5000);
        vm.qemu = -1;
    }
    if (!vm.netns.empty()) {
        if (vm.owns_netns) {
            netproc::destroy_netns(vm.netns);
        } else {
            // The caller's namespace outlives the guest: its taps (persistent
            // once made) go, so that the next boot there can make them again.
            for (const char* tap : {tap_name, control_tap_name}) {
                netproc::run_argv_in(vm.netns, {ip_program, "link", "del", tap}, setup_timeout_ms);
            }
        }
        vm.netns.clear();
    }
    // The console log goes with the directory, so console_tail has to be called before this.
    if (!vm.dir.empty()) {
        netproc::remove_tree(vm.dir);
        vm.dir.clear();
    }
}

bool pack_initramfs(const Config& config, const std::string& path, std::string* error) {
    std::vector<GuestFile> files = {{"/init", config.init, 0755},
                                    {server_guest_path, config.server, 0755}};
    files.insert(files.end(), config.files.begin(), config.files.end());
    std::string archive;
    uint32_t ino = 1;
    // Directories already in the archive. The kernel unpacks in order and makes no missing
    // parents, so each directory must come once, ahead of what it holds.
    std::set<std::string> dirs;
    for (const char* d : {"dev", "proc", "sys", "tmp"}) {
        cpio_entry(&archive, &ino, d, S_IFDIR | 0755, "");
        dirs.insert(d);
    }
    for (const GuestFile& f : files) {
        // The length test refuses a bare "/", which would leave an empty name.
        if (!starts_with(f.guest_path, "/") || f.guest_path.size() < 2) {
            *error = "guest path must be absolute: " + f.guest_path;
            return false;
        }
        const std::string name = f.guest_path.substr(1);
        // Visits each parent from the top: "usr/bin/tool" gives "usr", then "usr/bin".
        for (size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1)) {
            const std::string parent = name.substr(0, slash);
            if (dirs.insert(parent).second) cpio_entry(&archive, &ino, parent, S_IFDIR | 0755, "");
        }
        std::string data;
        if (!read_whole(f.host_path, &data)) {
            *error = "cannot read " + f.host_path + " (not built?)";
            return false;
        }
        // The mask keeps a mode given with file type bits from changing the entry's type.
        cpio_entry(&archive, &ino, name, S_IFREG | (f.mode & 07777), data);
    }
    if (!config.boot_commands.empty()) {
        std::string lines;
        for (const std::string& c : config.boot_commands) lines += c + "\n";
        // A file under /etc in config.files may have made the directory already.
        if (dirs.insert("etc").second) cpio_entry(&archive, &ino, "etc", S_IFDIR | 0755, "");
        cpio_entry(&archive, &ino, "etc/vx-boot", S_IFREG | 0644, lines);
    }
    // The name that marks the end of a cpio archive.
    cpio_entry(&archive, &ino, "TRAILER!!!", 0, "");
    if (!netproc::write_file(path, archive)) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

// Builds the guest in a local Vm and moves it to *out on success alone. Every early return
// therefore runs the destructor, which removes whatever had been made by then.
bool boot(const Config& config, Vm* out, std::string* error) {
    // The old guest goes first: in a shared namespace the new one needs the same tap names.
    shutdown(*out);
    Vm vm;
    for (const std::string& f : {config.kernel, config.init, config.server}) {
        if (access(f.c_str(), R_OK) != 0) {
            *error = "missing " + f + " (make test-vm builds it)";
            return false;
        }
    }
    vm.dir = netproc::make_temp_dir("vm");
    if (vm.dir.empty()) {
        *error = "no temp dir";
        return false;
    }
    const std::string initrd = vm.dir + "/initramfs.cpio";
    if (!pack_initramfs(config, initrd, error)) return false;

    if (!config.netns.empty()) {
        vm.netns = config.netns;
        // Set before any step that can fail, so that cleaning up never destroys the caller's
        // namespace.
        vm.owns_netns = false;
        // A guest before in the same namespace may have left its taps.
        for (const char* tap : {tap_name, control_tap_name}) {
            // The result is ignored: usually there is no such tap to delete.
            netproc::run_argv_in(vm.netns, {ip_program, "link", "del", tap}, setup_timeout_ms);
        }
        if (!run_step(vm.netns, {ip_program, "tuntap", "add", "dev", tap_name, "mode", "tap"}, error) ||
            !run_step(vm.netns, {ip_program, "link", "set", tap_name, "master", config.tap_bridge},
                      error) ||
            !run_step(vm.netns, {ip_program, "link", "set", tap_name, "up"}, error)) {
            return false;
        }
    } else {
        netproc::sweep_stale_namespaces(netns_prefix);
        static int boots = 0;
        // The process id keeps test programs running side by side apart, the counter the boots
        // within one: process 4242 starts with vxvm4242-1.
        vm.netns =
            std::string(netns_prefix) + std::to_string(getpid()) + "-" + std::to_string(++boots);
        if (!run_step("", {ip_program, "netns", "add", vm.netns}, error)) {
            // Nothing was created, so shutdown must not try to destroy it.
            vm.netns.clear();
            return false;
        }
    }
    const std::string host_cidr = std::string(host_address) + "/24";
    if (!vm.owns_netns) {
        // The caller's bridge carries the tap; nothing more to set up.
    } else if (!run_step(vm.netns, {ip_program, "link", "set", "lo", "up"}, error) ||
        !run_step(vm.netns, {ip_program, "tuntap", "add", "dev", tap_name, "mode", "tap"}, error) ||
        !run_step(vm.netns, {ip_program, "addr", "add", host_cidr, "brd", guest_broadcast, "dev",
                             tap_name},
                  error) ||
        !run_step(vm.netns, {ip_program, "link", "set", tap_name, "up"}, error)) {
        return false;
    }
    // The control link is a second tap, made in both kinds of namespace, so control commands do
    // not depend on the link the tests change.
    if (!run_step(vm.netns, {ip_program, "tuntap", "add", "dev", control_tap_name, "mode", "tap"},
                  error) ||
        !run_step(vm.netns, {ip_program, "addr", "add", control_host_cidr, "dev", control_tap_name},
                  error) ||
        !run_step(vm.netns, {ip_program, "link", "set", control_tap_name, "up"}, error)) {
        return false;
    }

    // panic=-1 makes a panicking kernel reboot at once, and -no-reboot turns that into qemu
    // ending, so a panic is noticed in the wait loop below instead of running out the boot time.
    std::string append = "console=ttyS0 panic=-1";
    // Each argument is one word of the kernel command line, which is split at spaces, so it must
    // not contain any.
    for (const std::string& a : config.server_args) append += " vx.arg=" + a;
    for (const std::string& w : config.kernel_words) append += " " + w;
    // The path must fit sun_path, 108 bytes on Linux with the terminator; qmp_open cuts a longer
    // one.
    const std::string qmp_path = vm.dir + "/qmp.sock";
    // wait=off lets qemu start without a QMP client. The taps are already configured, so qemu runs
    // no scripts for them. The config's own arguments follow the EHCI controller, whose bus they
    // can name.
    std::vector<std::string> argv = {
        qemu_program, "-M", "malta", "-cpu", "24Kc", "-m", "128",
        "-kernel", config.kernel, "-initrd", initrd, "-append", append,
        "-nographic", "-no-reboot", "-vga", "none", "-monitor", "none",
        "-serial", "file:" + vm.dir + "/console.log",
        "-qmp", "unix:" + qmp_path + ",server=on,wait=off",
        "-netdev", std::string("tap,id=net0,ifname=") + tap_name + ",script=no,downscript=no",
        "-device", "pcnet,netdev=net0,romfile=",
        "-netdev", std::string("tap,id=ctl0,ifname=") + control_tap_name + ",script=no,downscript=no",
        "-device", std::string("pcnet,netdev=ctl0,romfile=,mac=") + control_mac,
        "-device", "usb-ehci,id=ehci"};
    argv.insert(argv.end(), config.qemu_args.begin(), config.qemu_args.end());
    if (!vm.owns_netns) {
        // In a namespace that outlives it, a qemu whose caller died would
        // run on: it ends with its caller.
        argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "KILL"});
    }
    // Set before qemu starts, so that console_tail works in the failures below.
    vm.console = vm.dir + "/console.log";
    netproc::Process qemu = netproc::spawn_in(vm.netns, argv, vm.dir + "/qemu.log");
    vm.qemu = qemu.pid;
    if (vm.qemu <= 0) {
        *error = "cannot start qemu";
        return false;
    }

    // Shared by the monitor and the server: time spent waiting for QMP is taken from the server's.
    const int64_t deadline = now_ms() + config.boot_timeout_ms;
    vm.qmp = qmp_open(qmp_path, &qemu, deadline, error);
    if (vm.qmp < 0) {
        // A reaped process id may already belong to another process, so shutdown must not stop it.
        if (qemu.pid < 0) vm.qemu = -1;  // reaped
        *error += "; " + std::string(qemu_program) + ": " + netproc::read_file(vm.dir + "/qemu.log");
        return false;
    }
    for (int i = 0; now_ms() < deadline && i < config.boot_timeout_ms / poll_step_ms + 1; ++i) {
        if (!netproc::running(qemu)) {
            vm.qemu = -1;
            *error = "qemu ended during boot: " + netproc::read_file(vm.dir + "/qemu.log") +
                     "\n" + console_tail(vm);
            return false;
        }
        // The pid is asked first: without a server the port is not looked up. Either question
        // fails quietly while the guest's control link is still down, which counts as not yet.
        if (server_pid(vm) > 0 && (!config.wait_for_listener || guest_listening(vm, ptpip_port))) {
            *out = std::move(vm);
            return true;
        }
        netproc::pause_ms(poll_step_ms * 5);
    }
    *error = std::string("the server did not ") + (config.wait_for_listener ? "listen" : "start") +
             " within the boot bound\n" + console_tail(vm);
    return false;
}

// The control tap exists from boot to shutdown, so its presence shows that a guest was set up
// here, not that qemu still runs.
bool guest_in(const std::string& netns) {
    return netproc::run_argv_in(netns, {ip_program, "link", "show", control_tap_name},
                                setup_timeout_ms) == 0;
}

std::string boot_commands_path(const std::string& netns) { return "/tmp/vxvm-boot-" + netns; }

// True means that qemu answered. HMP reports a command's own failure as text, so callers must look
// at *output, as device_add does.
bool monitor(Vm& vm, const std::string& command_line, std::string* output, std::string* error) {
    std::string answer;
    if (!qmp_execute(vm.qmp,
                     "{\"execute\":\"human-monitor-command\",\"arguments\":{\"command-line\":" +
                         json_string(command_line) + "}}",
                     &answer, error)) {
        return false;
    }
    *output = json_member(answer, "return");
    return true;
}

bool device_add(Vm& vm, const std::string& spec, std::string* error) {
    std::string output;
    if (!monitor(vm, "device_add " + spec, &output, error)) return false;
    // HMP prints nothing when the device was added.
    if (!output.empty()) {
        *error = "device_add " + spec + ": " + output;
        return false;
    }
    // An earlier device with this id may have left its deletion noted; the new one starts without
    // it.
    deleted_seen().erase({vm.qmp, id_of(spec)});
    return true;
}

bool device_del(Vm& vm, const std::string& id, int timeout_ms, std::string* error) {
    std::string answer;
    // Erased before the command goes out, because the event can come ahead of the answer and is
    // then noted by qmp_execute. Erasing afterwards would lose it.
    deleted_seen().erase({vm.qmp, id});
    // The answer says just that the removal was requested; the guest still has to let go of the
    // device, which DEVICE_DELETED reports.
    if (!qmp_execute(vm.qmp,
                     "{\"execute\":\"device_del\",\"arguments\":{\"id\":" + json_string(id) + "}}",
                     &answer, error)) {
        return false;
    }
    const int64_t deadline = now_ms() + timeout_ms;
    std::string line;
    // Tested before reading: when the event came ahead of the answer, no line is read at all.
    for (int i = 0; i < 1000 && !deleted_seen().count({vm.qmp, id}); ++i) {
        if (!qmp_line(vm.qmp, deadline, &line)) {
            *error = "no DEVICE_DELETED for " + id;
            return false;
        }
        note_event(vm.qmp, line);
    }
    return deleted_seen().count({vm.qmp, id}) > 0;
}

// One connection per command. The answer is a head line and then raw payload up to EOF: "ok 5", a
// newline and "hello" gives head "5" and payload "hello". Connecting, sending and reading share
// timeout_ms.
bool control(const Vm& vm, const std::string& command, int timeout_ms, Reply* reply,
             std::string* error) {
    const int64_t deadline = now_ms() + timeout_ms;
    int fd = control_connect(vm, deadline);
    if (fd < 0) {
        *error = "control port does not answer";
        return false;
    }
    std::string raw;
    bool whole = write_all(fd, command + "\n") && read_to_eof(fd, deadline, control_reply_max, &raw);
    close(fd);
    size_t eol = raw.find('\n');
    if (!whole || eol == std::string::npos) {
        *error = "control: no whole answer to " + command;
        return false;
    }
    const std::string head = raw.substr(0, eol);
    reply->payload = raw.substr(eol + 1);
    if (starts_with(head, "ok")) {
        // Drops "ok" and the space after it; a bare "ok" gives an empty head.
        reply->head = head.size() > 3 ? head.substr(3) : "";
        return true;
    }
    *error = "control: " + command + ": " + head;
    return false;
}

// Gives -1 when the control port does not answer and 0 when the head holds no number, so a caller
// tests for more than 0.
long server_pid(const Vm& vm) {
    Reply r;
    std::string error;
    if (!control(vm, "pid", control_timeout_ms, &r, &error)) return -1;
    return strtol(r.head.c_str(), nullptr, 10);
}

long server_starts(const Vm& vm) {
    Reply r;
    std::string error;
    if (!control(vm, "starts", control_timeout_ms, &r, &error)) return -1;
    return strtol(r.head.c_str(), nullptr, 10);
}

bool kill_server(const Vm& vm, int signal_number, std::string* error) {
    Reply r;
    return control(vm, "kill " + std::to_string(signal_number), control_timeout_ms, &r, error);
}

bool guest_file(const Vm& vm, const std::string& path, std::string* bytes, std::string* error) {
    Reply r;
    if (!control(vm, "cat " + path, control_timeout_ms, &r, error)) return false;
    // The head carries the byte count. EOF alone cannot tell a finished answer from a connection
    // closed early, so the two are compared.
    if (std::to_string(r.payload.size()) != r.head) {
        *error = "cat " + path + ": " + std::to_string(r.payload.size()) + " bytes of " + r.head;
        return false;
    }
    *bytes = std::move(r.payload);
    return true;
}

long guest_cpu_ticks(const Vm& vm, long pid) {
    std::string stat, error;
    // Refusing 0 and -1 lets server_pid's result be passed in unchecked.
    if (pid <= 0 || !guest_file(vm, "/proc/" + std::to_string(pid) + "/stat", &stat, &error))
        return -1;
    // Fields after the command name's ')': state is field 3, utime 14, stime 15.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return -1;
    // Skips the parenthesis and the space, so the first word read is field 3.
    std::istringstream in(stat.substr(close_paren + 2));
    std::string field;
    long utime = -1, stime = -1;
    for (int n = 3; n <= 15 && in >> field; ++n) {
        if (n == 14) utime = strtol(field.c_str(), nullptr, 10);
        if (n == 15) stime = strtol(field.c_str(), nullptr, 10);
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

bool run_guest(const Vm& vm, const std::vector<std::string>& argv, int timeout_s, RunResult* out,
               std::string* error) {
    std::string command = "run " + std::to_string(timeout_s);
    // Joined with single spaces and no quoting, so an argument containing a space would reach the
    // guest as two.
    for (const std::string& a : argv) command += " " + a;
    Reply r;
    // The program's own time comes on top of the control time-out: 30 s gives 45000 ms, so the
    // guest's limit strikes first.
    if (!control(vm, command, timeout_s * 1000 + control_timeout_ms, &r, error)) return false;
    std::istringstream head(r.head);
    size_t length = 0;
    // The head is status, user and system microseconds and output length: "0 12000 3000 5" goes
    // with five bytes of output.
    if (!(head >> out->status >> out->utime_us >> out->stime_us >> length) ||
        length != r.payload.size()) {
        *error = "run: bad answer " + r.head;
        return false;
    }
    out->output = std::move(r.payload);
    return true;
}

bool guest_listening(const Vm& vm, uint16_t port) {
    std::string tcp, error;
    if (!guest_file(vm, "/proc/net/tcp", &tcp, &error)) return false;
    char local[16];
    // The table prints ports as four hex digits: 8080 is looked for as ":1F90 ". The space, added
    // to the column below as well, ties the match to the column's end.
    snprintf(local, sizeof local, ":%04X ", port);
    std::istringstream lines(tcp);
    std::string line;
    // "sl local rem st ...": state 0A is LISTEN.
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string sl, loc, rem, st;
        // The table's heading fails the state test, so it needs no skipping.
        if (f >> sl >> loc >> rem >> st && (loc + " ").find(local) != std::string::npos &&
            st == "0A") {
            return true;
        }
    }
    return false;
}

// Looks at least once, even with a time-out of 0. The deadline is tested between looks, so a slow
// control answer can carry the call past it.
bool wait_listening(const Vm& vm, uint16_t port, int timeout_ms) {
    const int64_t deadline = now_ms() + timeout_ms;
    for (int i = 0; i <= timeout_ms / poll_step_ms + 1; ++i) {
        if (guest_listening(vm, port)) return true;
        if (now_ms() >= deadline) break;
        netproc::pause_ms(poll_step_ms);
    }
    return false;
}

std::vector<std::string> guest_usb_devices(const Vm& vm) {
    std::vector<std::string> devices;
    Reply r;
    std::string error;
    // A failed command gives an empty list, just as a bus without devices does.
    if (!control(vm, "ls /sys/bus/usb/devices", control_timeout_ms, &r, &error)) return devices;
    std::istringstream names(r.payload);
    std::string name;
    // "usb1" is a root hub, "1-1:1.0" an interface: devices are "B-P[.P...]".
    while (std::getline(names, name)) {
        if (!name.empty() && name.find(':') == std::string::npos && !starts_with(name, "usb")) {
            devices.push_back(name);
        }
    }
    return devices;
}

bool wait_usb_devices(const Vm& vm, size_t count, int timeout_ms) {
    const int64_t deadline = now_ms() + timeout_ms;
    for (int i = 0; i <= timeout_ms / poll_step_ms + 1; ++i) {
        // An exact count, so the same call waits for a device to appear or to go.
        if (guest_usb_devices(vm).size() == count) return true;
        if (now_ms() >= deadline) break;
        netproc::pause_ms(poll_step_ms);
    }
    return false;
}

std::string console_text(const Vm& vm) { return netproc::read_file(vm.console); }

std::string console_tail(const Vm& vm, size_t lines) {
    const std::string text = console_text(vm);
    size_t at = text.size();
    // Steps back one newline per round, and one round more than lines because the text's last
    // newline ends its last line. For "a\nb\nc\n" and one line it stops at the newline before c.
    for (size_t n = 0; n <= lines && at > 0; ++n) {
        at = text.rfind('\n', at - 1);
        // Fewer lines than asked for: the whole text is returned.
        if (at == std::string::npos) {
            at = 0;
            break;
        }
    }
    return "--- guest console (tail) ---\n" + text.substr(at);
}

}  // namespace vmrig
