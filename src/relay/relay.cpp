#include "relay/relay.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "camera/class_requests.h"
#include "camera/container.h"
#include "camera/data_pieces.h"
#include "core/codec.h"
#include "core/stream.h"
#include "relay/ptpip_packet.h"

namespace relay {

namespace {

using camera::CameraLink;

// Operation Request: header, data phase info u32, code u16, transaction u32.
constexpr int request_fixed_size = 18;
constexpr int parameter_size = 4;
// Start Data: header, transaction ID and the 64-bit total; anything longer
// is skipped. One of 16 bytes (the total's low half only) is taken as it
// always was, its high half 0.
constexpr int start_data_short_size = 16;
constexpr int start_data_size = 20;
// Data and End Data: header and transaction ID ahead of the payload.
constexpr int data_packet_header_size = 12;
// Data phase info of 2 or more (signed) announces a data-out phase.
constexpr int32_t data_phase_out_min = 2;

constexpr int response_code_first = 0x2000;
constexpr int response_code_last = 0x3000;
constexpr int response_general_error = 0x2002;

// The parameter count comes from the client's request length. PTP defines
// five and no client sends more than a handful; the command block of the
// largest count still fits one bulk-in sized piece (16384 bytes), the size of
// every other per-transfer buffer here. A longer request is not PTP.
constexpr int64_t parameter_limit =
    (camera::bulk_receive_size - camera::container_header_size) / parameter_size;  // 4093

// The announced data-out total comes from the client's Start Data. It is
// never held: the payload goes on to the camera in bulk_send_piece_size
// pieces as it arrives. The bound is what one data block can carry, its
// length field at most 0xFFFFFFFE (0xFFFFFFFF names a block of unknown
// length).
constexpr uint64_t data_out_limit = 0xFFFFFFFEu - camera::container_header_size;

struct FreeBuffer {
    void operator()(uint8_t* p) const { free(p); }
};
// One operation's heap buffer; null when it could not be had.
using Buffer = std::unique_ptr<uint8_t, FreeBuffer>;

Buffer allocate(size_t size) {
    return Buffer(static_cast<uint8_t*>(malloc(size)));
}

enum class Next { packet, end_session };

// The client's side of a data-out phase, Start Data read: Data packets,
// the last one an End Data, whose payloads are the data block's bytes in
// order.
struct DataOutStream {
    int fd;
    uint64_t total;        // announced by Start Data
    uint64_t received;     // payload bytes read so far
    uint32_t packet_left;  // payload bytes of the current packet still to read
    bool end_data;         // the current packet is the End Data
};

// The next packet's header. false for a broken or lost client: a length
// below 12 (also how a closed, failed or silent connection shows), or a
// payload past the announced total.
bool next_data_packet(DataOutStream* in) {
    uint32_t length = 0;
    uint32_t type = 0;
    uint32_t transaction = 0;  // not checked
    // The length is judged first: a packet it rules out may not even hold
    // the other fields, and the client may wait for an answer.
    if (!core::read_u32(in->fd, &length) ||
        length < static_cast<uint32_t>(data_packet_header_size) ||
        length - data_packet_header_size > in->total - in->received ||
        !core::read_u32(in->fd, &type) || !core::read_u32(in->fd, &transaction)) {
        return false;
    }
    in->packet_left = length - data_packet_header_size;
    in->end_data = static_cast<int32_t>(type) == packet_end_data;
    return true;
}

// Exactly n payload bytes (no more than the total still owes) into out,
// across packet boundaries. false for a broken or lost client
// (next_data_packet), an End Data short of the total, or a payload that
// could not be read. Every packet consumes at least 12 bytes, so the loop
// ends with the client's input.
bool read_payload(DataOutStream* in, uint8_t* out, uint32_t n) {
    while (n > 0) {
        if (in->packet_left == 0) {
            if (in->end_data || !next_data_packet(in)) {
                return false;
            }
            continue;
        }
        const uint32_t part = n < in->packet_left ? n : in->packet_left;
        if (core::read_full(in->fd, out, static_cast<int>(part)) != static_cast<int>(part)) {
            return false;
        }
        in->packet_left -= part;
        in->received += part;
        out += part;
        n -= part;
    }
    return true;
}

// With the whole total read: the phase's End Data, when it has not come
// yet (only empty packets may precede it).
bool finish_data_out(DataOutStream* in) {
    while (!in->end_data) {
        if (!next_data_packet(in)) {
            return false;
        }
    }
    return true;
}

// Response codes outside the standard and extension ranges, vendor codes
// included, are reported as a general error.
uint32_t client_response_code(int code) {
    return code >= response_code_first && code <= response_code_last
               ? static_cast<uint32_t>(code)
               : static_cast<uint32_t>(response_general_error);
}

// The header of a received transfer; all zero (type 0, no container type)
// when the transfer is too short to hold one.
camera::ContainerHeader received_header(const uint8_t* reply, int transferred) {
    if (transferred < camera::container_header_size) {
        return camera::ContainerHeader{};
    }
    return camera::get_container_header(reply);
}

// The camera's answer to one operation, as the client is told it.
struct Response {
    int code;  // -1: no response block came where one was due
    int parameter_count;
    uint32_t parameters[max_response_parameters];
};

// The answer a received transfer holds: a response block's code and its
// parameters, as many as both its length and the transfer hold, the first
// max_response_parameters of a longer block; anything else is no response.
Response response_of(const uint8_t* reply, int transferred) {
    Response response{-1, 0, {}};
    const camera::ContainerHeader header = received_header(reply, transferred);
    if (header.type != camera::container_response) {
        return response;
    }
    response.code = header.code;
    const uint32_t held = header.length < static_cast<uint32_t>(transferred)
                              ? header.length
                              : static_cast<uint32_t>(transferred);
    if (held > static_cast<uint32_t>(camera::container_header_size)) {
        const uint32_t count = (held - camera::container_header_size) / response_parameter_size;
        response.parameter_count = count < static_cast<uint32_t>(max_response_parameters)
                                       ? static_cast<int>(count)
                                       : max_response_parameters;
    }
    int cursor = camera::container_header_size;
    for (int i = 0; i < response.parameter_count; ++i) {
        response.parameters[i] = core::get_u32(reply, &cursor);
    }
    return response;
}

// The Operation Response for the camera's answer. A write that fails, or
// takes only part of the packet, ends the session: the client cannot read
// the next reply in step, and the camera's reply has been read whole.
Next send_response(int fd, const Response& response, uint32_t client_transaction) {
    return send_operation_response(fd, client_response_code(response.code), client_transaction,
                                   response.parameters, response.parameter_count)
               ? Next::packet
               : Next::end_session;
}

// Late replies dropped at most for one operation before the session ends:
// a camera leaves one or two behind per abandoned operation, and a pipe that
// brings more than this is no longer answering our commands.
constexpr int max_stale_replies = 8;

// Whether a reply's transaction ID is behind the one just sent, within the
// server's own numbering (modulo 2^32, less than half the range back): the
// late answer to an earlier command, which an IN transfer that failed or
// timed out left in the camera's pipe.
bool behind(int32_t sent, int32_t got) {
    uint32_t distance = static_cast<uint32_t>(sent) - static_cast<uint32_t>(got);
    return distance >= 1u && distance < 0x80000000u;
}

// Whether a data or response block answers the command just sent: its ID is
// the one sent, or, for CloseSession's response only, 0, as some cameras
// answer it. Nothing else is ever taken as the answer.
bool answers(int code, int32_t sent, const camera::ContainerHeader& header) {
    return header.transaction_id == sent ||
           (code == camera::op_close_session && header.type == camera::container_response &&
            header.transaction_id == 0);
}

// Drops the stale reply whose first transfer is in reply: a response block,
// or a data block by its own length and then the response after it (the one
// with the same ID); then receives the next container start. false when a
// transfer failed.
bool drop_stale_reply(const CameraLink& link, uint8_t* reply, int* transferred,
                      const camera::ContainerHeader& stale) {
    if (stale.type == camera::container_data) {
        int behind = 0;
        if (!camera::drop_container_rest(link, reply, *transferred, &behind) ||
            !camera::receive_after_data(link, reply, behind, transferred)) {
            return false;
        }
        const camera::ContainerHeader next = received_header(reply, *transferred);
        if (next.type != camera::container_response ||
            next.transaction_id != stale.transaction_id) {
            return true;  // not its response: judged on its own
        }
    }
    return camera::receive_container_start(link, reply, transferred) == 1;
}

// Passes over late replies to earlier commands until the reply that answers
// the command just sent (usb_transaction). Any other ID (one ahead, or an
// earlier session's numbering) cannot be told from an answer that belongs
// to another command: the session ends, with the pipe unsettled for the
// next session's reset. false, ending the session, for that, a failed
// transfer, or more than max_stale_replies.
bool skip_stale_replies(const CameraLink& link, uint8_t* reply, int* transferred, int code,
                        int32_t usb_transaction) {
    for (int stale = 0;; ++stale) {
        const camera::ContainerHeader header = received_header(reply, *transferred);
        if ((header.type != camera::container_data && header.type != camera::container_response) ||
            answers(code, usb_transaction, header)) {
            return true;
        }
        if (!behind(usb_transaction, header.transaction_id) || stale == max_stale_replies) {
            link.pipe->unsettled = true;
            return false;
        }
        if (!drop_stale_reply(link, reply, transferred, header)) {
            return false;
        }
    }
}

// The client's side of a data-in phase. Once a write to it has failed (the
// client is lost) nothing more is written; the camera is then asked to
// cancel its transaction, and only when it does not is the rest of its
// reply read (and dropped) to its end.
struct ClientSink {
    int fd;
    bool lost;
    const CameraLink* link;
    int32_t usb_transaction;
    bool cancel_asked;
    SessionLoop* loop;  // events go out between pieces
};

// Passes n payload bytes on (a piece is at most data_piece_size) in as few
// writes as the socket takes: writing 256 KiB in 16 KiB requests would cost
// sixteen system calls where one does, on a box whose CPU also carries the
// network. A write that fails or writes nothing loses the client.
void pass_on(ClientSink* client, const uint8_t* data, int n) {
    while (!client->lost && n > 0) {
        ssize_t wrote = write(client->fd, data, static_cast<size_t>(n));
        if (wrote <= 0) {
            client->lost = true;
            return;
        }
        n -= static_cast<int>(wrote);
        data += wrote;
    }
}

// The camera's pieces of a data-in phase, on to the client. Once the client
// is lost, false (the container abandoned) when the camera honours the
// cancel of its transaction: the rest of a 4 GiB video would otherwise cost
// minutes at camera speed before the next client is served.
bool pass_on_piece(void* context, const uint8_t* data, int n) {
    ClientSink* client = static_cast<ClientSink*>(context);
    pass_on(client, data, n);
    run_due(client->loop);
    if (!client->lost || client->cancel_asked) {
        return true;
    }
    client->cancel_asked = true;
    return !camera::cancel_transaction(*client->link, client->usb_transaction);
}

// Streams a data-in phase whose first transfer (transferred bytes, length
// from its header) is in reply, then reads the container after it. Writes
// the Operation Response unless a transfer or a write to the client fails.
//
// A client lost in the middle (a failed write) no longer gets anything. The
// camera's transaction is cancelled (pass_on_piece); a camera that does not
// honour that has the rest of its data block and the response block after
// it read and dropped, so that the next session starts at a container
// boundary instead of inside this reply. Bounded by the block's own length
// and the time-out of each transfer. A response after it with an ID other
// than the block's (usb_transaction) belongs to another command: the
// session ends without one.
Next relay_data_in(const CameraLink& link, int fd, uint32_t client_transaction, uint8_t* reply,
                   int transferred, uint32_t length, int32_t usb_transaction, SessionLoop* loop) {
    // 4 GiB or more, its length unknown: the client cannot be told a total.
    if (length == camera::container_length_unknown) {
        return Next::end_session;
    }
    // The client is told payload_total bytes and never gets more: bytes a
    // camera sends beyond its own container length never reach it (a whole
    // response block among them is the reply's response). A transfer ends
    // at a short packet, so the next receive still starts where the
    // camera's next container starts. The pieces give no more than the
    // container owes.
    const uint32_t payload_total = length - camera::container_header_size;
    const uint32_t payload_first =
        (static_cast<uint32_t>(transferred) < length ? static_cast<uint32_t>(transferred)
                                                     : length) -
        camera::container_header_size;

    const bool lost = send_data_header(fd, client_transaction, payload_total) == 0;
    ClientSink client{fd, lost, &link, usb_transaction, false, loop};
    pass_on(&client, reply + camera::container_header_size, static_cast<int>(payload_first));
    int behind = 0;
    if (!camera::read_container_rest(link, reply, transferred, pass_on_piece, &client, &behind)) {
        return Next::end_session;
    }
    const int response_start = camera::receive_after_data(link, reply, behind, &transferred);
    // The one exit for a lost client, once the camera's reply is read.
    if (client.lost || !response_start) {
        return Next::end_session;
    }
    const camera::ContainerHeader response = received_header(reply, transferred);
    if (response.type == camera::container_response && response.transaction_id != usb_transaction) {
        return Next::end_session;
    }
    return send_response(fd, response_of(reply, transferred), client_transaction);
}

// One operation as the client sent it, on its way to the camera.
struct Operation {
    int32_t data_phase;
    int code;
    uint32_t client_transaction;
    int parameters;
    // The command block, parameters in place; its header follows once the
    // USB transaction ID is known.
    int command_size;
    Buffer command;
};

// The rest of an Operation Request (its length and type already read), the
// parameters straight into the command block. false, ending the session,
// when a field could not be read, the length announces more than
// parameter_limit parameters or the block cannot be had.
bool read_request(int fd, int32_t length, Operation* op) {
    uint32_t data_phase = 0;
    uint16_t code = 0;
    if (!core::read_u32(fd, &data_phase) || !core::read_u16(fd, &code) ||
        !core::read_u32(fd, &op->client_transaction)) {
        return false;
    }
    op->data_phase = static_cast<int32_t>(data_phase);
    op->code = code;

    // 64-bit, so that lengths near the bottom of the signed range cannot
    // overflow. The trailing count is the low two bits, 0..3, also for
    // lengths below 18.
    const int64_t body = int64_t{length} - request_fixed_size;
    const int64_t count = body > 0 ? body / parameter_size : 0;
    const int trailing = static_cast<int>(body & (parameter_size - 1));
    if (count > parameter_limit) {
        return false;
    }
    op->parameters = static_cast<int>(count);

    op->command_size = camera::container_header_size + parameter_size * op->parameters;
    op->command = allocate(static_cast<size_t>(op->command_size));
    if (!op->command) {
        return false;
    }
    int cursor = camera::container_header_size;
    for (int i = 0; i < op->parameters; ++i) {
        uint32_t parameter = 0;
        if (!core::read_u32(fd, &parameter)) {
            return false;
        }
        core::put_u32(op->command.get(), &cursor, parameter);
    }
    core::skip_input(fd, trailing);
    return true;
}

bool has_data_out(const Operation& op) { return op.data_phase >= data_phase_out_min; }

// The Start Data of a data-out phase, before anything of the operation
// reaches the camera. false, ending the session with the camera untouched,
// for a Start Data shorter than start_data_short_size, one that could not
// be read, or a total above data_out_limit.
bool read_start_data(int fd, DataOutStream* in) {
    uint32_t start_length = 0;
    uint32_t ignored = 0;  // type and transaction ID, not checked
    uint32_t total_low = 0;
    uint32_t total_high = 0;
    if (!core::read_u32(fd, &start_length) ||
        start_length < static_cast<uint32_t>(start_data_short_size) ||
        start_length > static_cast<uint32_t>(INT32_MAX) || !core::read_u32(fd, &ignored) ||
        !core::read_u32(fd, &ignored) || !core::read_u32(fd, &total_low)) {
        return false;
    }
    int read = start_data_short_size;
    if (start_length >= static_cast<uint32_t>(start_data_size)) {
        if (!core::read_u32(fd, &total_high)) {
            return false;
        }
        read = start_data_size;
    }
    core::skip_input(fd, static_cast<int>(start_length) - read);
    *in = DataOutStream{fd, uint64_t{total_high} << 32 | total_low, 0, 0, false};
    return in->total <= data_out_limit;
}

// The camera's numbering for the operation. An OpenSession with one
// parameter starts the camera's numbering afresh under session ID 1; the
// client's own transaction IDs never reach it.
int32_t number_for_camera(const CameraLink& link, Operation* op) {
    if (op->code == camera::op_open_session && op->parameters == 1) {
        int cursor = camera::container_header_size;
        core::put_u32(op->command.get(), &cursor, 1);
        link.pipe->next_transaction = 0;
    }
    return camera::take_transaction_id(link);
}

// The command block, released on the way. false when a transfer failed.
bool send_command(const CameraLink& link, Operation* op, int32_t usb_transaction) {
    camera::put_container_header(op->command.get(), static_cast<uint32_t>(op->command_size),
                                 camera::container_command, op->code, usb_transaction);
    const int sent = camera::send_container(link, op->command.get(), op->command_size);
    op->command.reset();
    return sent != 0;
}

// A data-out phase the client broke off after the camera had its command:
// the camera's transaction is cancelled, or the camera reset when it does
// not honour that, so that it does not wait for the rest of a block that
// never comes. The session ends either way.
Next abandon_data_out(const CameraLink& link, int32_t usb_transaction) {
    if (!camera::cancel_transaction(link, usb_transaction)) {
        camera::reset_device(link);
    }
    return Next::end_session;
}

// The data block, sent as the client's payload arrives: one transfer per
// bulk_send_piece_size piece (the block's header in the first), so that an
// upload of any size holds one piece (piece holds bulk_send_piece_size
// bytes). The checks of the client's phase go with the bytes; the last piece
// goes out only once its End Data has come. end_session when the client
// broke off (abandon_data_out) or a transfer failed.
Next relay_data_out(const CameraLink& link, DataOutStream* in, int code, int32_t usb_transaction,
                    uint8_t* piece, SessionLoop* loop) {
    const uint64_t block_length = in->total + camera::container_header_size;
    camera::put_container_header(piece, static_cast<uint32_t>(block_length),
                                 camera::container_data, code, usb_transaction);
    uint32_t fill = camera::container_header_size;
    for (;;) {
        const uint32_t room = camera::bulk_send_piece_size - fill;
        const uint64_t owed = in->total - in->received;
        const uint32_t part = owed < room ? static_cast<uint32_t>(owed) : room;
        if (!read_payload(in, piece + fill, part)) {
            return abandon_data_out(link, usb_transaction);
        }
        fill += part;
        const bool last = in->received == in->total;
        // A 0-byte upload: clients send Start Data and no End Data, so
        // waiting for one would stall the session. An End Data that does
        // follow is then skipped at the next packet boundary like any stray
        // packet.
        if (last && in->total > 0 && !finish_data_out(in)) {
            return abandon_data_out(link, usb_transaction);
        }
        if (!camera::send_container_piece(link, piece, static_cast<int>(fill))) {
            return Next::end_session;
        }
        if (last) {
            break;
        }
        run_due(loop);
        fill = 0;
    }
    return camera::end_container_out(link, block_length) ? Next::packet : Next::end_session;
}

// The camera's reply to the operation sent as usb_transaction, late replies
// to earlier ones passed over, relayed to the client. reply holds
// bulk_receive_size bytes.
Next relay_reply(const CameraLink& link, int fd, const Operation& op, uint8_t* reply,
                 int32_t usb_transaction, SessionLoop* loop) {
    int transferred = 0;
    if (!camera::receive_container_start(link, reply, &transferred) ||
        !skip_stale_replies(link, reply, &transferred, op.code, usb_transaction)) {
        return Next::end_session;
    }
    const camera::ContainerHeader header = received_header(reply, transferred);
    switch (header.type) {
        case camera::container_response:
            return send_response(fd, response_of(reply, transferred), op.client_transaction);
        case camera::container_data:
            // A length below the header's own cannot be a data block: as
            // unexpected as a wrong type.
            if (header.length < static_cast<uint32_t>(camera::container_header_size)) {
                link.pipe->unsettled = true;
                return Next::end_session;
            }
            if (relay_data_in(link, fd, op.client_transaction, reply, transferred,
                              header.length, usb_transaction, loop) == Next::packet) {
                return Next::packet;
            }
            // A camera failure, or the client lost inside the data phase:
            // either may leave the camera's reply in its pipe.
            link.pipe->unsettled = true;
            return Next::end_session;
        default:
            link.pipe->unsettled = true;
            return Next::end_session;
    }
}

// One operation, from the request's data phase info on (length and type of
// the Operation Request already read): the request and its bounds, the
// Start Data, the camera's numbering, the command, the data-out phase and
// the reply.
Next relay_operation(const CameraLink& link, int fd, int32_t length, SessionLoop* loop) {
    Operation op{};
    DataOutStream in{};
    if (!read_request(fd, length, &op) || (has_data_out(op) && !read_start_data(fd, &in))) {
        return Next::end_session;
    }
    // Taken before the first transfer, so that a buffer that cannot be had
    // leaves the camera untouched rather than with an unread reply.
    Buffer reply = allocate(camera::bulk_receive_size);
    Buffer piece = has_data_out(op) ? allocate(camera::bulk_send_piece_size) : Buffer();
    if (!reply || (has_data_out(op) && !piece)) {
        return Next::end_session;
    }
    const int32_t usb_transaction = number_for_camera(link, &op);
    if (loop != nullptr && loop->events != nullptr) {
        remember_command(loop->events, static_cast<uint32_t>(usb_transaction),
                         op.client_transaction);
    }
    if (!send_command(link, &op, usb_transaction) ||
        (has_data_out(op) &&
         relay_data_out(link, &in, op.code, usb_transaction, piece.get(), loop) ==
             Next::end_session)) {
        return Next::end_session;
    }
    piece.reset();
    return relay_reply(link, fd, op, reply.get(), usb_transaction, loop);
}

}  // namespace

void relay_operations(const CameraLink& link, int fd, SessionLoop* loop) {
    for (;;) {
        if (loop != nullptr && !wait_for_command(loop)) {
            return;  // silent at a packet boundary for the connection's time-out
        }
        uint32_t length_field = 0;
        uint32_t type = 0;
        // Also how a closed, failed or silent connection shows.
        if (!core::read_u32(fd, &length_field) || !core::read_u32(fd, &type)) {
            return;
        }
        // Signed, as lengths of 2 GiB or more end the session below.
        const int32_t length = static_cast<int32_t>(length_field);
        if (static_cast<int32_t>(type) == packet_operation_request) {
            if (relay_operation(link, fd, length, loop) == Next::end_session) {
                return;
            }
        } else if (length >= ptpip_header_size) {
            core::skip_input(fd, length - ptpip_header_size);
        } else if (length <= 0) {
            return;
        }
        // Lengths 1..7: the next packet follows the type field.
    }
}

}  // namespace relay
