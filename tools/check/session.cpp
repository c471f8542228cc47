/*
 * Opens a PTP/IP session over two TCP connections, runs operations on it and closes it.
 * open_session resolves the name, handshakes on the command connection, uses the number from that
 * ack to tie in the event connection, then sends OpenSession. Later requests go through operate,
 * which waits for the reply and turns a failure into a printed message and an exit code. The
 * Session carries the sockets, the timeout and the transaction counter between calls. The last
 * code goes to finish, which decides from it whether to send CloseSession.
 */
#include "check/session.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "check/exit_codes.h"
#include "check/report.h"
#include "net/ptpip_server.h"

namespace check {

namespace {

using ptpip_client::Fd;
using ptpip_client::Io;
using ptpip_client::now_ms;

// The server rebuilds its listener about every 3 s; between closing one and
// binding the next a connect is refused for a moment, so a refusal is retried
// briefly before it counts.
constexpr int refused_retry_ms = 1000;
constexpr int refused_retry_pause_ms = 100;
// A second bound beside the deadline: with 100 ms pauses about ten attempts fit into 1000 ms, so
// the deadline normally ends the loop first.
constexpr int refused_retry_max_attempts = 20;
// A connection accepted into the queue of a listener that the server then
// closes (it does so when a session ends) is dropped at once, with nothing
// said. A refused identity, by contrast, is closed only after the server's
// 3 s wait for an event connection. A quick close is retried.
constexpr int64_t dropped_within_ms = 1000;
constexpr int dropped_retry_pause_ms = 200;
constexpr int dropped_retry_max_attempts = 3;

// PTP requires a nonzero session ID.
constexpr uint32_t session_id = 1;

// The numeric IPv4 address of a name or literal.
int resolve(const std::string& name, std::string* out) {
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
    // The AF_INET hint is what makes this cast right. The first address found is used; any others
    // are ignored.
    const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    *out = text;
    return exit_ok;
}

// Leaves out untouched on failure. The text in which only words the message; both connections go
// to the same port.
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
        // Another kind of error ends the loop at once. So does a pause that would reach the
        // deadline, since no attempt would be worth making after it.
        if (error != ECONNREFUSED || now_ms() + refused_retry_pause_ms >= deadline)
            break;
        usleep(refused_retry_pause_ms * 1000);
    }
    const char* a = s.address.c_str();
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

ptpip_client::Identity admitted_client() {
    ptpip_client::Identity identity;
    // The identity is taken from the net constants rather than repeated here, so a change there
    // reaches this client too.
    for (int i = 0; i < net::client_guid_size; ++i) identity.guid[i] = net::expected_client_guid[i];
    identity.name = ptpip_client::units(net::expected_client_name);
    return identity;
}

// Both connections and both handshakes, as the admitted client.
int handshake(Session& s) {
    const char* a = s.address.c_str();
    ptpip_client::Packet p;
    Io io = Io::closed;
    int rc = exit_ok;
    for (int attempt = 0; attempt < dropped_retry_max_attempts; ++attempt) {
        rc = connect_port(s, "command", &s.client.command);
        if (rc != exit_ok)
            return rc;
        int64_t connected_at = now_ms();
        // Reset on each round, so that a failed write counts as a dropped connection and is
        // retried like one.
        io = Io::closed;
        if (ptpip_client::write_bytes(s.client.command.fd,
                                      ptpip_client::init_command_request(admitted_client()))) {
            io = ptpip_client::read_packet(s.client.command.fd, s.timeout_ms, &p);
        }
        // Only a quick close goes round again: one after 50 ms is retried, one after 3 s is taken
        // as the answer. When the third attempt is dropped too, the loop runs out with io still
        // closed and the refusal message below is printed.
        if (io != Io::closed || now_ms() - connected_at >= dropped_within_ms)
            break;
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
    // p is looked at only from here on, after the other outcomes of the read have returned.
    if (p.type == ptpip_client::packet_init_fail) {
        // A body too short to hold a reason is still reported, with reason 0.
        uint32_t reason = p.body.size() >= 4 ? ptpip_client::le32(p.body.data()) : 0;
        return fail(exit_no_ack,
                    "%s: refused this client with Init Fail (reason 0x%08X): it "
                    "is not a box's server",
                    a, reason);
    }
    if (p.type != ptpip_client::packet_init_command_ack || p.body.size() < 4) {
        return fail(exit_no_ack,
                    "%s: answered with PTP/IP packet type %u, not an Init "
                    "Command Ack: this is not a box's server",
                    a, p.type);
    }
    // The test above guarantees these four bytes. The event request must carry this number, so the
    // event connection cannot be made earlier.
    uint32_t connection_number = ptpip_client::le32(p.body.data());

    rc = connect_port(s, "event", &s.client.event);
    if (rc != exit_ok)
        return rc;
    // Unlike on the command connection, a quick close here is final.
    io = Io::closed;
    if (ptpip_client::write_bytes(s.client.event.fd,
                                  ptpip_client::init_event_request(connection_number))) {
        io = ptpip_client::read_packet(s.client.event.fd, s.timeout_ms, &p);
    }
    // io is tested first: if the write failed, p still holds the command ack.
    if (io != Io::ok || p.type != ptpip_client::packet_init_event_ack) {
        return fail(exit_no_ack,
                    "%s: acknowledged the command connection but gave no Init "
                    "Event Ack (%s): this is not a box's server",
                    a, io == Io::ok ? "another packet" : ptpip_client::io_name(io));
    }
    return exit_ok;
}

}  // namespace

int operate(Session& s, uint16_t code, const std::vector<uint32_t>& params,
            ptpip_client::Reply* reply, size_t max_collected, Sink* sink) {
    const char* a = s.address.c_str();
    // The counter moves on even when the send fails, so an ID is not used twice. In a new Session
    // OpenSession takes 0 and the next operation 1.
    ptpip_client::Operation op = ptpip_client::operation(code, s.next_transaction++, params);
    int fd = s.client.command.fd;
    // If the send fails, this value stands and the failure is reported as a closed connection.
    Io io = Io::closed;
    if (ptpip_client::send_operation(fd, op)) {
        io = ptpip_client::read_reply(fd, s.timeout_ms, reply,
                                      sink != nullptr ? &sink->sink : nullptr, max_collected);
    }
    // Comes before the response code, because a reply to another transaction says nothing about
    // this one.
    if (io == Io::ok && reply->transaction_id != op.transaction_id) {
        return fail(exit_transfer_failed, "%s: the reply to %s carries transaction %u, not %u", a,
                    op_name(code), reply->transaction_id, op.transaction_id);
    }
    // A complete reply was read, so the connection can carry further operations; finish relies on
    // this when it sends CloseSession after exit_camera_error.
    if (io == Io::ok && reply->code != ptp::rc_ok) {
        return fail(exit_camera_error, "%s: the camera answered %s with %s", a, op_name(code),
                    describe_response(reply->code).c_str());
    }
    if (io == Io::ok)
        return exit_ok;
    // The writer has already reported why it gave up, so its code is passed on without a second
    // message.
    if (sink != nullptr && sink->failure != exit_ok)
        return sink->failure;
    if (io == Io::timeout) {
        return fail(exit_timeout,
                    "%s: no answer to %s within %.1f s: the camera or the box "
                    "stopped answering",
                    a, op_name(code), seconds(s.timeout_ms));
    }
    // A close at this point follows two accepted handshakes, so it points to the camera rather
    // than the network and gets its own exit code.
    if (io == Io::closed && code == ptp::op_open_session) {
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
    return fail(exit_transfer_failed, "%s: malformed reply to %s%s", a, op_name(code),
                sink == nullptr ? " (or a dataset larger than believable)" : "");
}

// On failure s may be partly filled, with one or both connections made.
int open_session(const std::string& address, int timeout_ms, Session* s) {
    s->timeout_ms = timeout_ms;
    int rc = resolve(address, &s->address);
    if (rc != exit_ok)
        return rc;
    rc = handshake(*s);
    if (rc != exit_ok)
        return rc;
    ptpip_client::Reply reply;
    return operate(*s, ptp::op_open_session, {session_id}, &reply, 0);
}

int finish(Session& s, int rc) {
    ptpip_client::Reply reply;
    if (rc == exit_ok)
        return operate(s, ptp::op_close_session, {}, &reply, 0);
    if (rc == exit_camera_error) {
        // Sent directly rather than through operate, which would print a second failure. The
        // outcome is ignored, so the caller still gets the camera error.
        if (ptpip_client::send_operation(
                s.client.command.fd,
                ptpip_client::operation(ptp::op_close_session, s.next_transaction++))) {
            ptpip_client::read_reply(s.client.command.fd, s.timeout_ms, &reply, nullptr, 0);
        }
    }
    return rc;
}

int object_handles(Session& s, uint32_t storage, std::vector<uint32_t>* handles) {
    ptpip_client::Reply reply;
    // Format 0: all formats; parent 0: all objects, at any depth.
    int rc = operate(s, ptp::op_get_object_handles, {storage, 0, 0}, &reply, max_handle_array_size);
    if (rc != exit_ok)
        return rc;
    // A count of 0 is well formed, so a storage without objects gives an empty list and exit_ok.
    if (!parse_u32_array(reply.data, handles)) {
        return fail(exit_transfer_failed,
                    "%s: the camera's object handle list is malformed "
                    "(%zu bytes)",
                    s.address.c_str(), reply.data.size());
    }
    return exit_ok;
}

int object_info(Session& s, uint32_t handle, ObjectInfo* info) {
    ptpip_client::Reply reply;
    // No sink is given, so the dataset lands in reply.data, limited to 1048576 bytes.
    int rc = operate(s, ptp::op_get_object_info, {handle}, &reply, max_dataset_size);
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

}  // namespace check
