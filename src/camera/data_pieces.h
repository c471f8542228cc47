// The rest of a long data block from the camera, read in large pieces with
// several asynchronous bulk-in transfers in flight, so that the camera keeps
// sending while an earlier piece goes to the client.
//
// Called only on the PTP/IP server thread, which is also the only thread that
// handles libusb events (libusb_handle_events_timeout_completed here, and the
// synchronous transfers of container.h). The discovery thread only lists
// devices and reads descriptors, which handles no events; so every transfer's
// callback runs on the server thread, inside a call of this file.
#pragma once

#include <libusb.h>

#include <cstdint>

#include "camera/camera_link.h"

namespace camera {

// Bulk packet size of a high-speed camera. Every piece asks for a multiple
// of it, so that no packet of the camera falls across two pieces.
constexpr int usb_packet_size = 512;
// Each piece asks for at most this much: the cost of one transfer (a
// request to the kernel, a wake-up, a write to the client) is paid once per
// 256 KiB instead of once per 16 KiB, which decides speed and CPU time on a
// slow box whose CPU also carries the network.
constexpr int data_piece_size = 256 * 1024;
// Pieces in flight at most: the camera fills two while a third goes to the
// client. With the first receive they hold 3 x 256 KiB + 16 KiB, under the
// 1 MiB this server ever has pending (far below usbfs's 16 MiB cap, and small
// for a box with 32 MB of RAM).
constexpr int data_pieces_in_flight = 3;
constexpr int pending_transfer_limit = 1024 * 1024;
static_assert(data_pieces_in_flight * data_piece_size + 16384 <= pending_transfer_limit);
static_assert(data_piece_size % usb_packet_size == 0);

struct DataPiece {
    libusb_transfer* transfer;
    uint8_t* buffer;
    int size;       // of the buffer
    int requested;  // what the transfer in flight asks for
    int done;       // set by the transfer's callback
};

// One data phase's reader. From a start_data_pieces() that returned 1 until
// the matching end_data_pieces(), it owns its transfers and buffers.
struct DataPieces {
    const CameraLink* link;
    uint64_t owed;       // container bytes still to come, by the container's length
    uint64_t requested;  // what the pieces in flight ask for together
    int count;           // pieces held
    int head;            // the oldest piece in flight
    int in_flight;
    bool stalled;        // a piece ended in a stall: the halt is cleared once none is in flight
    // What the latest piece brought past the container's end (a camera may
    // pack the next container right behind it), valid as its bytes are.
    const uint8_t* past_end;
    int past_end_length;
    DataPiece pieces[data_pieces_in_flight];
};

// Sets up the reader for owed more container bytes (above 0) and submits the
// first pieces. Each asks for at most what the container still owes, rounded
// up to whole packets: a camera that keeps to its own length therefore ends
// the container inside the last piece, and the next container starts a
// transfer of its own. 1 when ready; 0 with nothing held (no memory, or a
// submit refused: the camera is then left mid-container, as after a failed
// transfer).
int start_data_pieces(DataPieces* pieces, const CameraLink& link, uint64_t owed);

// The next piece's bytes, in the camera's order: *data and *length (at most
// what the container still owed; the rest of a piece that overran it is
// left in past_end), valid until the next call. Zero-length pieces are
// passed over, at most max_zero_length_packets in a row. 1 with bytes; 0 when a transfer
// failed (a time-out, a refused submit, one zero-length piece too many
// included). Called only while data_pieces_owed() is above 0. Like every
// failed transfer, a failure here sets pipe->unsettled.
int next_data_piece(DataPieces* pieces, const uint8_t** data, int* length);

// Container bytes still to come.
uint64_t data_pieces_owed(const DataPieces& pieces);

// Cancels what is still in flight, waits until libusb has given every
// transfer back, clears the endpoint's halt when a piece stalled (only once
// nothing is in flight on it), and releases everything. After the
// container's end nothing is in flight, so nothing is lost from the next
// container.
void end_data_pieces(DataPieces* pieces);

// Called with each piece's bytes in the camera's order; they are valid only
// during the call. false abandons the container: nothing more is read, and
// what is in flight is cancelled.
using PieceSink = bool (*)(void* context, const uint8_t* data, int length);

// A whole reader's life (start, every piece, end) for owed more container
// bytes, each piece handed to sink (nullptr: dropped). 1 once all came; 0
// when the reader could not start, a transfer failed or the sink abandoned
// the container (the pipe is then unsettled). What the last piece
// brought past the container's end is copied to past_end (room for
// bulk_receive_size bytes; nullptr: dropped), its count in *past_end_length
// (0 on failure).
int read_data_pieces(const CameraLink& link, uint64_t owed, PieceSink sink, void* context,
                     uint8_t* past_end = nullptr, int* past_end_length = nullptr);

}  // namespace camera
