// umockdev attachment of the virtual camera (see vcam_umockdev.h).
//
// How a bulk transfer of the real libusb travels here: libusb submits a URB
// (SUBMITURB), polls the device node for POLLOUT, and reaps completed URBs
// (REAPURBNDELAY) until EAGAIN; on its time-out it discards the URB
// (DISCARDURB) and reaps it with status -ENOENT. umockdev forwards each ioctl
// to the handler below over a socket and lets it read and write the client's
// memory. umockdev's device node is a regular file, which always polls ready
// and would make libusb spin; it is replaced by a FIFO that is kept full
// (no POLLOUT) while nothing can be reaped and drained while something can.
#include "umockdev/vcam_umockdev.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vcam/usbfs.h"

namespace vcam {

namespace {

// One page: a single byte makes the pipe "full" for poll, so filling and
// draining it stay cheap.
constexpr int fifo_size = 4096;
// How often the worker looks for closed device fds (umockdev tells of none),
// so also how soon a closed handle shows in open_count().
constexpr unsigned int tick_ms = 5;
// Bound on every wait for umockdev's worker thread.
constexpr auto settle_limit = std::chrono::seconds(5);
// umockdev finishes an ioctl handler's removal over a few dispatches of its
// worker; each barrier lets one round of them run.
constexpr int detach_barriers = 3;

// A read-only sysctl: opening it for writing fails with EACCES even for root
// (procfs sysctls ignore CAP_DAC_OVERRIDE), which is how a device node
// without access rights looks to libusb.
constexpr const char* access_denied_target = "/proc/sys/kernel/version";

struct Urb {
    UMockdevIoctlData* data;  // the resolved URB; our reference
    uint8_t endpoint;
    bool in;
    size_t memory = 0;  // taken from the device's usbfs cap until reaped
};

usbdevfs_urb* urb_of(const Urb& urb) { return reinterpret_cast<usbdevfs_urb*>(urb.data->data); }

// One open fd of a device node (one libusb handle).
struct Client {
    UMockdevIoctlClient* client;  // our reference
    bool opened = false;          // device_open() accepted it
    std::deque<Urb> pending;  // submitted, not answered yet
    std::deque<Urb> done;     // answered, waiting to be reaped
    std::vector<int> claims;  // interface numbers this fd claimed
};

struct Node {
    std::shared_ptr<Device> device;
    std::string syspath;  // as umockdev added it
    std::string devnode;  // /dev/bus/usb/001/00N
    int fifo = -1;        // our end of the FIFO node, or -1 (open fails)
    bool fifo_full = false;
    UMockdevIoctlBase* handler = nullptr;
    std::vector<std::unique_ptr<Client>> clients;
};

struct Bus {
    std::vector<std::unique_ptr<Node>> nodes;
    GSource* tick = nullptr;  // on the worker's context
};

// One testbed for the life of the process: umockdev leaks two fds (its
// default ioctl listener and its worker's context) with every testbed it
// destroys, so detach_bus() empties it instead. Its worker thread serves
// every handler and the tick.
struct Testbed {
    UMockdevTestbed* testbed = nullptr;
    std::string root;
    GMainContext* worker = nullptr;  // learnt from the first connection
};

// Guards everything the worker thread and the test's thread share below.
std::mutex state_mutex;
std::condition_variable state_changed;
Testbed process_testbed;
// Set by attach_bus() before the first handler is attached; cleared by
// detach_bus() once no handler of ours can run any more.
Bus* the_bus = nullptr;

void release_urb(Urb& urb) {
    umockdev_ioctl_data_unref(urb.data);
    urb.data = nullptr;
}

// ---- FIFO device node -------------------------------------------------------

void fill_fifo(Node& node) {
    static const char filler[fifo_size] = {};
    while (write(node.fifo, filler, sizeof filler) > 0) {
    }
    node.fifo_full = true;
}

void drain_fifo(Node& node) {
    char sink[fifo_size];
    while (read(node.fifo, sink, sizeof sink) > 0) {
    }
    node.fifo_full = false;
}

// The node polls ready for libusb exactly while some URB can be reaped.
void update_fifo(Node& node) {
    if (node.fifo < 0) {
        return;
    }
    bool reapable = false;
    for (const auto& client : node.clients) {
        reapable = reapable || !client->done.empty();
    }
    if (reapable && node.fifo_full) {
        drain_fifo(node);
    } else if (!reapable && !node.fifo_full) {
        fill_fifo(node);
    }
}

int make_fifo_node(const std::string& path) {
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0666) != 0) {
        return -1;
    }
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        fcntl(fd, F_SETPIPE_SZ, fifo_size);
    }
    return fd;
}

