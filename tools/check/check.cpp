/*
 * Runs a command-line check of a box over PTP/IP: run turns the arguments into one mode and hands
 * it to discover, summary, list_objects or get_object, whose result is the exit code. discover
 * uses only UDP broadcasts. The other three fill a Session: the address is resolved, the command
 * connection is made and acknowledged, then the event connection, then OpenSession is sent. Later
 * operations go through operate, which numbers them and turns a failure into a message and an exit
 * code. Steps stop at the first code other than exit_ok, and finish uses that code to decide
 * whether to send CloseSession.
 */
#include "check/check.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "check/progress.h"
#include "check/ptp_data.h"
#include "net/ptpip_server.h"
#include "ptpip_client/ptpip_client.h"

namespace check {

namespace {

using ptpip_client::Fd;
using ptpip_client::Io;
using ptpip_client::now_ms;

constexpr const char* program = "vornaktetherix-check";

// The server rebuilds its listener about every 3 s; between closing one and
// binding the next a connect is refused for a moment, so a refusal is retried
// briefly before it counts.
constexpr int refused_retry_ms = 1000;
// With refusals that come back at once, attempts start at about 0, 100, 200 and so on up to 900
// ms: about ten of them, since connect_port gives up when the next pause would reach the 1000 ms
// limit.
constexpr int refused_retry_pause_ms = 100;
// A second bound beside the clock: the loop in connect_port ends after this many attempts even if
// the deadline has not been reached.
constexpr int refused_retry_max_attempts = 20;
// A connection accepted into the queue of a listener that the server then
// closes (it does so when a session ends) is dropped at once, with nothing
// said. A refused identity, by contrast, is closed only after the server's
// 3 s wait for an event connection. A quick close is retried.
constexpr int64_t dropped_within_ms = 1000;
constexpr int dropped_retry_pause_ms = 200;
// Counts the first attempt too, so at most two reconnections are of any use before the drop is
// reported as exit_no_ack.
constexpr int dropped_retry_max_attempts = 3;

// A search is sent again this often while listening: the box answers one
// datagram per 3-second pass and misses those that arrive between passes.
constexpr int search_interval_ms = 1000;
// Datagrams taken per listening slice; more are left for the next slice.
constexpr size_t datagrams_per_slice = 64;
// Longest HOST or DEVICE text shown from a hello (a box's are at most 36).
constexpr size_t hello_field_max = 64;

// DeviceInfo, StorageInfo and ObjectInfo are a few KiB at most (strings of
// at most 255 code units, code arrays of what a camera supports): a camera
// that sends more is not believed.
constexpr size_t max_dataset_size = 1u << 20;
// A handle array is 4 bytes per object: this holds 4 million objects, far
// more than any memory card.
constexpr size_t max_handle_array_size = 16u << 20;

// The one parameter of OpenSession. PTP keeps 0 for "no session", so this must stay non-zero.
constexpr uint32_t session_id = 1;
constexpr uint32_t unknown_size = 0xFFFFFFFF;  // ObjectCompressedSize of 4 GiB and more
// As a reply's data_total this stands for a length that was not announced; download_steps then
// skips its comparison with the bytes written.
constexpr uint64_t unknown_total = ~uint64_t{0};
// Redraws of the progress line, at most one per this many ms.
constexpr int progress_interval_ms = 100;
// Used when the terminal does not tell its width.
constexpr int default_columns = 80;

// The upper limit also keeps the conversion to int milliseconds in range: 3600 s is 3,600,000 ms.
constexpr double max_timeout_seconds = 3600;

// Prints "vornaktetherix-check: <message>" on stderr and returns code.
int fail(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
int fail(int code, const char* format, ...) {
    // vsnprintf cuts a longer message to 1023 characters and still ends it with a null, so long
    // paths or camera text cannot overrun the buffer.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fprintf(stderr, "%s: %s\n", program, text);
    return code;
}

double seconds(int ms) {
    return ms / 1000.0;
}

// operation_name gives null for a code it has no name for; the fallback word keeps a null out of
// the %s formats in operate.
const char* op_name(uint16_t code) {
    const char* name = operation_name(code);
    return name != nullptr ? name : "operation";
}

// Printable ASCII only: a hello is anyone's datagram.
std::string printable(const std::string& text, size_t max) {
    // The length is tested before each character is added, so the result never exceeds max. Bytes
    // of 0x80 and above fail the range test whether char is signed or not, and control bytes such
    // as 0x1B become '?', so a hello cannot move the cursor or change colours when printed.
    std::string out;
    for (char c : text) {
        if (out.size() >= max)
            break;
        out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return out;
}

// ---- Discovery ------------------------------------------------------------

struct Broadcast {
    std::string interface;
    std::string address;
};

// Collects the broadcast address of each interface that is up, is not loopback and has IPv4. A
// failure of getifaddrs gives an empty list, which discover reports in the same way as having no
// usable interface.
std::vector<Broadcast> broadcast_addresses() {
    std::vector<Broadcast> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // An interface without an address has a null ifa_addr, so the null test must come before
        // the family is read.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET)
            continue;
        if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        // On Linux the broadcast address shares its storage with the peer address of a
        // point-to-point link, so the pointer means a broadcast address only when IFF_BROADCAST is
        // set.
        if ((a->ifa_flags & IFF_BROADCAST) == 0 || a->ifa_broadaddr == nullptr)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const sockaddr_in* b = reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr);
        if (inet_ntop(AF_INET, &b->sin_addr, text, sizeof text) == nullptr)
            continue;
        // Two interfaces on the same subnet, say cable and Wi-Fi, have the same broadcast address.
        // Only the first is kept, so a round does not search the same address twice.
        bool seen = false;
        for (const Broadcast& known : out) seen = seen || known.address == text;
        if (!seen)
            out.push_back(Broadcast{a->ifa_name, text});
    }
    freeifaddrs(list);
    return out;
}

// One box as discover lists it. The host and device texts are what the hello says, already passed
// through printable; from is the address the datagram came from, which can differ from host.
struct Found {
    std::string host;
    std::string device;
    std::string from;
};

// ---- Session ----------------------------------------------------------------

struct Session {
    // Holds the command and event connections together. The event connection is not read after its
    // handshake, but PTP/IP needs it open for as long as the session lasts.
    ptpip_client::Client client;
    std::string address;  // numeric
    // The limit for each single wait (a connect, a packet, a reply), not for the whole run.
    int timeout_ms = 0;
    // Starts at 0 because PTP gives OpenSession transaction 0; the first operation inside the
    // session then gets 1. The handshake packets do not use it.
    uint32_t next_transaction = 0;
};

// The numeric IPv4 address of a name or literal.
int resolve(const std::string& name, std::string* out) {
    // Asking for AF_INET only is what makes the cast to sockaddr_in below valid. The first address
    // found is used, and it is looked up once, so the command and event connections go to the same
    // host even if the name has several addresses.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int r = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (r != 0 || found == nullptr) {
        return fail(exit_unreachable, "cannot find the IPv4 address of %s: %s", name.c_str(),
                    gai_strerror(r));
    }
    char text[INET_ADDRSTRLEN] = {};
    const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    *out = text;
    return exit_ok;
}

// Makes one TCP connection and sets *out only on success. The text in which only names the
// connection in messages; command and event both use the same port.
int connect_port(const Session& s, const char* which, Fd* out) {
    int64_t deadline = now_ms() + refused_retry_ms;
    int error = 0;
    for (int attempt = 0; attempt < refused_retry_max_attempts; ++attempt) {
        Fd fd = ptpip_client::connect_tcp_once(s.address.c_str(), ptpip_client::ptpip_port,
                                               s.timeout_ms, &error);
        if (fd.valid()) {
            *out = std::move(fd);
            return exit_ok;
        }
        // Only a refusal is worth another try, as it may fall in the gap between two listeners. A
        // time-out or a missing route ends the loop at once, so an unreachable box costs one
        // time-out and not several.
        if (error != ECONNREFUSED || now_ms() + refused_retry_pause_ms >= deadline)
            break;
        usleep(refused_retry_pause_ms * 1000);
    }
    const char* a = s.address.c_str();
    // The last error decides the exit code: a refusal proves that a host answered at the address,
    // while a time-out or any other error counts as unreachable.
    if (error == ECONNREFUSED) {
        return fail(exit_refused,
                    "%s: %s connection refused on TCP port %d: the server is not running "
                    "there, or this is not the box's address",
                    a, which, ptpip_client::ptpip_port);
    }
    if (error == ETIMEDOUT) {
        return fail(exit_unreachable,
                    "%s: no answer to the %s connection on TCP port %d within %.1f s: the box "
                    "is off or unreachable, or the address is wrong",
                    a, which, ptpip_client::ptpip_port, seconds(s.timeout_ms));
    }
    return fail(exit_unreachable, "%s: cannot reach it (%s connection): %s", a, which,
                strerror(error));
}

// Takes the GUID and name from the constants in the net namespace, not from copies here, so a
// change there also changes the identity this tool presents.
ptpip_client::Identity admitted_client() {
    ptpip_client::Identity identity;
    for (int i = 0; i < net::client_guid_size; ++i) identity.guid[i] = net::expected_client_guid[i];
    identity.name = ptpip_client::units(net::expected_client_name);
    return identity;
}

// Both connections and both handshakes, as the admitted client.
int handshake(Session& s) {
    // The order is fixed by PTP/IP: the Init Command Ack carries a connection number, and the
    // event connection has to quote it so that the server can pair the two. That is why the event
    // connection is opened only after the first acknowledgement has been read.
    const char* a = s.address.c_str();
    ptpip_client::Packet p;
    Io io = Io::closed;
    int rc = exit_ok;
    for (int attempt = 0; attempt < dropped_retry_max_attempts; ++attempt) {
        rc = connect_port(s, "command", &s.client.command);
        if (rc != exit_ok)
            return rc;
        // Measured from the completed connect, so time spent in connect_port on refused attempts
        // does not make a quick drop look like a slow refusal.
        int64_t connected_at = now_ms();
        // Set again for each attempt: a request that could not be written leaves io at closed and
        // is handled like a connection the server dropped.
        io = Io::closed;
        if (ptpip_client::write_bytes(s.client.command.fd,
                                      ptpip_client::init_command_request(admitted_client()))) {
            io = ptpip_client::read_packet(s.client.command.fd, s.timeout_ms, &p);
        }
        // A close after 50 ms is tried again, while a close after 3000 ms is taken as a refusal of
        // the identity. A time-out, a malformed packet or a proper packet ends the loop whenever
        // it comes.
        if (io != Io::closed || now_ms() - connected_at >= dropped_within_ms)
            break;
        // The dropped connection is let go before the pause, so the next attempt starts without
        // it.
        s.client.command = Fd();
        usleep(dropped_retry_pause_ms * 1000);
    }
    if (io == Io::timeout) {
        return fail(exit_no_ack,
                    "%s: no Init Command Ack within %.1f s: this is not a box's server, or "
                    "the box is serving another client right now",
                    a, seconds(s.timeout_ms));
    }
    if (io == Io::closed) {
        return fail(exit_no_ack,
                    "%s: closed the connection without an Init Command Ack: it refused this "
                    "client's identity (a server built for another client application), or "
                    "it is not a box's server",
                    a);
    }
    if (io != Io::ok) {
        return fail(exit_no_ack,
                    "%s: answered with something that is not PTP/IP (no Init "
                    "Command Ack): this is not a box's server",
                    a);
    }
    if (p.type == ptpip_client::packet_init_fail) {
        // The reason is read only if the body has its four bytes; a shorter Init Fail is reported
        // with reason 0.
        uint32_t reason = p.body.size() >= 4 ? ptpip_client::le32(p.body.data()) : 0;
        return fail(exit_no_ack,
                    "%s: refused this client with Init Fail (reason 0x%08X): it "
                    "is not a box's server",
                    a, reason);
    }
    // The size test protects the le32 call below, which reads the connection number from the first
    // four bytes of the body. An acknowledgement too short for that is treated like a wrong
    // packet.
    if (p.type != ptpip_client::packet_init_command_ack || p.body.size() < 4) {
        return fail(exit_no_ack,
                    "%s: answered with PTP/IP packet type %u, not an Init "
                    "Command Ack: this is not a box's server",
                    a, p.type);
    }
    uint32_t connection_number = ptpip_client::le32(p.body.data());

    rc = connect_port(s, "event", &s.client.event);
    if (rc != exit_ok)
        return rc;
    // Unlike the command connection, this one is not tried again after a quick close: only a
    // refused connect is repeated, inside connect_port.
    io = Io::closed;
    if (ptpip_client::write_bytes(s.client.event.fd,
                                  ptpip_client::init_event_request(connection_number))) {
        io = ptpip_client::read_packet(s.client.event.fd, s.timeout_ms, &p);
    }
    if (io != Io::ok || p.type != ptpip_client::packet_init_event_ack) {
        return fail(exit_no_ack,
                    "%s: acknowledged the command connection but gave no Init "
                    "Event Ack (%s): this is not a box's server",
                    a, io == Io::ok ? "another packet" : ptpip_client::io_name(io));
    }
    return exit_ok;
}

// Where a data-in phase goes when it is not collected.
struct Sink {
    // Passed on to read_reply, which hands the object's data to it instead of collecting it in the
    // reply.
    ptpip_client::DataSink sink;
    int failure = exit_ok;  // set (and reported) by the writer when it gives up
};

// One operation, answered OK; otherwise the failure is reported and its exit
// code returned. Data-in goes to sink when given, else into reply->data (at
// most max_collected bytes).
int operate(Session& s, uint16_t code, const std::vector<uint32_t>& params,
            ptpip_client::Reply* reply, size_t max_collected, Sink* sink = nullptr) {
    const char* a = s.address.c_str();
    ptpip_client::Operation op;
    op.code = code;
    // The number is used up even if sending fails, so no two operations of a session share one.
    op.transaction_id = s.next_transaction++;
    op.params = params;
    int fd = s.client.command.fd;
    // Stays closed if the operation cannot be sent, so a failed send gets the same message and
    // exit code as a connection lost while waiting for the reply.
    Io io = Io::closed;
    if (ptpip_client::send_operation(fd, op)) {
        io = ptpip_client::read_reply(fd, s.timeout_ms, reply,
                                      sink != nullptr ? &sink->sink : nullptr, max_collected);
    }
    // Compared before the response code: with another transaction number the code would belong to
    // some other operation and say nothing about this one.
    if (io == Io::ok && reply->transaction_id != op.transaction_id) {
        return fail(exit_transfer_failed, "%s: the reply to %s carries transaction %u, not %u", a,
                    op_name(code), reply->transaction_id, op.transaction_id);
    }
    if (io == Io::ok && reply->code != rc_ok) {
        return fail(exit_camera_error, "%s: the camera answered %s with %s", a, op_name(code),
                    describe_response(reply->code).c_str());
    }
    if (io == Io::ok)
        return exit_ok;
    // The writer has already printed its own message. This test comes before those on io, so a
    // full disk is reported once, as exit_local_error, and not a second time as a broken
    // connection.
    if (sink != nullptr && sink->failure != exit_ok)
        return sink->failure;
    if (io == Io::timeout) {
        return fail(exit_timeout,
                    "%s: no answer to %s within %.1f s: the camera or the box "
                    "stopped answering",
                    a, op_name(code), seconds(s.timeout_ms));
    }
    // A close in answer to OpenSession gets its own exit code, because the handshake has passed by
    // then and the likely cause is the camera and not the network. During any other operation a
    // close is a failed transfer.
    if (io == Io::closed && code == op_open_session) {
        return fail(exit_session_closed,
                    "%s: the box accepted this client, then closed the session at once: no "
                    "camera is attached to it, or the camera cannot be opened (switched off, "
                    "asleep, or held by another program on the box)",
                    a);
    }
    if (io == Io::closed) {
        return fail(exit_transfer_failed,
                    "%s: the box closed the connection during %s: the "
                    "camera failed to answer or was unplugged",
                    a, op_name(code));
    }
    // The size limit applies only to data collected in the reply, so the remark about a large
    // dataset is left out when a sink was given.
    return fail(exit_transfer_failed, "%s: malformed reply to %s%s", a, op_name(code),
                sink == nullptr ? " (or a dataset larger than believable)" : "");
}

// On failure s keeps what was set up so far, and the callers still pass it to finish with the
// code. The operation itself needs no room for data, hence the limit of 0 in operate.
int open_session(const std::string& address, int timeout_ms, Session* s) {
    s->timeout_ms = timeout_ms;
    int rc = resolve(address, &s->address);
    if (rc != exit_ok)
        return rc;
    rc = handshake(*s);
    if (rc != exit_ok)
        return rc;
    ptpip_client::Reply reply;
    return operate(*s, op_open_session, {session_id}, &reply, 0);
}

// Ends a session that was opened: CloseSession when rc is exit_ok (its
// failure is the result then), a best effort after a camera error (the
// connection is still sound), nothing after anything else.
int finish(Session& s, int rc) {
    ptpip_client::Reply reply;
    if (rc == exit_ok)
        return operate(s, op_close_session, {}, &reply, 0);
    if (rc == exit_camera_error) {
        // Built by hand and not through operate, which would print a second message if this also
        // failed. The reply is read and ignored, and the camera error stays the result.
        ptpip_client::Operation op;
        op.code = op_close_session;
        op.transaction_id = s.next_transaction++;
        if (ptpip_client::send_operation(s.client.command.fd, op)) {
            ptpip_client::read_reply(s.client.command.fd, s.timeout_ms, &reply, nullptr, 0);
        }
    }
    return rc;
}

// Passing all_storages counts or lists the objects of the whole camera; a storage ID limits the
// request to that storage. *handles is to be used only when exit_ok comes back.
int object_handles(Session& s, uint32_t storage, std::vector<uint32_t>* handles) {
    ptpip_client::Reply reply;
    // Format 0: all formats; parent 0: all objects, at any depth.
    int rc = operate(s, op_get_object_handles, {storage, 0, 0}, &reply, max_handle_array_size);
    if (rc != exit_ok)
        return rc;
    if (!parse_u32_array(reply.data, handles)) {
        return fail(exit_transfer_failed,
                    "%s: the camera's object handle list is malformed "
                    "(%zu bytes)",
                    s.address.c_str(), reply.data.size());
    }
    return exit_ok;
}

// Does one exchange with the camera for each call, so listing 2000 objects means 2000 requests,
// each with its own time-out.
int object_info(Session& s, uint32_t handle, ObjectInfo* info) {
    ptpip_client::Reply reply;
    int rc = operate(s, op_get_object_info, {handle}, &reply, max_dataset_size);
    if (rc != exit_ok)
        return rc;
    if (!parse_object_info(reply.data, info)) {
        return fail(exit_transfer_failed,
                    "%s: the camera's ObjectInfo of handle %u is malformed "
                    "(%zu bytes)",
                    s.address.c_str(), handle, reply.data.size());
    }
    return exit_ok;
}

void print_bytes_line(const char* label, uint64_t bytes) {
    printf("  %-14s %s (%llu bytes)\n", label, human_bytes(bytes).c_str(),
           static_cast<unsigned long long>(bytes));
}

// Prints each part as soon as it is known, so output already shown stays when a later operation
// fails. The first failure ends the summary, and its code goes to finish.
int summary_steps(Session& s) {
    const char* a = s.address.c_str();
    ptpip_client::Reply reply;
    int rc = operate(s, op_get_device_info, {}, &reply, max_dataset_size);
    if (rc != exit_ok)
        return rc;
    DeviceInfo device;
    if (!parse_device_info(reply.data, &device)) {
        return fail(exit_transfer_failed, "%s: the camera's DeviceInfo is malformed (%zu bytes)", a,
                    reply.data.size());
    }
    printf("Camera\n");
    printf("  %-14s %s\n", "manufacturer", device.manufacturer.c_str());
    printf("  %-14s %s\n", "model", device.model.c_str());
    printf("  %-14s %s\n", "firmware", device.device_version.c_str());
    printf("  %-14s %s\n", "serial number", device.serial_number.c_str());
    // The next operation may wait as long as the time-out; flushing first lets a reader on a pipe
    // see the finished part meanwhile.
    fflush(stdout);

    rc = operate(s, op_get_storage_ids, {}, &reply, max_dataset_size);
    if (rc != exit_ok)
        return rc;
    std::vector<uint32_t> storages;
    if (!parse_u32_array(reply.data, &storages)) {
        return fail(exit_transfer_failed, "%s: the camera's storage list is malformed (%zu bytes)",
                    a, reply.data.size());
    }
    if (storages.empty())
        printf("No storage (no memory card?)\n");
    for (uint32_t id : storages) {
        printf("Storage 0x%08X\n", id);
        // A logical storage ID of 0: the slot is there, the medium is not.
        if ((id & 0xFFFF) == 0) {
            printf("  not available (no medium in this slot)\n");
            // Going on to the next slot avoids asking for StorageInfo of an absent medium, where
            // an error response from the camera would end the whole summary. For example,
            // 0x00010000 is skipped and 0x00010001 is queried.
            continue;
        }
        rc = operate(s, op_get_storage_info, {id}, &reply, max_dataset_size);
        if (rc != exit_ok)
            return rc;
        StorageInfo storage;
        if (!parse_storage_info(reply.data, &storage)) {
            return fail(exit_transfer_failed,
                        "%s: the camera's StorageInfo of 0x%08X is malformed (%zu bytes)", a, id,
                        reply.data.size());
        }
        printf("  %-14s %s\n", "description", storage.description.c_str());
        if (!storage.volume_label.empty()) {
            printf("  %-14s %s\n", "volume label", storage.volume_label.c_str());
        }
        print_bytes_line("capacity", storage.max_capacity);
        print_bytes_line("free space", storage.free_space);
        std::vector<uint32_t> handles;
        rc = object_handles(s, id, &handles);
        if (rc != exit_ok)
            return rc;
        printf("  %-14s %zu\n", "objects", handles.size());
        fflush(stdout);
    }
    std::vector<uint32_t> handles;
    // The total is a request of its own and not the sum of the counts above, so it is the camera's
    // own answer for all storages.
    rc = object_handles(s, all_storages, &handles);
    if (rc != exit_ok)
        return rc;
    printf("Objects: %zu\n", handles.size());
    return exit_ok;
}

int list_steps(Session& s) {
    std::vector<uint32_t> handles;
    int rc = object_handles(s, all_storages, &handles);
    if (rc != exit_ok)
        return rc;
    printf("%10s  %12s  %-19s  %s\n", "HANDLE", "SIZE", "DATE", "NAME");
    for (uint32_t handle : handles) {
        ObjectInfo info;
        rc = object_info(s, handle, &info);
        if (rc != exit_ok)
            return rc;
        // Both branches name a member of info, so the reference stays valid until the end of this
        // pass of the loop. The modification date stands in when the camera gives no capture date.
        const std::string& date =
            info.capture_date.empty() ? info.modification_date : info.capture_date;
        char size[24];
        // The size field has 32 bits, so its highest value marks an object too large for it;
        // printing 4294967295 as an exact size would mislead.
        if (info.compressed_size == unknown_size) {
            snprintf(size, sizeof size, ">= 4 GiB");
        } else {
            snprintf(size, sizeof size, "%u", info.compressed_size);
        }
        printf("%10u  %12s  %-19s  %s\n", handle, size, format_ptp_date(date).c_str(),
               info.filename.c_str());
    }
    printf("%zu object%s\n", handles.size(), handles.size() == 1 ? "" : "s");
    return exit_ok;
}

// ---- Download ------------------------------------------------------------------

// The temporary file of a download under way, removed if the program is
// interrupted (a path kept in static storage: the handler may only unlink).
char interrupted_temp_path[4096];

// Runs as a signal handler, so it uses only unlink and _exit, which are allowed there: no stdio,
// no allocation, no destructors. The status follows the shell's convention, for example 130 for
// SIGINT (128 + 2).
void remove_temp_and_exit(int signal_number) {
    if (interrupted_temp_path[0] != '\0')
        unlink(interrupted_temp_path);
    _exit(128 + signal_number);
}

struct Download {
    Sink sink;
    // -1 means there is nothing to close. get_object closes the descriptor afterwards if a step
    // left it open.
    int fd = -1;
    // Not empty while a temporary file may exist; get_object removes the file it names.
    std::string temp_path;
    uint64_t written = 0;
    uint64_t expected = 0;  // 0: unknown
    bool draw = false;
    int columns = default_columns;
    int64_t start_ms = 0;
    // -1 means nothing has been drawn yet, so the first call draws without waiting for the
    // interval.
    int64_t drawn_ms = -1;
};

// Redraws the line in place on stderr. The last call ignores the interval, so the final figures
// are shown, and ends the line with a newline.
void draw_progress(Download& d, bool last) {
    if (!d.draw)
        return;
    // After a draw at 1000 ms, a call at 1060 is skipped and one at 1100 draws again. Without this
    // limit each chunk written would cause a terminal write.
    int64_t now = now_ms();
    if (!last && d.drawn_ms >= 0 && now - d.drawn_ms < progress_interval_ms)
        return;
    d.drawn_ms = now;
    // One column short of the width: a full line would wrap on some terminals.
    std::string line =
        progress_line(d.written, d.expected, (now - d.start_ms) / 1000.0, d.columns - 1);
    // Clears to the end of the line: the new line may be shorter.
    fprintf(stderr, "\r%s\033[K%s", line.c_str(), last ? "\n" : "");
    fflush(stderr);
}

// The callback behind the data sink; context is the Download that download_steps set. Returning
// false ends the transfer, and failure must be set before that, since operate takes the exit code
// from it.
bool write_to_file(void* context, const uint8_t* bytes, size_t n) {
    Download& d = *static_cast<Download*>(context);
    // The object's size bounds what is written: a box cannot fill the disk.
    if (d.expected > 0 && n > d.expected - d.written) {
        if (d.draw)
            fputc('\n', stderr);
        fail(exit_transfer_failed, "the box sent more than the object's %llu bytes",
             static_cast<unsigned long long>(d.expected));
        d.sink.failure = exit_transfer_failed;
        return false;
    }
    // write may take only part of the chunk, so the rest is offered again. An interrupted call is
    // repeated, and a result of 0 counts as a failure because the loop would otherwise never end.
    size_t done = 0;
    while (done < n) {
        ssize_t r = write(d.fd, bytes + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (d.draw)
                fputc('\n', stderr);
            fail(exit_local_error, "cannot write %s: %s", d.temp_path.c_str(),
                 r < 0 ? strerror(errno) : "nothing written");
            d.sink.failure = exit_local_error;
            return false;
        }
        done += static_cast<size_t>(r);
    }
    // Counted only once the whole chunk is in the file, so the size checks after the transfer
    // compare what was really written.
    d.written += n;
    draw_progress(d, false);
    return true;
}

int terminal_columns() {
    winsize w{};
    // Some terminals report a width of 0. It is treated as unknown, because draw_progress takes
    // one column off and would otherwise ask for a line of -1 columns.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0)
        return w.ws_col;
    return default_columns;
}

// Downloads into d.fd; exit_ok when the whole object arrived.
int download_steps(Session& s, uint32_t handle, const std::string& path, Download& d) {
    // ObjectInfo comes first, before any file is made: it gives the size that bounds and checks
    // the transfer, and an unknown handle fails without leaving anything on the disk.
    const char* a = s.address.c_str();
    ObjectInfo info;
    int rc = object_info(s, handle, &info);
    if (rc != exit_ok)
        return rc;

    // The temporary file lies in the same directory as the target, because rename works only
    // within one file system and there replaces the target in one step.
    std::string pattern = path + ".part-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    // mkostemp overwrites the six X characters in place, so it needs a writable buffer that ends
    // with a null.
    name.push_back('\0');
    d.fd = mkostemp(name.data(), O_CLOEXEC);
    if (d.fd < 0) {
        return fail(exit_local_error, "cannot create a file beside %s: %s", path.c_str(),
                    strerror(errno));
    }
    d.temp_path = name.data();
    // The test leaves room for the null. A path of 4096 characters or more is not recorded for the
    // signal handler; get_object still removes such a file on an ordinary failure.
    if (d.temp_path.size() < sizeof interrupted_temp_path) {
        memcpy(interrupted_temp_path, d.temp_path.c_str(), d.temp_path.size() + 1);
    }

    // The mark for 4 GiB and more becomes 0, which write_to_file and the progress line take as
    // "unknown"; otherwise a larger object would be cut off at 4294967295 bytes.
    d.expected = info.compressed_size == unknown_size ? 0 : info.compressed_size;
    // The bar depends on stderr and not on stdout, so redirecting the normal output keeps it,
    // while a redirected stderr gets no control sequences.
    d.draw = isatty(STDERR_FILENO) == 1;
    d.columns = terminal_columns();
    d.start_ms = now_ms();
    d.sink.sink.write = write_to_file;
    d.sink.sink.context = &d;
    printf("%s (handle %u, %s)\n", info.filename.c_str(), handle,
           info.compressed_size == unknown_size ? "4 GiB or more"
                                                : human_bytes(info.compressed_size).c_str());
    fflush(stdout);
    draw_progress(d, false);
    ptpip_client::Reply reply;
    rc = operate(s, op_get_object, {handle}, &reply, 0, &d.sink);
    if (rc != exit_ok) {
        // Ends the unfinished progress line when operate failed by itself. If the writer gave up,
        // it has already printed the newline before its message.
        if (d.draw && d.sink.failure == exit_ok)
            fputc('\n', stderr);
        return rc;
    }
    draw_progress(d, true);
    // First check: the bytes written against the length announced at the start of the data phase,
    // if there was one.
    if (reply.has_data && reply.data_total != unknown_total && reply.data_total != d.written) {
        return fail(exit_transfer_failed,
                    "%s: incomplete download: %llu bytes arrived, the "
                    "data phase announced %llu",
                    a, static_cast<unsigned long long>(d.written),
                    static_cast<unsigned long long>(reply.data_total));
    }
    // Second check: against ObjectInfo. A known size must match exactly, so 4,999,999 of 5,000,000
    // bytes fail. For an object of 4 GiB or more only a lower bound exists: fewer than 4294967295
    // bytes cannot be right.
    if (info.compressed_size != unknown_size ? d.written != info.compressed_size
                                             : d.written < unknown_size) {
        return fail(exit_transfer_failed,
                    "%s: incomplete download: %llu bytes arrived, the "
                    "camera's ObjectInfo says %u",
                    a, static_cast<unsigned long long>(d.written), info.compressed_size);
    }
    // The mask can be read only by setting it, so it is set to 0 and put back at once. mkostemp
    // makes files private to the owner; this gives the result the usual permissions, for example
    // 0644 with a mask of 022.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(d.fd, 0666 & ~mask);
    // The data is forced to the disk before the rename, so the final name does not appear ahead of
    // the contents. The result of close counts too, as some file systems report a write error only
    // there.
    if (fsync(d.fd) != 0 || close(d.fd) != 0) {
        d.fd = -1;
        return fail(exit_local_error, "cannot write %s: %s", d.temp_path.c_str(), strerror(errno));
    }
    // Tells get_object that the descriptor is closed; closing the same number twice could hit a
    // file opened since.
    d.fd = -1;
    if (rename(d.temp_path.c_str(), path.c_str()) != 0) {
        return fail(exit_local_error, "cannot rename %s to %s: %s", d.temp_path.c_str(),
                    path.c_str(), strerror(errno));
    }
    // The temporary name no longer exists after the rename. Clearing it keeps get_object from
    // trying to remove it.
    d.temp_path.clear();
    printf("%llu bytes written to %s\n", static_cast<unsigned long long>(d.written), path.c_str());
    return exit_ok;
}

// ---- Options -------------------------------------------------------------------

bool parse_u32(const char* text, uint32_t* out) {
    // strtoull accepts a sign and would turn "-1" into a huge number, so a leading sign is turned
    // down before the call.
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the prefix decide: "16" and "0x10" both give 16, and "010" gives 8. The value is
    // parsed in 64 bits so that one above 4294967295 is rejected and not cut short.
    unsigned long long v = strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool parse_timeout(const char* text, int* ms) {
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    // Written as !(v > 0) so that "nan", which strtod accepts, is turned down too; v <= 0 would
    // let it through.
    if (errno != 0 || *end != '\0' || !(v > 0) || v > max_timeout_seconds)
        return false;
    *ms = static_cast<int>(v * 1000 + 0.5);
    // Keeps a tiny positive value from rounding to 0, which parse_options reads as "no time-out
    // given": 0.0001 s would give 0 and becomes 1 ms. 2.5 s gives 2500.
    if (*ms < 1)
        *ms = 1;
    return true;
}

}  // namespace

// The ports, the default times and the exit codes are written out in the text and not taken from
// the constants, so a change to any of those has to be made here as well.
std::string usage_text() {
    return R"(Usage:
  vornaktetherix-check [--timeout SECONDS]
  vornaktetherix-check ADDRESS [--timeout SECONDS]
  vornaktetherix-check ADDRESS --list [--timeout SECONDS]
  vornaktetherix-check ADDRESS --get HANDLE -o FILE [--timeout SECONDS]

Checks a Vornaktetherix box from a computer on the same network.

Without ADDRESS: sends the discovery search to the broadcast address of every
IPv4 interface (UDP port 1899), listens for hellos on UDP port 1899 (3 s by
default) and lists every box that answers, with its address and device
identifier. A box answers only while a camera is attached to it and no client
is being served.

With ADDRESS (the box's IPv4 address, or a name): connects to TCP port 15740 as
the client application the box admits, opens a PTP session and shows the
camera's manufacturer, model, firmware version and serial number, each storage
with its description, capacity, free space and number of objects, and the
number of objects; then closes the session.

Options:
  --list              list the objects: handle, size, date, name
  --get HANDLE        download one object (HANDLE as --list shows it)
  -o, --output FILE   where --get writes it: FILE appears only when the whole
                      object has arrived and its size matches the camera's
  -t, --timeout SECONDS
                      without ADDRESS: how long to listen (default 3);
                      with ADDRESS: the longest wait for any answer (default 5)
  -h, --help          this text

A progress bar (bytes, rate, time left) is drawn on standard error when it is a
terminal, and not otherwise.

Exit codes:
   0  success (without ADDRESS: at least one box answered)
   1  no box answered: no box on this network, no camera attached to it, or a
      client is being served
   2  wrong command line
   3  connection refused: the server is not running at ADDRESS
   4  ADDRESS unreachable: no route, no answer to the connect, unknown name
   5  no Init Command Ack (or Init Event Ack): the box refused this client's
      identity, serves another client right now, or it is not a box's server
   6  the box acknowledged, then closed the session at once: no camera
      attached, or the camera cannot be opened
   7  the camera answered with an error (response code shown in hex with its
      PTP name)
   8  time-out: no answer to an operation within --timeout
   9  connection lost during an operation, a malformed reply, or an
      incomplete download
  10  local failure: UDP port 1899 not free, FILE cannot be written
)";
}

// Fills *out only when the whole line is accepted; on an error *error holds the reason and run
// prints it. If an option is repeated, the last value counts.
int parse_options(int argc, char** argv, Options* out, bool* help, std::string* error) {
    *help = false;
    Options o;
    bool list = false;
    bool get = false;
    bool have_output = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool inline_value = false;
        size_t eq = arg.find('=');
        // Splits "--timeout=5" into "--timeout" and "5". Only long options are split: "-t=5" stays
        // whole and ends as an unknown option. The split is at the first '=', so a file name may
        // contain more of them.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inline_value = true;
        }
        // Gives the value after '=' if there was one, else takes the next argument and moves i
        // past it, so the loop does not read that argument as an option or an ADDRESS. It is taken
        // as it stands, even if it begins with '-'.
        auto take_value = [&](const char* what) -> bool {
            if (inline_value)
                return true;
            if (i + 1 >= argc) {
                *error = arg + " needs " + what;
                return false;
            }
            value = argv[++i];
            return true;
        };
        if (arg == "-h" || arg == "--help") {
            *help = true;
            // Returns at once with *out unset and the remaining arguments unread, so the caller
            // must look at help before it uses the options.
            return exit_ok;
        } else if (arg == "--list" && !inline_value) {
            list = true;
        } else if (arg == "--get") {
            if (!take_value("a HANDLE"))
                return exit_usage;
            if (!parse_u32(value.c_str(), &o.handle)) {
                *error = "not an object handle: " + value;
                return exit_usage;
            }
            get = true;
        } else if (arg == "-o" || arg == "--output") {
            if (!take_value("a FILE"))
                return exit_usage;
            if (value.empty()) {
                *error = arg + " needs a FILE";
                return exit_usage;
            }
            o.output = value;
            have_output = true;
        } else if (arg == "-t" || arg == "--timeout") {
            if (!take_value("SECONDS"))
                return exit_usage;
            if (!parse_timeout(value.c_str(), &o.timeout_ms)) {
                *error = "not a time-out in seconds (above 0, at most 3600): " + value;
                return exit_usage;
            }
        } else if (!arg.empty() && arg[0] == '-') {
            *error = "unknown option " + arg;
            return exit_usage;
        } else if (o.address.empty() && !arg.empty()) {
            o.address = arg;
        } else {
            *error = "one ADDRESS at most (also got " + arg + ")";
            return exit_usage;
        }
    }
    if (list && get) {
        *error = "--list and --get exclude each other";
        return exit_usage;
    }
    if ((list || get) && o.address.empty()) {
        *error = std::string(list ? "--list" : "--get") + " needs the box's ADDRESS";
        return exit_usage;
    }
    // One comparison covers both halves: --get without a file, and a file without --get.
    if (get != have_output) {
        *error = get ? "--get needs -o FILE" : "-o FILE goes with --get";
        return exit_usage;
    }
    o.mode = list                ? Mode::list
             : get               ? Mode::get
             : o.address.empty() ? Mode::discover
                                 : Mode::summary;
    // parse_timeout gives at least 1, so 0 can only mean that no time-out was asked for. The
    // default depends on the mode, which is why it is chosen after the mode is known and not while
    // the arguments are read.
    if (o.timeout_ms == 0) {
        o.timeout_ms = o.mode == Mode::discover ? default_discover_timeout_ms : default_timeout_ms;
    }
    *out = o;
    return exit_ok;
}

