// FUSE attachment of the virtual camera (see vcam_fuse.h).
//
// How a bulk transfer of the real libusb travels here: libusb submits a URB
// (SUBMITURB), polls the node for POLLOUT, and reaps completed URBs
// (REAPURBNDELAY) until EAGAIN; on its time-out it discards the URB
// (DISCARDURB) and reaps it with status -ENOENT. A poller is woken with
// fuse_lowlevel_notify_poll when a URB completes, or libusb would only
// notice at its next poll time-out.
#define FUSE_USE_VERSION 314

#include "fuse_usbfs/vcam_fuse.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vcam/usbfs.h"
#include "vcam/vcam.h"

namespace vcam {

namespace {

constexpr fuse_ino_t bus_inode = FUSE_ROOT_ID + 1;  // the "001" directory
constexpr fuse_ino_t first_node_inode = FUSE_ROOT_ID + 2;
// The tree never changes while mounted: the kernel may keep what it looked up.
constexpr double attribute_seconds = 3600.0;

// USB_SPEED_HIGH in the kernel's enum usb_device_speed (USBDEVFS_GET_SPEED).
constexpr int usb_speed_high = 3;

constexpr uint8_t request_type_device_in = 0x80;
constexpr uint8_t request_get_configuration = 0x08;

// Executables of qemu-user for a big-endian MIPS guest.
constexpr const char* big_endian_emulators[] = {"qemu-mips", "qemu-mips-static"};

// Character devices of the host's /dev that a program inside the namespace
// may need; the rest of /dev is hidden behind the tmpfs.
constexpr const char* kept_devices[] = {"null", "zero", "full", "random", "urandom", "tty", "fuse"};

// How long detach_bus() waits for the kernel to pass on the closes of a
// command that has just ended (FUSE delivers RELEASE asynchronously).
constexpr auto release_wait = std::chrono::seconds(3);
constexpr auto release_step = std::chrono::milliseconds(5);

// A USB 2.0 root hub: what every bus shows even with nothing plugged in, so
// libusb finds a bus when no camera is attached, as on a real box.
DeviceLayout root_hub_layout() {
    DeviceLayout hub = layout_of({interface_of(0, class_hub, {{0x81, endpoint_interrupt, 4}})});
    hub.vendor_id = 0x1d6b;  // Linux Foundation
    hub.product_id = 0x0002;  // 2.0 root hub
    return hub;
}

// ---- State ------------------------------------------------------------------

struct Urb {
    uint64_t address;  // the caller's URB (under qemu: qemu's host copy of it)
    uint8_t type;
    uint8_t endpoint;
    bool in;
    uint64_t buffer;  // the caller's buffer
    int length;       // buffer_length
    int status = 0;
    int actual = 0;
    std::vector<uint8_t> data;  // IN: what the camera sent, copied out at reap
};

struct Node {
    std::shared_ptr<Device> device;
    int address;
    std::string name;  // "002"
    fuse_ino_t inode;
};

// One open file of a node (one libusb handle, or an enumeration's read).
struct Client {
    Node* node;
    bool opened = false;     // device_open() accepted it
    bool big_endian = false;  // the caller runs under a big-endian qemu
    std::deque<Urb> pending;  // submitted, not answered yet
    std::deque<Urb> done;     // answered, waiting to be reaped
    std::vector<int> claims;  // interface numbers this file claimed
    fuse_pollhandle* poll = nullptr;
};

struct Bus {
    std::vector<std::unique_ptr<Node>> nodes;
    // Everything below is touched only by the serving thread while it runs.
    std::map<uint64_t, std::unique_ptr<Client>> clients;
    uint64_t next_handle = 1;
    size_t pending_bytes = 0;  // buffers of URBs submitted and not reaped