// Makes opening the node fail the way open_errno asks. False when that
// errno cannot be produced here.
bool make_failing_node(const std::string& path, int open_errno) {
    unlink(path.c_str());
    switch (open_errno) {
        case EACCES: {
            if (symlink(access_denied_target, path.c_str()) != 0) {
                return false;
            }
            int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
                return false;
            }
            return errno == EACCES;
        }
        case ENOENT:
            return true;
        case EISDIR:
            return mkdir(path.c_str(), 0755) == 0;
        default:
            return false;
    }
}

// ---- URB completion -----------------------------------------------------------

// Asks the camera to answer an IN URB. True when it did (the URB is complete).
bool try_answer_in(Node& node, Urb& urb) {
    usbdevfs_urb* u = urb_of(urb);
    uint8_t empty = 0;
    uint8_t* buffer = u->buffer_length > 0 ? static_cast<uint8_t*>(u->buffer) : &empty;
    InResult result = handle_in(*node.device, urb.endpoint, buffer, u->buffer_length);
    if (!result.ready) {
        return false;
    }
    u->status = urb_status(result.fault);
    u->actual_length = result.fault == Fault::none ? result.length : 0;
    return true;
}

// Answers what the camera can answer now: per client and endpoint, the
// oldest pending IN URB first, as a pipe completes them in order.
void complete_ready(Node& node) {
    for (auto& client : node.clients) {
        complete_in_order(client->pending, client->done,
                          [&node](Urb& urb) { return try_answer_in(node, urb); });
    }
    update_fifo(node);
}

// ---- Clients ------------------------------------------------------------------

Client* find_client(Node& node, UMockdevIoctlClient* client) {
    for (auto& c : node.clients) {
        if (c->client == client) {
            return c.get();
        }
    }
    return nullptr;
}

// The fd was closed: the kernel releases its claims and drops its URBs.
void drop_client(Node& node, Client& client) {
    for (auto& urb : client.pending) {
        if (urb.in) {
            cancel_in(*node.device, urb.endpoint);
        }
        give_transfer_memory(*node.device, urb.memory);
        release_urb(urb);
    }
    for (auto& urb : client.done) {
        give_transfer_memory(*node.device, urb.memory);
        release_urb(urb);
    }
    for (int interface_number : client.claims) {
        device_release(*node.device, interface_number);
    }
    if (client.opened) {
        device_close(*node.device);
    }
    g_object_unref(client.client);
    for (auto it = node.clients.begin(); it != node.clients.end(); ++it) {
        if (it->get() == &client) {
            node.clients.erase(it);
            break;
        }
    }
}

// umockdev signals no disconnect (neither "client-vanished" nor a
// notification of "connected"), so closed fds are found by looking.
void drop_closed_clients(Node& node) {
    for (size_t i = node.clients.size(); i-- > 0;) {
        if (!umockdev_ioctl_client_get_connected(node.clients[i]->client)) {
            drop_client(node, *node.clients[i]);
        }
    }
}

void on_client_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user_data) {
    Node* node = static_cast<Node*>(user_data);
    std::lock_guard lock(state_mutex);
    if (process_testbed.worker == nullptr) {
        // attach_bus()'s own connection, made to learn the worker's context.
        process_testbed.worker = g_main_context_ref_thread_default();
        state_changed.notify_all();
        return;
    }
    auto c = std::make_unique<Client>();
    c->client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
    // The open itself already succeeded (layouts that refuse it have no
    // handler); an unplugged camera then fails every request instead.
    c->opened = device_open(*node->device) == 0;
    node->clients.push_back(std::move(c));
}