int discover(int timeout_ms) {
    std::vector<Broadcast> targets = broadcast_addresses();
    if (targets.empty()) {
        return fail(exit_local_error,
                    "no IPv4 interface with a broadcast address is up: "
                    "nowhere to search");
    }
    // The same socket sends the searches and receives the hellos, so it is bound to the discovery
    // port; if another program holds that port, the search ends here.
    Fd socket = ptpip_client::udp_socket("0.0.0.0", ptpip_client::discovery_port);
    if (!socket.valid()) {
        return fail(exit_local_error, "cannot listen on UDP port %d: %s",
                    ptpip_client::discovery_port, strerror(errno));
    }
    printf("Searching on");
    for (const Broadcast& b : targets) printf(" %s (%s)", b.interface.c_str(), b.address.c_str());
    printf(", UDP port %d, for %.1f s ...\n", ptpip_client::discovery_port, seconds(timeout_ms));
    fflush(stdout);

    std::vector<uint8_t> search = ptpip_client::bytes_of(ptpip_client::search_text());
    std::vector<Found> found;
    int64_t deadline = now_ms() + timeout_ms;
    // One more than the whole seconds, so that a remainder gets a round too: 2500 ms gives 3
    // rounds, with slices of about 1000, 1000 and 500 ms. For 3000 ms the fourth round mostly
    // finds no time left and ends the loop.
    const int rounds = timeout_ms / search_interval_ms + 1;
    for (int round = 0; round < rounds; ++round) {
        int64_t left = deadline - now_ms();
        if (left <= 0)
            break;
        for (const Broadcast& b : targets) {
            ptpip_client::send_datagram(socket.fd, b.address.c_str(), ptpip_client::discovery_port,
                                        search);
        }
        int slice = static_cast<int>(left < search_interval_ms ? left : search_interval_ms);
        for (const ptpip_client::Datagram& d :
             ptpip_client::collect_datagrams(socket.fd, slice, datagrams_per_slice)) {
            ptpip_client::Hello hello;
            // Other datagrams can arrive on this port as well; whatever does not parse as a hello
            // is passed over without a message.
            if (!ptpip_client::parse_hello(d.bytes, &hello))
                continue;
            Found f{printable(hello.host, hello_field_max),
                    printable(hello.device, hello_field_max), d.from};
            // A box may answer several of the repeated searches. Host and device together identify
            // it, so two boxes that give the same device text are both listed if their hosts
            // differ.
            bool seen = false;
            for (const Found& known : found) {
                seen = seen || (known.host == f.host && known.device == f.device);
            }
            if (seen)
                continue;
            if (found.empty())
                printf("%-16s %s\n", "HOST", "DEVICE");
            printf("%-16s %s", f.host.c_str(), f.device.c_str());
            // Shown only when the hello's own address and the sender's differ, for example with
            // address translation or several interfaces in between.
            if (f.from != f.host)
                printf("  (sent from %s)", f.from.c_str());
            printf("\n");
            fflush(stdout);
            found.push_back(f);
        }
    }
    if (found.empty()) {
        return fail(exit_no_box,
                    "no box answered: no box on this network, no camera attached "
                    "to it, or a client is being served");
    }
    printf("%zu box%s answered. Check one with: %s %s\n", found.size(),
           found.size() == 1 ? "" : "es", program, found.front().host.c_str());
    return exit_ok;
}