    fuse_session* session = nullptr;
    int wake = -1;  // eventfd: the camera queued something, or stop
    std::atomic<bool> stopping{false};
    std::atomic<size_t> client_count{0};
    std::thread server;
    bool mounted = false;
};

Bus* the_bus = nullptr;

// ---- Caller memory ------------------------------------------------------------

bool read_caller(pid_t pid, uint64_t address, void* out, size_t size) {
    if (size == 0) {
        return true;
    }
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool write_caller(pid_t pid, uint64_t address, const void* data, size_t size) {
    if (size == 0) {
        return true;
    }
    iovec local{const_cast<void*>(data), size};
    iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool runs_big_endian_emulator(pid_t pid) {
    char exe[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
    if (n <= 0) {
        return false;
    }
    exe[n] = '\0';
    const char* slash = strrchr(exe, '/');
    const char* base = slash != nullptr ? slash + 1 : exe;
    for (const char* name : big_endian_emulators) {
        if (strcmp(base, name) == 0) {
            return true;
        }
    }
    return false;
}

// ---- Tree -----------------------------------------------------------------------

Node* node_of(fuse_ino_t inode) {
    if (the_bus == nullptr || inode < first_node_inode) {
        return nullptr;
    }
    size_t index = inode - first_node_inode;
    return index < the_bus->nodes.size() ? the_bus->nodes[index].get() : nullptr;
}

Client* client_of(const fuse_file_info* fi) {
    auto it = the_bus->clients.find(fi->fh);
    return it != the_bus->clients.end() ? it->second.get() : nullptr;
}

// usbfs read(): the device descriptor with its 16-bit fields in the CPU's
// byte order (the kernel keeps it converted), then the configuration
// descriptors as the device sent them.
std::vector<uint8_t> node_contents(const Node& node, bool big_endian) {
    std::vector<uint8_t> bytes = descriptors(*node.device);
    if (big_endian && bytes.size() >= 18) {
        for (size_t at : {2, 8, 10, 12}) {  // bcdUSB, idVendor, idProduct, bcdDevice
            std::swap(bytes[at], bytes[at + 1]);
        }
    }
    return bytes;
}

bool attributes(fuse_ino_t inode, struct stat* st) {
    *st = {};
    st->st_ino = inode;
    st->st_uid = 0;
    st->st_gid = 0;
    if (inode == FUSE_ROOT_ID || inode == bus_inode) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return true;
    }
    if (Node* node = node_of(inode)) {
        st->st_mode = S_IFREG | 0664;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(descriptors(*node->device).size());
        return true;
    }
    return false;
}

void reply_entry(fuse_req_t req, fuse_ino_t inode) {
    fuse_entry_param entry{};
    entry.ino = inode;
    entry.attr_timeout = attribute_seconds;
    entry.entry_timeout = attribute_seconds;
    attributes(inode, &entry.attr);
    fuse_reply_entry(req, &entry);
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    char bus_name[8];
    snprintf(bus_name, sizeof bus_name, "%03d", usbfs_bus_number);
    if (parent == FUSE_ROOT_ID && strcmp(name, bus_name) == 0) {
        reply_entry(req, bus_inode);
        return;
    }
    if (parent == bus_inode) {
        for (const auto& node : the_bus->nodes) {
            if (node->name == name) {
                reply_entry(req, node->inode);
                return;
            }
        }
    }
    fuse_reply_err(req, ENOENT);
}

void op_getattr(fuse_req_t req, fuse_ino_t inode, fuse_file_info*) {
    struct stat st;
    if (!attributes(inode, &st)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_reply_attr(req, &st, attribute_seconds);
}

// libusb lists devices in the reverse order of their discovery and
// discovers them in directory order: the nodes are listed by rising
// address, and the first device of the bus has the highest.
void op_readdir(fuse_req_t req, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*) {
    std::vector<std::pair<std::string, fuse_ino_t>> entries = {{".", inode}, {"..", FUSE_ROOT_ID}};
    if (inode == FUSE_ROOT_ID) {
        char bus_name[8];
        snprintf(bus_name, sizeof bus_name, "%03d", usbfs_bus_number);
        entries.push_back({bus_name, bus_inode});
    } else if (inode == bus_inode) {
        for (size_t i = the_bus->nodes.size(); i-- > 0;) {
            entries.push_back({the_bus->nodes[i]->name, the_bus->nodes[i]->inode});
        }
    } else {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<char> buffer(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(offset); i < entries.size(); ++i) {
        struct stat st{};
        st.st_ino = entries[i].second;
        st.st_mode = entries[i].second < first_node_inode ? S_IFDIR : S_IFREG;
        size_t need = fuse_add_direntry(req, buffer.data() + used, size - used,
                                        entries[i].first.c_str(), &st, static_cast<off_t>(i + 1));
        if (need > size - used) {
            break;
        }
        used += need;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void op_open(fuse_req_t req, fuse_ino_t inode, fuse_file_info* fi) {
    Node* node = node_of(inode);
    if (node == nullptr) {
        fuse_reply_err(req, inode == FUSE_ROOT_ID || inode == bus_inode ? EISDIR : ENOENT);
        return;
    }
    int open_errno = layout(*node->device).open_errno;
    // EACCES is how a node without rights for this user looks: it still
    // reads (mode 0664), so enumeration finds the device and only opening
    // it for the transfers fails. Other errors refuse every open.
    bool writing = (fi->flags & O_ACCMODE) != O_RDONLY;
    if (open_errno != 0 && (open_errno != EACCES || writing)) {
        fuse_reply_err(req, open_errno);
        return;
    }
    auto client = std::make_unique<Client>();
    client->node = node;
    client->big_endian = runs_big_endian_emulator(fuse_req_ctx(req)->pid);
    // An unplugged camera still opens; every request then fails instead.
    client->opened = device_open(*node->device) == 0;
    fi->fh = the_bus->next_handle++;
    fi->direct_io = 1;
    the_bus->clients[fi->fh] = std::move(client);
    the_bus->client_count = the_bus->clients.size();
    if (fuse_reply_open(req, fi) != 0) {
        // The caller was interrupted and never gets the file: no release follows.
        Client& c = *the_bus->clients[fi->fh];
        if (c.opened) {
            device_close(*node->device);
        }
        the_bus->clients.erase(fi->fh);
        the_bus->client_count = the_bus->clients.size();
    }
}

void op_read(fuse_req_t req, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info* fi) {
    Node* node = node_of(inode);
    Client* client = client_of(fi);
    if (node == nullptr || client == nullptr) {
        fuse_reply_err(req, EBADF);
        return;
    }
    std::vector<uint8_t> bytes = node_contents(*node, client->big_endian);
    size_t from = std::min(bytes.size(), static_cast<size_t>(offset));
    size_t count = std::min(size, bytes.size() - from);
    fuse_reply_buf(req, reinterpret_cast<const char*>(bytes.data()) + from, count);
}

void forget_urb(Urb& urb) {
    the_bus->pending_bytes -= static_cast<size_t>(urb.length);
}

// The file was closed: the kernel drops its URBs and releases its claims.
void drop_client(uint64_t handle) {
    auto it = the_bus->clients.find(handle);
    if (it == the_bus->clients.end()) {
        return;
    }
    Client& client = *it->second;
    Device& device = *client.node->device;
    for (Urb& urb : client.pending) {
        if (urb.in) {
            cancel_in(device, urb.endpoint);
        }
        forget_urb(urb);
    }
    for (Urb& urb : client.done) {
        forget_urb(urb);
    }
    for (int number : client.claims) {
        device_release(device, number);
    }
    if (client.opened) {
        device_close(device);
    }
    if (client.poll != nullptr) {
        fuse_pollhandle_destroy(client.poll);
    }
    the_bus->clients.erase(it);
    the_bus->client_count = the_bus->clients.size();
}

void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    drop_client(fi->fh);
    fuse_reply_err(req, 0);
}

// ---- URB completion -----------------------------------------------------------

void wake_poller(Client& client) {
    if (client.poll != nullptr && !client.done.empty()) {
        fuse_lowlevel_notify_poll(client.poll);
        fuse_pollhandle_destroy(client.poll);
        client.poll = nullptr;
    }
}

// Asks the camera to answer an IN URB. True when it did (the URB is complete).
bool try_answer_in(Client& client, Urb& urb) {
    urb.data.resize(static_cast<size_t>(urb.length));
    uint8_t empty = 0;
    uint8_t* buffer = urb.length > 0 ? urb.data.data() : &empty;
    InResult result = handle_in(*client.node->device, urb.endpoint, buffer, urb.length);
    if (!result.ready) {
        urb.data = {};
        return false;
    }
    urb.status = urb_status(result.fault);
    urb.actual = result.fault == Fault::none ? result.length : 0;
    urb.data.resize(static_cast<size_t>(urb.actual));
    return true;
}

// Answers what the camera can answer now: per endpoint, the oldest pending
// IN URB first, as a pipe completes them in order.
void complete_ready(Client& client) {
    complete_in_order(client.pending, client.done,
                      [&client](Urb& urb) { return try_answer_in(client, urb); });
    wake_poller(client);
}

void complete_all() {
    for (auto& [handle, client] : the_bus->clients) {
        complete_ready(*client);
    }
}

// ---- ioctls -------------------------------------------------------------------

void reply_result(fuse_req_t req, int result) { fuse_reply_ioctl(req, result, nullptr, 0); }

uint64_t address_of(void* arg) { return reinterpret_cast<uintptr_t>(arg); }

void submit_urb(fuse_req_t req, Client& client, pid_t pid, uint64_t address) {
    usbdevfs_urb u{};
    if (!read_caller(pid, address, &u, sizeof u)) {
        fuse_reply_err(req, EFAULT);
        return;
    }
    if (!client.opened) {
        fuse_reply_err(req, ENODEV);
        return;
    }
    if (u.buffer_length < 0 || u.type == USBDEVFS_URB_TYPE_ISO) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    if (the_bus->pending_bytes + static_cast<size_t>(u.buffer_length) > usbfs_memory_limit) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    Urb urb;
    urb.address = address;
    urb.type = u.type;
    urb.endpoint = u.endpoint;
    urb.in = (u.endpoint & 0x80) != 0;
    urb.buffer = reinterpret_cast<uintptr_t>(u.buffer);
    urb.length = u.buffer_length;
    Device& device = *client.node->device;

    if (u.type == USBDEVFS_URB_TYPE_CONTROL) {
        // Setup packet and data stage travel in one buffer, both ways: the
        // whole of it goes back at reap.
        urb.data.resize(static_cast<size_t>(urb.length));
        if (!read_caller(pid, urb.buffer, urb.data.data(), urb.data.size())) {
            fuse_reply_err(req, EFAULT);
            return;
        }
        urb.status = usbfs_control(device, urb.data.data(), urb.length, &urb.actual);
        if (urb.status == -ENODEV) {
            fuse_reply_err(req, ENODEV);
            return;
        }
        urb.in = true;
        the_bus->pending_bytes += static_cast<size_t>(urb.length);
        client.done.push_back(std::move(urb));
    } else if (urb.in) {
        bool queued_behind = false;
        for (const Urb& earlier : client.pending) {
            queued_behind = queued_behind || earlier.endpoint == urb.endpoint;
        }
        bool answered = !queued_behind && try_answer_in(client, urb);
        if (answered && urb.status == -ENODEV) {
            fuse_reply_err(req, ENODEV);  // the device is gone: the kernel refuses the URB
            return;
        }
        the_bus->pending_bytes += static_cast<size_t>(urb.length);
        if (answered) {
            client.done.push_back(std::move(urb));
        } else {
            urb.data = {};  // a waiting URB holds no buffer of ours
            client.pending.push_back(std::move(urb));
        }
    } else {
        std::vector<uint8_t> data(static_cast<size_t>(urb.length));
        if (!read_caller(pid, urb.buffer, data.data(), data.size())) {
            fuse_reply_err(req, EFAULT);
            return;
        }
        Fault fault = handle_out(device, urb.endpoint, data.data(), urb.length);
        if (fault == Fault::vanished) {
            fuse_reply_err(req, ENODEV);
            return;
        }
        the_bus->pending_bytes += static_cast<size_t>(urb.length);
        if (fault == Fault::timeout) {
            client.pending.push_back(std::move(urb));  // until libusb discards it
        } else {
            urb.status = urb_status(fault);
            urb.actual = fault == Fault::none ? urb.length : 0;
            client.done.push_back(std::move(urb));
        }
        // A command may have made a reply ready for a waiting IN URB.
        complete_ready(client);
    }
    wake_poller(client);
    reply_result(req, 0);
}

// Copies the oldest completed URB back to the caller (IN data, status,
// length) and hands it its address, as the kernel's reap does.
void reap_urb(fuse_req_t req, Client& client, pid_t pid, uint64_t pointer_address) {
    if (client.done.empty()) {
        fuse_reply_err(req, EAGAIN);
        return;
    }
    Urb urb = std::move(client.done.front());
    client.done.pop_front();
    forget_urb(urb);
    const int32_t status = urb.status;
    const int32_t actual = urb.actual;
    const uint64_t address = urb.address;
    bool ok = (!urb.in || write_caller(pid, urb.buffer, urb.data.data(), urb.data.size())) &&
              write_caller(pid, urb.address + offsetof(usbdevfs_urb, status), &status,
                           sizeof status) &&
              write_caller(pid, urb.address + offsetof(usbdevfs_urb, actual_length), &actual,
                           sizeof actual) &&
              write_caller(pid, pointer_address, &address, sizeof address);
    if (!ok) {
        fuse_reply_err(req, EFAULT);
        return;
    }
    reply_result(req, 0);
}

// The argument is the caller's URB address itself.
void discard_urb(fuse_req_t req, Client& client, uint64_t address) {
    for (auto it = client.pending.begin(); it != client.pending.end(); ++it) {
        if (it->address != address) {
            continue;
        }
        if (it->in) {
            cancel_in(*client.node->device, it->endpoint);
        }
        it->status = -ENOENT;
        it->actual = 0;
        it->data = {};
        client.done.push_back(std::move(*it));
        client.pending.erase(it);
        wake_poller(client);
        reply_result(req, 0);
        return;
    }
    // Already complete: libusb then reaps it as it is.
    fuse_reply_err(req, EINVAL);
}

void reply_errno(fuse_req_t req, int error) {
    if (error == 0) {
        reply_result(req, 0);
    } else {
        fuse_reply_err(req, error);
    }
}

void claim(fuse_req_t req, Client& client, pid_t pid, uint64_t address) {
    unsigned int number = 0;
    if (!read_caller(pid, address, &number, sizeof number)) {
        fuse_reply_err(req, EFAULT);
        return;
    }
    int error = device_claim(*client.node->device, static_cast<int>(number));
    if (error == 0) {
        client.claims.push_back(static_cast<int>(number));
    }
    // usbfs: no interface with that number.
    reply_errno(req, error == EINVAL ? ENOENT : error);
}

// The endpoint's halt is the camera's own state: a stall lasts until this.
void clear_halt(fuse_req_t req, Client& client, pid_t pid, uint64_t address) {
    unsigned int endpoint = 0;
    if (!read_caller(pid, address, &endpoint, sizeof endpoint)) {
        fuse_reply_err(req, EFAULT);
        return;
    }
    int error = device_clear_halt(*client.node->device, static_cast<uint8_t>(endpoint));
    // usbfs: no such endpoint on the claimed interfaces.
    reply_errno(req, error == EINVAL ? ENOENT : error);
}

void release(fuse_req_t req, Client& client, pid_t pid, uint64_t address) {
    unsigned int number = 0;
    if (!read_caller(pid, address, &number, sizeof number)) {
        fuse_reply_err(req, EFAULT);
        return;
    }
    int error = device_release(*client.node->device, static_cast<int>(number));
    for (auto it = client.claims.begin(); it != client.claims.end(); ++it) {
        if (*it == static_cast<int>(number)) {
            client.claims.erase(it);
            break;
        }
    }
    reply_errno(req, error);
}

// _IOW: the request came in; the driver's name goes back by hand.
void get_driver(fuse_req_t req, Client& client, pid_t pid, uint64_t address, const void* in,
                size_t in_size) {
    usbdevfs_getdriver request{};
    if (in_size < sizeof request) {
        fuse_reply_err(req, EFAULT);
        return;
    }
    memcpy(&request, in, sizeof request);
    Device& device = *client.node->device;
    int number = static_cast<int>(request.interface);
    int active = device_driver_active(device, number);
    const char* name = nullptr;
    if (active == 1) {
        name = kernel_driver_name;
    } else if (active == 0 && claimed(device, number)) {
        name = usbfs_driver_name;
    }
    if (active < 0 && active != -EINVAL) {
        fuse_reply_err(req, -active);
        return;
    }
    if (name == nullptr) {
        fuse_reply_err(req, ENODATA);  // no driver (an unknown interface has none either)
        return;
    }
    char driver[sizeof request.driver] = {};
    snprintf(driver, sizeof driver, "%s", name);
    if (!write_caller(pid, address + offsetof(usbdevfs_getdriver, driver), driver, sizeof driver)) {
        fuse_reply_err(req, EFAULT);
        return;
    }
    reply_result(req, 0);
}

void driver_ioctl(fuse_req_t req, Client& client, const void* in, size_t in_size) {
    usbdevfs_ioctl request{};
    if (in_size < sizeof request) {
        fuse_reply_err(req, EFAULT);
        return;
    }
    memcpy(&request, in, sizeof request);
    if (request.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        reply_errno(req, device_detach(*client.node->device, request.ifno));
        return;
    }
    // Re-attaching a kernel driver (USBDEVFS_CONNECT) is not modelled.
    fuse_reply_err(req, ENOTTY);
}

void disconnect_claim(fuse_req_t req, Client& client, pid_t pid, uint64_t address) {
    usbdevfs_disconnect_claim request{};
    if (!read_caller(pid, address, &request, sizeof request)) {
        fuse_reply_err(req, EFAULT);
        return;
    }
    Device& device = *client.node->device;
    int number = static_cast<int>(request.interface);
    if (device_driver_active(device, number) == 1) {
        device_detach(device, number);
    }
    int error = device_claim(device, number);
    if (error == 0) {
        client.claims.push_back(number);
    }
    reply_errno(req, error);
}

// Only GET_CONFIGURATION is answered (libusb asks it while enumerating).
void control(fuse_req_t req, Client& client, pid_t pid, const void* in, size_t in_size) {
    usbdevfs_ctrltransfer request{};
    if (in_size < sizeof request) {
        fuse_reply_err(req, EFAULT);
        return;
    }
    if (client.big_endian) {
        // qemu 7.2 passes ctrl.data on untranslated (see tests/system/rig.h):
        // an answer would land beside the caller's buffer. Refused, libusb
        // assumes configuration 1.
        fuse_reply_err(req, EIO);
        return;
    }
    memcpy(&request, in, sizeof request);
    if (request.bRequestType == request_type_device_in &&
        request.bRequest == request_get_configuration && request.wLength >= 1) {
        uint8_t value = layout(*client.node->device).has_configuration ? 1 : 0;
        if (!write_caller(pid, reinterpret_cast<uintptr_t>(request.data), &value, sizeof value)) {
            fuse_reply_err(req, EFAULT);
            return;
        }
        reply_result(req, 1);
        return;
    }
    fuse_reply_err(req, EPIPE);
}

void connect_info(fuse_req_t req, Client& client, pid_t pid, uint64_t address) {
    usbdevfs_connectinfo info{};
    info.devnum = static_cast<unsigned int>(client.node->address);
    info.slow = 0;
    if (!write_caller(pid, address, &info, sizeof info)) {
        fuse_reply_err(req, EFAULT);
        return;
    }
    reply_result(req, 0);
}

void op_ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void* arg, fuse_file_info* fi,
              unsigned, const void* in, size_t in_size, size_t) {
    Client* client = client_of(fi);
    if (client == nullptr) {
        fuse_reply_err(req, EBADF);
        return;
    }
    pid_t pid = fuse_req_ctx(req)->pid;
    uint64_t address = address_of(arg);
    switch (cmd) {
        case USBDEVFS_GET_CAPABILITIES:
            fuse_reply_ioctl(req, 0, &usbfs_capabilities, sizeof usbfs_capabilities);
            return;
        case USBDEVFS_SUBMITURB:
            submit_urb(req, *client, pid, address);
            return;
        case USBDEVFS_REAPURBNDELAY:
        case USBDEVFS_REAPURB:  // never blocks here: libusb polls first
            reap_urb(req, *client, pid, address);
            return;
        case USBDEVFS_DISCARDURB:
            discard_urb(req, *client, address);
            return;
        case USBDEVFS_CLAIMINTERFACE:
            claim(req, *client, pid, address);
            return;
        case USBDEVFS_RELEASEINTERFACE:
            release(req, *client, pid, address);
            return;
        case USBDEVFS_GETDRIVER:
            get_driver(req, *client, pid, address, in, in_size);
            return;
        case USBDEVFS_IOCTL:
            driver_ioctl(req, *client, in, in_size);
            return;
        case USBDEVFS_DISCONNECT_CLAIM:
            disconnect_claim(req, *client, pid, address);
            return;
        case USBDEVFS_CONTROL:
            control(req, *client, pid, in, in_size);
            return;
        case USBDEVFS_CONNECTINFO:
            connect_info(req, *client, pid, address);
            return;
        case USBDEVFS_GET_SPEED:
            reply_result(req, usb_speed_high);
            return;
        case USBDEVFS_CLEAR_HALT:
            clear_halt(req, *client, pid, address);
            return;
        case USBDEVFS_RESETEP:
        case USBDEVFS_RESET:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
            // Accepted and not modelled: the camera keeps no configuration
            // state that these would change.
            reply_result(req, 0);
            return;
        default:
            break;
    }
    fprintf(stderr, "vcam_fuse: unhandled usbdevfs ioctl 0x%x on %s\n", cmd,
            client->node->name.c_str());
    fuse_reply_err(req, ENOTTY);
}

// POLLOUT while a completed URB waits to be reaped, as usbfs reports it.
void op_poll(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, fuse_pollhandle* ph) {
    Client* client = client_of(fi);
    if (client == nullptr) {
        if (ph != nullptr) {
            fuse_pollhandle_destroy(ph);
        }
        fuse_reply_err(req, EBADF);
        return;
    }
    if (ph != nullptr) {
        if (client->poll != nullptr) {
            fuse_pollhandle_destroy(client->poll);
        }
        client->poll = ph;
    }
    fuse_reply_poll(req, client->done.empty() ? 0 : POLLOUT | POLLWRNORM);
}

// ---- Serving thread -------------------------------------------------------------

void wake(Bus& bus) {
    uint64_t one = 1;
    if (write(bus.wake, &one, sizeof one) < 0) {
        // Full counter: a wake-up is pending anyway.
    }
}

void serve(Bus* bus) {
    fuse_buf buf{};
    const int fd = fuse_session_fd(bus->session);
    while (!bus->stopping) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {bus->wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            if (read(bus->wake, &count, sizeof count) < 0) {
                // Nothing to read: another wake-up raced this one.
            }
            complete_all();
        }
        if (fds[0].revents & POLLIN) {
            int got = fuse_session_receive_buf(bus->session, &buf);
            if (got == -EINTR || got == -EAGAIN) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            fuse_session_process_buf(bus->session, &buf);
        } else if (fds[0].revents & (POLLERR | POLLHUP)) {
            break;
        }
        if (fuse_session_exited(bus->session)) {
            break;
        }
    }
    free(buf.mem);
}

// ---- Mount namespace ------------------------------------------------------------

bool fail_with(const std::string& what) {
    fprintf(stderr, "vcam_fuse: %s: %s\n", what.c_str(), strerror(errno));
    return false;
}

// A private mount namespace with a /dev of our own (the kept devices and
// the usual links) and an empty /sys.
bool enter_private_namespace() {
    struct Kept {
        const char* name;
        struct stat st;
    };
    std::vector<Kept> kept;
    for (const char* name : kept_devices) {
        Kept k{name, {}};
        if (stat((std::string("/dev/") + name).c_str(), &k.st) == 0 && S_ISCHR(k.st.st_mode)) {
            kept.push_back(k);
        }
    }
    if (unshare(CLONE_NEWNS) != 0) {
        return fail_with("unshare(CLONE_NEWNS)");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return fail_with("making / private");
    }
    if (mount("vcam-dev", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m") != 0) {
        return fail_with("tmpfs on /dev");
    }
    for (const Kept& k : kept) {
        std::string path = std::string("/dev/") + k.name;
        if (mknod(path.c_str(), k.st.st_mode, k.st.st_rdev) != 0 ||
            chmod(path.c_str(), k.st.st_mode & 07777) != 0) {
            return fail_with("mknod " + path);
        }
    }
    const std::pair<const char*, const char*> links[] = {{"/proc/self/fd", "/dev/fd"},
                                                         {"/proc/self/fd/0", "/dev/stdin"},
                                                         {"/proc/self/fd/1", "/dev/stdout"},
                                                         {"/proc/self/fd/2", "/dev/stderr"}};
    for (const auto& [target, path] : links) {
        if (symlink(target, path) != 0) {
            return fail_with(std::string("symlink ") + path);
        }
    }
    if (mkdir("/dev/shm", 01777) != 0 || mkdir("/dev/bus", 0755) != 0 ||
        mkdir(fuse_bus_root, 0755) != 0) {
        return fail_with("directories in /dev");
    }
    // libusb scans /dev/bus/usb only when /sys is no sysfs; the host's holds
    // no USB, which would make libusb_init fail.
    const unsigned long sys_flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    if (mount("vcam-sys", "/sys", "tmpfs", sys_flags, "mode=0755,size=64k") != 0) {
        return fail_with("tmpfs on /sys");
    }
    return true;
}

bool start_session(Bus& bus) {
    fuse_lowlevel_ops ops{};
    ops.lookup = op_lookup;
    ops.getattr = op_getattr;
    ops.readdir = op_readdir;
    ops.open = op_open;
    ops.read = op_read;
    ops.release = op_release;
    ops.ioctl = op_ioctl;
    ops.poll = op_poll;
    const char* argv[] = {"vcam-fuse", "-o", "fsname=vcam-usbfs"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    bus.session = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    if (bus.session == nullptr) {
        fprintf(stderr, "vcam_fuse: cannot create the FUSE session\n");
        return false;
    }
    if (fuse_session_mount(bus.session, fuse_bus_root) != 0) {
        fprintf(stderr, "vcam_fuse: cannot mount on %s\n", fuse_bus_root);
        return false;
    }
    bus.mounted = true;
    bus.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (bus.wake < 0) {
        return fail_with("eventfd");
    }
    return true;
}

void free_bus(Bus* bus) {
    if (bus->session != nullptr) {
        if (bus->mounted) {
            fuse_session_unmount(bus->session);
        }
        fuse_session_destroy(bus->session);
    }
    if (bus->wake >= 0) {
        close(bus->wake);
    }
    delete bus;
}

bool namespace_entered = false;

}  // namespace

bool attach_bus(const std::vector<std::shared_ptr<Device>>& devices) {
    if (!usbfs_bus_acceptable("vcam_fuse", the_bus != nullptr, devices.size())) return false;
    if (!namespace_entered) {
        if (!enter_private_namespace()) {
            return false;
        }
        namespace_entered = true;
    }
    auto* bus = new Bus;
    std::vector<std::shared_ptr<Device>> on_bus = devices;
    on_bus.push_back(make_device(root_hub_layout(), Behaviour::scripted));
    for (size_t i = 0; i < on_bus.size(); ++i) {
        auto node = std::make_unique<Node>();
        node->device = on_bus[i];
        // The first device of the bus gets the highest address (see
        // op_readdir); the hub, last in the list, the lowest.
        node->address = i < devices.size()
                            ? usbfs_first_device_address + static_cast<int>(devices.size() - 1 - i)
                            : usbfs_root_hub_address;
        char name[8];
        snprintf(name, sizeof name, "%03d", node->address);
        node->name = name;
        node->inode = first_node_inode + i;
        bus->nodes.push_back(std::move(node));
    }
    the_bus = bus;
    if (!start_session(*bus)) {
        the_bus = nullptr;
        free_bus(bus);
        return false;
    }
    for (auto& node : bus->nodes) {
        set_in_listener(*node->device, [bus] { wake(*bus); });
    }
    bus->server = std::thread(serve, bus);
    return true;
}

void detach_bus() {
    Bus* bus = the_bus;
    if (bus == nullptr) {
        return;
    }
    // Closes of a command that has just ended reach us a little later.
    auto limit = std::chrono::steady_clock::now() + release_wait;
    while (bus->client_count > 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(release_step);
    }
    for (auto& node : bus->nodes) {
        set_in_listener(*node->device, {});
    }
    bus->stopping = true;
    wake(*bus);
    bus->server.join();
    // Files still open (a program that outlived its command) are closed as
    // the kernel would close them.
    while (!bus->clients.empty()) {
        drop_client(bus->clients.begin()->first);
    }
    the_bus = nullptr;
    free_bus(bus);
}

std::string fuse_bus_dir() { return the_bus != nullptr ? fuse_bus_root : std::string(); }

void prepare_process(int, char**) {}

bool timeouts_are_real() { return true; }

}  // namespace vcam