// Work on the worker thread: closed fds, and IN requests that something
// queued since (by a test, or by the camera) can answer now.
void serve_waiting() {
    std::lock_guard lock(state_mutex);
    if (the_bus != nullptr) {
        for (auto& node : the_bus->nodes) {
            drop_closed_clients(*node);
            complete_ready(*node);
        }
    }
    state_changed.notify_all();
}

gboolean on_tick(gpointer) {
    serve_waiting();
    return G_SOURCE_CONTINUE;
}

gboolean on_queued(gpointer) {
    serve_waiting();
    return G_SOURCE_REMOVE;
}

// The camera's "something was queued for IN" callback. It may run on any
// thread, inside handle_out() on the worker too (with state_mutex held), so
// it only asks the worker to look.
void post_to_worker(GMainContext* worker) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, on_queued, nullptr, nullptr);
    g_source_attach(source, worker);
    g_source_unref(source);
}

struct Barrier {
    std::mutex mutex;
    std::condition_variable done;
    bool passed = false;
};

gboolean on_barrier(gpointer data) {
    auto* barrier = static_cast<Barrier*>(data);
    std::lock_guard lock(barrier->mutex);
    barrier->passed = true;
    barrier->done.notify_all();
    return G_SOURCE_REMOVE;
}

// Waits until the worker has dispatched everything queued before now.
void pass_barrier(GMainContext* worker) {
    Barrier barrier;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_LOW);
    g_source_set_callback(source, on_barrier, &barrier, nullptr);
    g_source_attach(source, worker);
    {
        std::unique_lock lock(barrier.mutex);
        barrier.done.wait_for(lock, settle_limit, [&] { return barrier.passed; });
    }
    // Removed if it never ran, so it cannot touch the barrier later.
    g_source_destroy(source);
    g_source_unref(source);
}

// ---- ioctls -------------------------------------------------------------------

struct Answer {
    long result;
    int error;
};

constexpr Answer ok{0, 0};
Answer fail(int error) { return {-1, error}; }
Answer from_errno(int error) { return error == 0 ? ok : fail(error); }

// The ioctl's argument resolved as a pointer to size bytes of client memory
// (umockdev copies it in now and back on completion). Null on failure.
UMockdevIoctlData* resolve_arg(UMockdevIoctlClient* client, size_t size) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    return umockdev_ioctl_data_resolve(arg, 0, size, nullptr);
}

template <typename T>
T* view(UMockdevIoctlData* data) {
    return reinterpret_cast<T*>(data->data);
}