int summary(const std::string& address, int timeout_ms) {
    Session s;
    int rc = open_session(address, timeout_ms, &s);
    if (rc != exit_ok)
        return finish(s, rc);
    printf("Box %s: handshake passed, PTP session open\n", s.address.c_str());
    fflush(stdout);
    // summary_steps runs to its end before finish is entered, as it is an argument of the call.
    // The closing message therefore needs both the steps and CloseSession to succeed.
    rc = finish(s, summary_steps(s));
    if (rc == exit_ok)
        printf("Session closed: the box works.\n");
    return rc;
}

int list_objects(const std::string& address, int timeout_ms) {
    Session s;
    int rc = open_session(address, timeout_ms, &s);
    if (rc != exit_ok)
        return finish(s, rc);
    return finish(s, list_steps(s));
}

int get_object(const std::string& address, int timeout_ms, uint32_t handle,
               const std::string& path) {
    Session s;
    int rc = open_session(address, timeout_ms, &s);
    if (rc != exit_ok)
        return finish(s, rc);
    // The handlers are set before download_steps creates the temporary file, so it is also removed
    // when the user stops the transfer with Ctrl-C. Listing and summary leave no files and keep
    // the default handling.
    struct sigaction action {};
    action.sa_handler = remove_temp_and_exit;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    Download d;
    // download_steps has already renamed a complete file when finish sends CloseSession. If only
    // that last step fails, its code is returned and the file stays in place.
    rc = finish(s, download_steps(s, handle, path, d));
    // Common clean-up for success and failure: download_steps sets fd to -1 and clears temp_path
    // when it is done with them, so after a success neither step does anything.
    if (d.fd >= 0)
        close(d.fd);
    if (!d.temp_path.empty())
        unlink(d.temp_path.c_str());
    // Cleared only after the unlink, so a signal that arrives before this line still finds the
    // path and removes the file.
    interrupted_temp_path[0] = '\0';
    return rc;
}

int run(int argc, char** argv) {
    Options o;
    bool help = false;
    std::string error;
    // A wrong command line is explained on stderr with exit_usage, while requested help goes to
    // stdout and counts as success.
    if (parse_options(argc, argv, &o, &help, &error) != exit_ok) {
        fprintf(stderr, "%s: %s (see %s --help)\n", program, error.c_str(), program);
        return exit_usage;
    }
    if (help) {
        fputs(usage_text().c_str(), stdout);
        return exit_ok;
    }
    switch (o.mode) {
        case Mode::discover:
            return discover(o.timeout_ms);
        case Mode::summary:
            return summary(o.address, o.timeout_ms);
        case Mode::list:
            return list_objects(o.address, o.timeout_ms);
        case Mode::get:
            return get_object(o.address, o.timeout_ms, o.handle, o.output);
    }
    // Reached only if mode holds none of the values handled above.
    return exit_usage;
}

}  // namespace check
