#include "camera/data_pieces.h"

#include <sys/time.h>

#include <cstdlib>
#include <cstring>

#include "camera/container.h"

namespace camera {

namespace {

// How long one round of event handling may block: it returns at once when
// the awaited transfer completes; libusb's own time-out of each transfer
// (bulk_timeout_ms) is what bounds the whole wait.
constexpr int event_wait_ms = 1000;

void LIBUSB_CALL piece_done(libusb_transfer* transfer) {
    *static_cast<int*>(transfer->user_data) = 1;
}

uint64_t round_up_to_packets(uint64_t bytes) {
    return (bytes + usb_packet_size - 1) / usb_packet_size * usb_packet_size;
}

// Handles events until the piece's transfer has been given back.
void wait_for(DataPiece& piece) {
    while (!piece.done) {
        timeval tv{event_wait_ms / 1000, (event_wait_ms % 1000) * 1000};
        libusb_handle_events_timeout_completed(nullptr, &tv, &piece.done);
    }
}

// Submits pieces while one is free and the container owes more than those in
// flight ask for. 0 when a submit was refused.
int top_up(DataPieces* p) {
    while (p->in_flight < p->count && p->owed > p->requested) {
        const int index = (p->head + p->in_flight) % p->count;
        DataPiece& piece = p->pieces[index];
        uint64_t want = round_up_to_packets(p->owed - p->requested);
        int size = want < static_cast<uint64_t>(piece.size) ? static_cast<int>(want) : piece.size;
        libusb_fill_bulk_transfer(piece.transfer, p->link->handle, p->link->bulk_in_endpoint,
                                  piece.buffer, size, piece_done, &piece.done, bulk_timeout_ms);
        piece.done = 0;
        piece.requested = size;
        if (libusb_submit_transfer(piece.transfer) != 0) {
            piece.done = 1;
            p->link->pipe->unsettled = true;
            return 0;
        }
        p->requested += static_cast<uint64_t>(size);
        ++p->in_flight;
    }
    return 1;
}

void release(DataPieces* p) {
    for (int i = 0; i < p->count; ++i) {
        libusb_free_transfer(p->pieces[i].transfer);
        free(p->pieces[i].buffer);
    }
    p->count = 0;
}

}  // namespace

int start_data_pieces(DataPieces* p, const CameraLink& link, uint64_t owed) {
    p->link = &link;
    p->owed = owed;
    p->requested = 0;
    p->head = 0;
    p->in_flight = 0;
    p->stalled = false;
    p->past_end = nullptr;
    p->past_end_length = 0;
    // Only as many pieces, and only as large, as this container can use: a
    // block a little over one receive takes one small piece.
    const uint64_t needed = (owed + data_piece_size - 1) / data_piece_size;
    const int count =
        needed < data_pieces_in_flight ? static_cast<int>(needed) : data_pieces_in_flight;
    const uint64_t rounded = round_up_to_packets(owed);
    const int size = rounded < data_piece_size ? static_cast<int>(rounded) : data_piece_size;
    p->count = 0;
    for (int i = 0; i < count; ++i) {
        DataPiece& piece = p->pieces[i];
        piece.transfer = libusb_alloc_transfer(0);
        piece.buffer = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
        piece.size = size;
        piece.requested = 0;
        piece.done = 1;
        ++p->count;
        if (piece.transfer == nullptr || piece.buffer == nullptr) {
            release(p);
            link.pipe->unsettled = true;  // the rest of the container stays unread
            return 0;
        }
    }
    if (p->count == 0 || !top_up(p)) {
        end_data_pieces(p);
        return 0;
    }
    return 1;
}

int next_data_piece(DataPieces* p, const uint8_t** data, int* length) {
    // Up to max_zero_length_packets zero-length pieces, then the piece with
    // bytes. A zero-length packet inside the data phase leaves the camera
    // owing as much as before; a stream of them without end would hold the
    // thread.
    constexpr int pieces_at_most = max_zero_length_packets + 1;
    for (int taken = 0; taken < pieces_at_most; ++taken) {
        if (!top_up(p) || p->in_flight == 0) {
            return 0;
        }
        DataPiece& piece = p->pieces[p->head];
        wait_for(piece);
        p->head = (p->head + 1) % p->count;
        --p->in_flight;
        p->requested -= static_cast<uint64_t>(piece.requested);
        if (piece.transfer->status != LIBUSB_TRANSFER_COMPLETED) {
            p->link->pipe->unsettled = true;
            p->stalled = p->stalled || piece.transfer->status == LIBUSB_TRANSFER_STALL;
            return 0;
        }
        const int transferred = piece.transfer->actual_length;
        if (transferred > 0) {
            const uint64_t part = static_cast<uint64_t>(transferred) < p->owed
                                      ? static_cast<uint64_t>(transferred)
                                      : p->owed;
            p->owed -= part;
            *data = piece.buffer;
            *length = static_cast<int>(part);
            p->past_end = piece.buffer + part;
            p->past_end_length = transferred - static_cast<int>(part);
            return 1;
        }
    }
    p->link->pipe->unsettled = true;  // one zero-length piece more than are passed over
    return 0;
}

uint64_t data_pieces_owed(const DataPieces& p) { return p.owed; }

int read_data_pieces(const CameraLink& link, uint64_t owed, PieceSink sink, void* context,
                     uint8_t* past_end, int* past_end_length) {
    if (past_end_length != nullptr) {
        *past_end_length = 0;
    }
    DataPieces pieces;
    if (!start_data_pieces(&pieces, link, owed)) {
        return 0;
    }
    int ok = 1;
    while (ok && pieces.owed > 0) {
        const uint8_t* data = nullptr;
        int part = 0;
        ok = next_data_piece(&pieces, &data, &part);
        if (ok && sink != nullptr && !sink(context, data, part)) {
            link.pipe->unsettled = true;  // the rest of the container stays unread
            ok = 0;
        }
    }
    if (ok && past_end != nullptr && past_end_length != nullptr) {
        // A piece holds at most data_piece_size bytes; what the caller's
        // buffer cannot hold is no container it could take.
        int n = pieces.past_end_length < bulk_receive_size ? pieces.past_end_length
                                                           : bulk_receive_size;
        memcpy(past_end, pieces.past_end, static_cast<size_t>(n));
        *past_end_length = n;
    }
    end_data_pieces(&pieces);
    return ok;
}

void end_data_pieces(DataPieces* p) {
    for (int k = 0; k < p->in_flight; ++k) {
        libusb_cancel_transfer(p->pieces[(p->head + k) % p->count].transfer);
    }
    for (int k = 0; k < p->in_flight; ++k) {
        wait_for(p->pieces[(p->head + k) % p->count]);
    }
    p->in_flight = 0;
    if (p->stalled) {
        libusb_clear_halt(p->link->handle, p->link->bulk_in_endpoint);
        p->stalled = false;
    }
    release(p);
}

}  // namespace camera