Answer submit_urb(Node& node, Client& client, UMockdevIoctlClient* ioctl_client) {
    UMockdevIoctlData* data = resolve_arg(ioctl_client, sizeof(usbdevfs_urb));
    if (data == nullptr) {
        return fail(EFAULT);
    }
    Urb urb{data, view<usbdevfs_urb>(data)->endpoint,
            (view<usbdevfs_urb>(data)->endpoint & 0x80) != 0};
    usbdevfs_urb* u = urb_of(urb);
    if (u->buffer_length < 0) {
        release_urb(urb);
        return fail(EINVAL);
    }
    // usbfs refuses a URB that would take all pending ones above its cap.
    if (!take_transfer_memory(*node.device, static_cast<size_t>(u->buffer_length))) {
        release_urb(urb);
        return fail(ENOMEM);
    }
    urb.memory = static_cast<size_t>(u->buffer_length);
    if (u->buffer_length > 0) {
        UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
            data, offsetof(usbdevfs_urb, buffer), static_cast<size_t>(u->buffer_length), nullptr);
        if (buffer == nullptr) {
            give_transfer_memory(*node.device, urb.memory);
            release_urb(urb);
            return fail(EFAULT);
        }
        // The URB holds the buffer now; u->buffer points at our copy.
        umockdev_ioctl_data_unref(buffer);
        u = urb_of(urb);
    }
    u->status = 0;
    u->actual_length = 0;

    if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
        int actual = 0;
        u->status = usbfs_control(*node.device, static_cast<uint8_t*>(u->buffer), u->buffer_length,
                                  &actual);
        if (u->status == -ENODEV) {
            give_transfer_memory(*node.device, urb.memory);
            release_urb(urb);
            return fail(ENODEV);
        }
        u->actual_length = actual;
        client.done.push_back(urb);
    } else if (u->type == USBDEVFS_URB_TYPE_ISO) {
        u->status = -EPIPE;  // no isochronous endpoint: what a device without one shows
        client.done.push_back(urb);
    } else if (urb.in) {
        uint8_t empty = 0;
        uint8_t* buffer = u->buffer_length > 0 ? static_cast<uint8_t*>(u->buffer) : &empty;
        InResult result = handle_in(*node.device, urb.endpoint, buffer, u->buffer_length);
        if (result.ready && result.fault == Fault::vanished) {
            give_transfer_memory(*node.device, urb.memory);
            release_urb(urb);
            return fail(ENODEV);
        }
        if (result.ready) {
            u->status = urb_status(result.fault);
            u->actual_length = result.fault == Fault::none ? result.length : 0;
            client.done.push_back(urb);
        } else {
            client.pending.push_back(urb);
        }
    } else {
        Fault fault = handle_out(*node.device, urb.endpoint, static_cast<const uint8_t*>(u->buffer),
                                 u->buffer_length);
        if (fault == Fault::vanished) {
            give_transfer_memory(*node.device, urb.memory);
            release_urb(urb);
            return fail(ENODEV);
        }
        if (fault == Fault::timeout) {
            client.pending.push_back(urb);  // until libusb discards it
        } else {
            u->status = urb_status(fault);
            u->actual_length = fault == Fault::none ? u->buffer_length : 0;
            client.done.push_back(urb);
        }
        // A command may have made a reply ready for a waiting IN URB.
        complete_ready(node);
    }
    update_fifo(node);
    return ok;
}

Answer reap_urb(Node& node, Client& client, UMockdevIoctlClient* ioctl_client) {
    if (client.done.empty()) {
        return fail(EAGAIN);
    }
    UMockdevIoctlData* pointer = resolve_arg(ioctl_client, sizeof(void*));
    if (pointer == nullptr) {
        return fail(EFAULT);
    }
    Urb urb = client.done.front();
    client.done.pop_front();
    // Writes the URB (status, length, IN data) back and hands its address
    // to the client on completion.
    umockdev_ioctl_data_set_ptr(pointer, 0, urb.data);
    umockdev_ioctl_data_unref(pointer);
    give_transfer_memory(*node.device, urb.memory);
    release_urb(urb);
    update_fifo(node);
    return ok;
}

Answer discard_urb(Node& node, Client& client, UMockdevIoctlClient* ioctl_client) {
    // The argument is the client's URB address itself.
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(ioctl_client);
    gulong address = 0;
    memcpy(&address, arg->data, sizeof address);
    for (auto it = client.pending.begin(); it != client.pending.end(); ++it) {
        if (it->data->client_addr != address) {
            continue;
        }
        if (it->in) {
            cancel_in(*node.device, it->endpoint);
        }
        urb_of(*it)->status = -ENOENT;
        urb_of(*it)->actual_length = 0;
        client.done.push_back(*it);
        client.pending.erase(it);
        update_fifo(node);
        return ok;
    }
    // Already complete: libusb then reaps it as it is.
    return fail(EINVAL);
}

Answer interface_request(UMockdevIoctlClient* ioctl_client, unsigned int* number) {
    UMockdevIoctlData* data = resolve_arg(ioctl_client, sizeof(unsigned int));
    if (data == nullptr) {
        return fail(EFAULT);
    }
    *number = *view<unsigned int>(data);
    umockdev_ioctl_data_unref(data);
    return ok;
}

