#include "camera/container.h"

#include <cstdlib>
#include <cstring>

#include "camera/class_requests.h"
#include "camera/data_pieces.h"
#include "core/codec.h"

namespace camera {

namespace {

// A failed transfer leaves the pipe unsettled; a stalled endpoint has its
// halt cleared, or every later transfer on it would stall too.
int transfer_result(const CameraLink& link, uint8_t endpoint, int result) {
    if (result == 0) {
        return 1;
    }
    link.pipe->unsettled = true;
    if (result == LIBUSB_ERROR_PIPE) {
        libusb_clear_halt(link.handle, endpoint);
    }
    return 0;
}

enum class Settle { bytes, silent, failed };

// One bulk-in transfer that waits settle_timeout_ms only: a time-out that
// brought nothing is the silence looked for, not a failure.
Settle receive_settle(const CameraLink& link, uint8_t* buffer, int* transferred) {
    *transferred = 0;
    int result = libusb_bulk_transfer(link.handle, link.bulk_in_endpoint, buffer, bulk_receive_size,
                                      transferred, settle_timeout_ms);
    if (result == LIBUSB_ERROR_TIMEOUT && *transferred == 0) {
        return Settle::silent;
    }
    return transfer_result(link, link.bulk_in_endpoint, result) ? Settle::bytes : Settle::failed;
}

// Whether a received transfer is the start of the CloseSession's own
// response block; a data block in it is dropped whole on the way, and a
// container packed behind that block in the same transfer is the one judged.
// 0 when that drop failed.
int examine_reset_reply(const CameraLink& link, uint8_t* reply, int transferred,
                        int32_t close_transaction, bool* own) {
    *own = false;
    if (transferred < container_header_size) {
        return 1;  // a zero-length packet, or a runt: nothing to follow
    }
    ContainerHeader header = get_container_header(reply);
    // Each data block is dropped whole; what the camera packed behind one is
    // the next container judged, at most reset_drop_limit of them.
    for (int packed = 0; header.type == container_data; ++packed) {
        int behind = 0;
        if (!drop_container_rest(link, reply, transferred, &behind)) {
            return 0;
        }
        if (packed == reset_drop_limit || !packed_container(reply, behind)) {
            return 1;
        }
        transferred = behind;
        header = get_container_header(reply);
    }
    *own = header.type == container_response && header.transaction_id == close_transaction;
    return 1;
}

// Whether a received transfer starts the CloseSession's own response block.
bool own_response(const uint8_t* reply, int transferred, int32_t close_transaction) {
    if (transferred < container_header_size) {
        return false;
    }
    const ContainerHeader header = get_container_header(reply);
    return header.type == container_response && header.transaction_id == close_transaction;
}

// After the CloseSession: first (when wait_for_own) until its own response
// block has come, with the full time-out for each container, then until the
// pipe stays silent. Everything else is dropped. true when the camera was
// still sending after reset_drop_limit containers.
bool empty_pipe(const CameraLink& link, uint8_t* reply, int transferred, int32_t close_transaction,
                bool wait_for_own) {
    bool own_seen = false;
    int reads = 0;
    while (wait_for_own && !own_seen) {
        if (!examine_reset_reply(link, reply, transferred, close_transaction, &own_seen)) {
            return false;
        }
        if (own_seen) {
            break;
        }
        // A camera that never answers the CloseSession gets the time-out
        // once; the silence reads below still drop what it did queue.
        if (++reads == reset_drop_limit || !receive_container_start(link, reply, &transferred)) {
            break;
        }
    }
    for (; reads < reset_drop_limit; ++reads) {
        switch (receive_settle(link, reply, &transferred)) {
            case Settle::silent:
                // Empty, unless the CloseSession's reply is still to come:
                // it would then answer a command of the next session.
                link.pipe->unsettled = !own_seen;
                return false;
            case Settle::failed:
                return false;
            case Settle::bytes:
                break;
        }
        bool own = false;
        if (!examine_reset_reply(link, reply, transferred, close_transaction, &own)) {
            return false;
        }
        own_seen = own_seen || own;
    }
    link.pipe->unsettled = true;
    return true;
}

}  // namespace

int32_t take_transaction_id(const CameraLink& link) {
    const int32_t transaction_id = link.pipe->next_transaction;
    // Unsigned, since signed overflow would be undefined.
    link.pipe->next_transaction =
        static_cast<int32_t>(static_cast<uint32_t>(transaction_id) + 1u);
    return transaction_id;
}

void put_container_header(uint8_t* buffer, uint32_t length, int type, int code,
                          int32_t transaction_id) {
    int cursor = 0;
    core::put_u32(buffer, &cursor, length);
    core::put_u16(buffer, &cursor, static_cast<uint32_t>(type));
    core::put_u16(buffer, &cursor, static_cast<uint32_t>(code));
    core::put_u32(buffer, &cursor, static_cast<uint32_t>(transaction_id));
}

ContainerHeader get_container_header(const uint8_t* buffer) {
    int cursor = 0;
    ContainerHeader header;
    header.length = core::get_u32(buffer, &cursor);
    header.type = core::get_u16(buffer, &cursor);
    header.code = core::get_u16(buffer, &cursor);
    header.transaction_id = static_cast<int32_t>(core::get_u32(buffer, &cursor));
    return header;
}

namespace {

int send_transfer(const CameraLink& link, uint8_t* data, int length) {
    int sent = 0;
    return transfer_result(link, link.bulk_out_endpoint,
                           libusb_bulk_transfer(link.handle, link.bulk_out_endpoint, data, length,
                                                &sent, bulk_timeout_ms));
}

}  // namespace

int send_container_piece(const CameraLink& link, uint8_t* data, int length) {
    return send_transfer(link, data, length);
}

int end_container_out(const CameraLink& link, uint64_t container_length) {
    // A packet size of 0 (no valid bulk endpoint has one) cannot end a
    // container either way.
    const uint64_t packet = link.bulk_out_packet_size;
    if (packet != 0 && container_length % packet == 0) {
        uint8_t none = 0;
        return send_transfer(link, &none, 0);
    }
    return 1;
}

int send_container(const CameraLink& link, uint8_t* data, int length) {
    int offset = 0;
    do {
        const int piece =
            length - offset < bulk_send_piece_size ? length - offset : bulk_send_piece_size;
        if (!send_transfer(link, data + offset, piece)) {
            return 0;
        }
        offset += piece;
    } while (offset < length);
    return end_container_out(link, static_cast<uint64_t>(length));
}

int receive_transfer(const CameraLink& link, uint8_t* buffer, int* transferred) {
    *transferred = 0;
    return transfer_result(link, link.bulk_in_endpoint,
                           libusb_bulk_transfer(link.handle, link.bulk_in_endpoint, buffer,
                                                bulk_receive_size, transferred, bulk_timeout_ms));
}

int read_container_rest(const CameraLink& link, uint8_t* buffer, int transferred, PieceSink sink,
                        void* context, int* behind) {
    *behind = 0;
    const uint32_t length = get_container_header(buffer).length;
    const uint32_t came = static_cast<uint32_t>(transferred);
    if (came >= length) {
        // A length below the header's own leaves nothing past the end that
        // could be told from the header itself.
        if (length >= static_cast<uint32_t>(container_header_size) && came > length) {
            *behind = static_cast<int>(came - length);
            memmove(buffer, buffer + length, static_cast<size_t>(*behind));
        }
        return 1;
    }
    return read_data_pieces(link, length - came, sink, context, buffer, behind);
}

int drop_container_rest(const CameraLink& link, uint8_t* buffer, int transferred, int* behind) {
    return read_container_rest(link, buffer, transferred, nullptr, nullptr, behind);
}

bool packed_container(const uint8_t* buffer, int behind) {
    if (behind < container_header_size) {
        return false;
    }
    const ContainerHeader header = get_container_header(buffer);
    if (header.length < static_cast<uint32_t>(container_header_size)) {
        return false;
    }
    // A data block's rest comes with later transfers; a response block is
    // short enough to have come whole.
    return header.type == container_data ||
           (header.type == container_response && header.length <= static_cast<uint32_t>(behind));
}

int receive_after_data(const CameraLink& link, uint8_t* buffer, int behind, int* transferred) {
    if (packed_container(buffer, behind)) {
        *transferred = behind;
        return 1;
    }
    return receive_container_start(link, buffer, transferred);
}

int receive_container_start(const CameraLink& link, uint8_t* buffer, int* transferred) {
    // The camera may send zero-length packets ahead of a container: up to
    // max_zero_length_packets of them, then the transfer with its first bytes.
    constexpr int transfers_at_most = max_zero_length_packets + 1;
    for (int transfer = 0; transfer < transfers_at_most; ++transfer) {
        if (!receive_transfer(link, buffer, transferred)) {
            return 0;
        }
        if (*transferred > 0) {
            return 1;
        }
    }
    return 0;  // one zero-length packet more than are passed over
}

namespace {

// One CloseSession exchange and the emptying of the pipe after it, as
// reset_camera_session() describes; *still_talking as empty_pipe() gives it.
int reset_once(const CameraLink& link, bool* still_talking) {
    *still_talking = false;
    bool unsettled = link.pipe->unsettled;
    link.pipe->unsettled = false;
    int32_t transaction_id = take_transaction_id(link);

    uint8_t* command = static_cast<uint8_t*>(malloc(container_header_size));
    if (command == nullptr) {
        link.pipe->unsettled = true;  // counts as a failed send: no receive follows
        return 0;
    }
    put_container_header(command, container_header_size, container_command, op_close_session,
                         transaction_id);
    int sent = send_container(link, command, container_header_size);
    if (!sent) {
        // A camera still inside a transaction refuses every command (a
        // stall) until that transaction ends, and no read of ours ends it
        // when a server that died left it there: the camera is asked to
        // cancel it, or reset when it does not, and the command goes out
        // once more. The cancel names the ID before this command's, the
        // last one this process used; after a restart the real one died
        // with the old process, and a camera that insists on it refuses
        // the cancel and is reset.
        const int32_t previous =
            static_cast<int32_t>(static_cast<uint32_t>(transaction_id) - 1u);
        if (!cancel_transaction(link, previous)) {
            reset_device(link);
        }
        unsettled = true;
        sent = send_container(link, command, container_header_size);
    }
    free(command);
    if (!sent) {
        return 0;
    }
    uint8_t* reply = static_cast<uint8_t*>(malloc(bulk_receive_size));
    if (reply == nullptr) {
        link.pipe->unsettled = true;  // its reply stays unread
        return 0;
    }
    // The reply's code decides nothing: a camera without an open session
    // answers with an error, and that is as good as OK here.
    int transferred = 0;
    if (!receive_container_start(link, reply, &transferred)) {
        // The reply may still come, or wait behind the fault: whatever the
        // camera has queued by now is dropped.
        *still_talking = empty_pipe(link, reply, 0, transaction_id, false);
    } else if (unsettled || !own_response(reply, transferred, transaction_id)) {
        // After a clean session too, a first reply not its own shows that
        // the pipe was not empty.
        *still_talking = empty_pipe(link, reply, transferred, transaction_id, true);
    }
    free(reply);
    return link.pipe->unsettled ? 0 : 1;
}

}  // namespace

int reset_camera_session(const CameraLink& link) {
    bool still_talking = false;
    if (reset_once(link, &still_talking)) {
        return 1;
    }
    // A camera that never falls silent (still sending the rest of a block an
    // earlier server was reading when it was killed, say) would keep every
    // later reset from emptying its pipe: its Device Reset drops what it
    // queued, and the reset is tried once more.
    if (!still_talking || !reset_device(link)) {
        return 0;
    }
    return reset_once(link, &still_talking);
}

}  // namespace camera