Answer claim(Node& node, Client& client, UMockdevIoctlClient* ioctl_client) {
    unsigned int number = 0;
    Answer read = interface_request(ioctl_client, &number);
    if (read.result != 0) {
        return read;
    }
    int error = device_claim(*node.device, static_cast<int>(number));
    if (error == 0) {
        client.claims.push_back(static_cast<int>(number));
    }
    // usbfs: no interface with that number.
    return from_errno(error == EINVAL ? ENOENT : error);
}

Answer release(Node& node, Client& client, UMockdevIoctlClient* ioctl_client) {
    unsigned int number = 0;
    Answer read = interface_request(ioctl_client, &number);
    if (read.result != 0) {
        return read;
    }
    int error = device_release(*node.device, static_cast<int>(number));
    for (auto it = client.claims.begin(); it != client.claims.end(); ++it) {
        if (*it == static_cast<int>(number)) {
            client.claims.erase(it);
            break;
        }
    }
    return from_errno(error);
}

Answer get_driver(Node& node, UMockdevIoctlClient* ioctl_client) {
    UMockdevIoctlData* data = resolve_arg(ioctl_client, sizeof(usbdevfs_getdriver));
    if (data == nullptr) {
        return fail(EFAULT);
    }
    auto* request = view<usbdevfs_getdriver>(data);
    int number = static_cast<int>(request->interface);
    int active = device_driver_active(*node.device, number);
    Answer answer = ok;
    if (active == -EINVAL) {
        answer = fail(ENODATA);  // usbfs: no such interface has no driver
    } else if (active < 0) {
        answer = fail(-active);
    } else if (active == 1) {
        snprintf(request->driver, sizeof request->driver, "%s", kernel_driver_name);
    } else if (claimed(*node.device, number)) {
        snprintf(request->driver, sizeof request->driver, "%s", usbfs_driver_name);
    } else {
        answer = fail(ENODATA);
    }
    umockdev_ioctl_data_unref(data);
    return answer;
}

Answer driver_ioctl(Node& node, UMockdevIoctlClient* ioctl_client) {
    UMockdevIoctlData* data = resolve_arg(ioctl_client, sizeof(usbdevfs_ioctl));
    if (data == nullptr) {
        return fail(EFAULT);
    }
    usbdevfs_ioctl request = *view<usbdevfs_ioctl>(data);
    umockdev_ioctl_data_unref(data);
    if (request.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        return from_errno(device_detach(*node.device, request.ifno));
    }
    // Re-attaching a kernel driver (USBDEVFS_CONNECT) is not modelled.
    return fail(ENOTTY);
}

Answer disconnect_claim(Node& node, Client& client, UMockdevIoctlClient* ioctl_client) {
    UMockdevIoctlData* data = resolve_arg(ioctl_client, sizeof(usbdevfs_disconnect_claim));
    if (data == nullptr) {
        return fail(EFAULT);
    }
    usbdevfs_disconnect_claim request = *view<usbdevfs_disconnect_claim>(data);
    umockdev_ioctl_data_unref(data);
    int number = static_cast<int>(request.interface);
    if (device_driver_active(*node.device, number) == 1) {
        device_detach(*node.device, number);
    }
    int error = device_claim(*node.device, number);
    if (error == 0) {
        client.claims.push_back(number);
    }
    return from_errno(error);
}

// The argument is the endpoint address as an unsigned int.
Answer clear_halt(Node& node, UMockdevIoctlClient* ioctl_client) {
    unsigned int endpoint = 0;
    Answer read = interface_request(ioctl_client, &endpoint);
    if (read.result != 0) {
        return read;
    }
    int error = device_clear_halt(*node.device, static_cast<uint8_t>(endpoint & 0xFF));
    // usbfs: no such endpoint in the claimed interfaces.
    return from_errno(error == EINVAL ? ENOENT : error);
}

Answer get_capabilities(UMockdevIoctlClient* ioctl_client) {
    UMockdevIoctlData* data = resolve_arg(ioctl_client, sizeof(uint32_t));
    if (data == nullptr) {
        return fail(EFAULT);
    }
    *view<uint32_t>(data) = usbfs_capabilities;
    umockdev_ioctl_data_unref(data);
    return ok;
}

Answer dispatch(Node& node, Client& client, UMockdevIoctlClient* ioctl_client, gulong request) {
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES:
            return get_capabilities(ioctl_client);
        case USBDEVFS_SUBMITURB:
            return submit_urb(node, client, ioctl_client);
        case USBDEVFS_REAPURBNDELAY:
        case USBDEVFS_REAPURB:  // never blocks here: libusb polls first
            return reap_urb(node, client, ioctl_client);
        case USBDEVFS_DISCARDURB:
            return discard_urb(node, client, ioctl_client);
        case USBDEVFS_CLAIMINTERFACE:
            return claim(node, client, ioctl_client);
        case USBDEVFS_RELEASEINTERFACE:
            return release(node, client, ioctl_client);
        case USBDEVFS_GETDRIVER:
            return get_driver(node, ioctl_client);
        case USBDEVFS_IOCTL:
            return driver_ioctl(node, ioctl_client);
        case USBDEVFS_DISCONNECT_CLAIM:
            return disconnect_claim(node, client, ioctl_client);
        case USBDEVFS_CLEAR_HALT:
            return clear_halt(node, ioctl_client);
        case USBDEVFS_RESETEP:
        case USBDEVFS_RESET:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
            // Accepted and not modelled: the camera keeps its state.
            return ok;
        default:
            break;
    }
    fprintf(stderr, "vcam_umockdev: unhandled usbdevfs ioctl 0x%lx on %s\n", request,
            node.devnode.c_str());
    return fail(ENOTTY);
}

gboolean on_handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* ioctl_client, gpointer user_data) {
    Node* node = static_cast<Node*>(user_data);
    Answer answer = fail(ENODEV);
    {
        std::lock_guard lock(state_mutex);
        gulong request = umockdev_ioctl_client_get_request(ioctl_client);
        if (Client* client = find_client(*node, ioctl_client)) {
            answer = dispatch(*node, *client, ioctl_client, request);
        }
    }
    umockdev_ioctl_client_complete(ioctl_client, answer.result, answer.error);
    return TRUE;
}

// ---- Testbed --------------------------------------------------------------------

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0f];
    }
    return text;
}

std::string sysfs_path(int position) {
    return "/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(usbfs_bus_number) + "/" +
           std::to_string(usbfs_bus_number) + "-" + std::to_string(position + 1);
}

// udev's text form of one device: sysfs path, node, properties, attributes
// (with the trailing newline the kernel gives them) and the descriptors.
std::string device_record(int position, const Device& device, int address) {
    char node[32];
    snprintf(node, sizeof node, "bus/usb/%03d/%03d", usbfs_bus_number, address);
    std::string text;
    text += "P: " + sysfs_path(position).substr(strlen("/sys")) + "\n";
    text += std::string("N: ") + node + "\n";
    text += std::string("E: DEVNAME=/dev/") + node + "\n";
    text += "E: DEVTYPE=usb_device\n";
    text += "E: SUBSYSTEM=usb\n";
    text += "A: busnum=" + std::to_string(usbfs_bus_number) + "\\n\n";
    text += "A: devnum=" + std::to_string(address) + "\\n\n";
    text += "A: speed=480\\n\n";
    text += std::string("A: bConfigurationValue=") + (layout(device).has_configuration ? "1" : "") +
            "\\n\n";
    text += "H: descriptors=" + hex(descriptors(device)) + "\n";
    return text;
}

// libusb lists devices in the reverse order of their discovery, and
// discovers them in the order of their sysfs names: the first device of the
// bus gets the last name.
bool add_node(Bus& bus, int index, int count, const std::shared_ptr<Device>& device) {
    int position = count - 1 - index;
    int address = usbfs_first_device_address + position;
    char devnode[32];
    snprintf(devnode, sizeof devnode, "/dev/bus/usb/%03d/%03d", usbfs_bus_number, address);

    std::string record = device_record(position, *device, address);
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(process_testbed.testbed, record.c_str(), &error)) {
        fprintf(stderr, "vcam_umockdev: cannot add device: %s\n", error ? error->message : "?");
        g_clear_error(&error);
        return false;
    }
    // On the bus from here, so detach_bus() removes it whatever fails next.
    bus.nodes.push_back(std::make_unique<Node>());
    Node& node = *bus.nodes.back();
    node.device = device;
    node.syspath = sysfs_path(position);
    node.devnode = devnode;

    std::string path = process_testbed.root + node.devnode;
    int open_errno = layout(*device).open_errno;
    if (open_errno != 0) {
        if (!make_failing_node(path, open_errno)) {
            fprintf(stderr, "vcam_umockdev: cannot make opening %s fail with errno %d\n",
                    path.c_str(), open_errno);
            return false;
        }
        // No handler: umockdev's preload connects to one even for an open
        // that failed, and never closes that connection.
        return true;
    }
    node.fifo = make_fifo_node(path);
    if (node.fifo < 0) {
        fprintf(stderr, "vcam_umockdev: cannot make FIFO node %s: %s\n", path.c_str(),
                strerror(errno));
        return false;
    }
    fill_fifo(node);

    node.handler = umockdev_ioctl_base_new();
    g_signal_connect(node.handler, "handle-ioctl", G_CALLBACK(on_handle_ioctl), &node);
    g_signal_connect(node.handler, "client-connected", G_CALLBACK(on_client_connected), &node);
    if (!umockdev_testbed_attach_ioctl(process_testbed.testbed, node.devnode.c_str(), node.handler,
                                       &error)) {
        fprintf(stderr, "vcam_umockdev: cannot attach ioctl handler: %s\n",
                error ? error->message : "?");
        g_clear_error(&error);
        g_object_unref(node.handler);
        node.handler = nullptr;
        return false;
    }
    return true;
}

bool has_clients(const Bus& bus) {
    for (const auto& node : bus.nodes) {
        if (!node->clients.empty()) {
            return true;
        }
    }
    return false;
}

bool env_contains(const char* name, const char* text) {
    const char* value = getenv(name);
    return value != nullptr && strstr(value, text) != nullptr;
}

// Learns umockdev's worker context through a connection of our own to a
// node's ioctl socket, made while no device fd exists.
bool capture_worker(const Node& node) {
    std::string path = process_testbed.root + "/ioctl" + node.devnode;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool captured = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        std::unique_lock lock(state_mutex);
        captured = state_changed.wait_for(lock, settle_limit,
                                          [] { return process_testbed.worker != nullptr; });
    }
    close(fd);
    return captured;
}

// At exit: the testbed's directory goes with it.
void destroy_testbed() {
    detach_bus();
    g_object_unref(process_testbed.testbed);
    process_testbed.testbed = nullptr;
}

void free_bus(Bus* bus) {
    for (auto& node : bus->nodes) {
        if (node->handler != nullptr) {
            g_object_unref(node->handler);
        }
        if (node->fifo >= 0) {
            close(node->fifo);
        }
    }
    delete bus;
}

}  // namespace

bool attach_bus(const std::vector<std::shared_ptr<Device>>& devices) {
    if (!usbfs_bus_acceptable("vcam_umockdev", the_bus != nullptr, devices.size())) return false;
    if (process_testbed.testbed == nullptr) {
        // Sets UMOCKDEV_DIR for this process and the programs it starts.
        process_testbed.testbed = umockdev_testbed_new();
        gchar* root = umockdev_testbed_get_root_dir(process_testbed.testbed);
        process_testbed.root = root;
        g_free(root);
        atexit(destroy_testbed);
    }
    auto* bus = new Bus;
    {
        std::lock_guard lock(state_mutex);
        the_bus = bus;
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        if (!add_node(*bus, static_cast<int>(i), static_cast<int>(devices.size()), devices[i])) {
            detach_bus();
            return false;
        }
    }
    for (const auto& node : bus->nodes) {
        if (process_testbed.worker == nullptr && node->handler != nullptr && !capture_worker(*node)) {
            fprintf(stderr, "vcam_umockdev: umockdev's worker thread does not answer\n");
            detach_bus();
            return false;
        }
    }
    if (GMainContext* worker = process_testbed.worker) {
        bus->tick = g_timeout_source_new(tick_ms);
        g_source_set_callback(bus->tick, on_tick, nullptr, nullptr);
        g_source_attach(bus->tick, worker);
        for (auto& node : bus->nodes) {
            set_in_listener(*node->device, [worker] { post_to_worker(worker); });
        }
    }
    return true;
}

void detach_bus() {
    Bus* bus = the_bus;
    if (bus == nullptr) {
        return;
    }
    GMainContext* worker = process_testbed.worker;
    // Closed fds reach umockdev's worker asynchronously; let it see them so
    // every device is closed and released as the kernel would do it.
    if (bus->tick != nullptr) {
        std::unique_lock lock(state_mutex);
        if (!state_changed.wait_for(lock, settle_limit, [&] { return !has_clients(*bus); })) {
            fprintf(stderr, "vcam_umockdev: a device fd is still open at detach\n");
        }
    }
    if (bus->tick != nullptr) {
        g_source_destroy(bus->tick);
        g_source_unref(bus->tick);
    }
    for (auto& node : bus->nodes) {
        set_in_listener(*node->device, {});
        if (node->handler != nullptr) {
            // A client that keeps its fd gets no answer from us any more.
            g_signal_handlers_disconnect_by_data(node->handler, node.get());
            umockdev_testbed_detach_ioctl(process_testbed.testbed, node->devnode.c_str(), nullptr);
        }
    }
    if (worker != nullptr) {
        // After these, no handler of ours runs or is queued, and the worker
        // has closed the listening sockets.
        for (int i = 0; i < detach_barriers; ++i) {
            pass_barrier(worker);
        }
    }
    {
        std::lock_guard lock(state_mutex);
        for (auto& node : bus->nodes) {
            while (!node->clients.empty()) {
                drop_client(*node, *node->clients.front());
            }
        }
        the_bus = nullptr;
    }
    // Not umockdev_testbed_clear(): it also deletes the default ioctl socket
    // that the preload falls back to for a node without a handler.
    for (auto& node : bus->nodes) {
        if (!node->syspath.empty()) {
            umockdev_testbed_remove_device(process_testbed.testbed, node->syspath.c_str());
        }
        std::string path = process_testbed.root + node->devnode;
        if (rmdir(path.c_str()) != 0) {
            unlink(path.c_str());
        }
    }
    free_bus(bus);
}

std::string umockdev_dir() { return the_bus != nullptr ? process_testbed.root : std::string(); }

bool preload_active() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libumockdev-preload") != std::string::npos) {
            return true;
        }
    }
    return false;
}

void set_preload_environment() {
    if (!env_contains("LD_PRELOAD", "libumockdev-preload")) {
        const char* old = getenv("LD_PRELOAD");
        std::string value = umockdev_preload_library;
        if (old != nullptr && *old != '\0') {
            value += ":";
            value += old;
        }
        setenv("LD_PRELOAD", value.c_str(), 1);
    }
    if (!env_contains("ASAN_OPTIONS", "verify_asan_link_order")) {
        const char* old = getenv("ASAN_OPTIONS");
        std::string value = "verify_asan_link_order=0";
        if (old != nullptr && *old != '\0') {
            value = std::string(old) + ":" + value;
        }
        setenv("ASAN_OPTIONS", value.c_str(), 1);
    }
}

void prepare_process(int, char** argv) {
    if (preload_active()) {
        return;
    }
    // Marks the second start, so a preload that does not load cannot make
    // the binary re-execute itself for ever.
    constexpr const char* marker = "VCAM_UMOCKDEV_REEXEC";
    if (getenv(marker) != nullptr) {
        fprintf(stderr, "vcam_umockdev: %s did not load; is umockdev installed?\n",
                umockdev_preload_library);
        exit(1);
    }
    setenv(marker, "1", 1);
    set_preload_environment();
    execv("/proc/self/exe", argv);
    fprintf(stderr, "vcam_umockdev: cannot re-execute under %s: %s\n", umockdev_preload_library,
            strerror(errno));
    exit(1);
}

bool timeouts_are_real() { return true; }

}  // namespace vcam
