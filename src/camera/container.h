// USB PTP containers, the bulk-transfer rules every exchange with the camera
// follows, and the session reset at the start of each client session.
// Called only on the PTP/IP server thread.
#pragma once

#include <cstdint>

#include "camera/camera_link.h"
#include "camera/data_pieces.h"

namespace camera {

constexpr int container_header_size = 12;
constexpr int container_command = 1;
constexpr int container_data = 2;
constexpr int container_response = 3;

constexpr uint16_t op_open_session = 0x1002;
constexpr uint16_t op_close_session = 0x1003;

// Every bulk transfer, in either direction.
constexpr unsigned int bulk_timeout_ms = 12500;
// The first receive of every reply asks for this much; the reply buffer's
// size. The rest of a longer data block comes in larger pieces
// (data_pieces.h).
constexpr int bulk_receive_size = 16384;
// A container longer than this goes to the camera in pieces of this size (a
// multiple of every bulk packet size, 64 to 1024 bytes, so that no piece
// but the last ends in a short packet; the last piece the remainder), one
// transfer each: usbfs caps all pending transfers at 16 MiB by default, and
// libusb submits a transfer as one request, so a larger upload in one
// transfer would fail with LIBUSB_ERROR_NO_MEM. The camera sees the same
// packets either way; the transfers between pieces send no zero-length packet.
constexpr int bulk_send_piece_size = 256 * 1024;
static_assert(bulk_send_piece_size % 1024 == 0);
// A data block whose length field reads this is one of 4 GiB or more (its
// length unknown): it cannot be announced to a client in one End Data packet.
constexpr uint32_t container_length_unknown = 0xFFFFFFFF;

// The pipe's counter's current value, for the next command block; the
// counter moves on by one, wrapping like the 32-bit field it fills.
int32_t take_transaction_id(const CameraLink& link);

struct ContainerHeader {
    uint32_t length;  // data blocks of 2 GiB up to 4 GiB - 2 are legal
    int type;
    int code;
    int32_t transaction_id;
};

// Writes the 12-byte header at the start of buffer.
void put_container_header(uint8_t* buffer, uint32_t length, int type, int code,
                          int32_t transaction_id);
// Reads the header from the first 12 bytes of buffer.
ContainerHeader get_container_header(const uint8_t* buffer);

// A whole container on the bulk-out endpoint: one transfer, or one per
// bulk_send_piece_size piece of a longer one, in order, then a zero-length
// transfer when its length is a multiple of the endpoint's packet size (the
// camera reads a container until a short packet, and would otherwise wait
// for the next one). 1 when libusb returned 0 for every transfer; the byte
// counts it reports are not looked at. The first failed transfer ends the
// send. Like every transfer here, a failure sets pipe->unsettled, and
// a stall (LIBUSB_ERROR_PIPE) has the endpoint's halt cleared at once: a
// halted endpoint stays halted until the host clears it, and would fail
// every later session.
int send_container(const CameraLink& link, uint8_t* data, int length);
// The same container sent as it becomes available: send_container_piece()
// for each part in order (one transfer each; every part but the last a
// multiple of bulk_send_piece_size, so that no part ends in a short packet
// before the container's end), then end_container_out() with the whole
// container's length. Each 1 when libusb returned 0, with the failure
// handling above.
int send_container_piece(const CameraLink& link, uint8_t* data, int length);
int end_container_out(const CameraLink& link, uint64_t container_length);
// One bulk-in transfer of bulk_receive_size bytes into buffer (which must hold
// that many). 1 when libusb returned 0; *transferred gets the byte count
// (possibly 0, a zero-length packet). 0 on any error, a time-out included.
int receive_transfer(const CameraLink& link, uint8_t* buffer, int* transferred);
// Zero-length packets passed over in a row, before a container starts and
// inside a data phase. A camera sends one at most (after a container whose
// length is a multiple of the packet size); a stream of them without end
// would hold the server thread for ever.
constexpr int max_zero_length_packets = 64;

// The start of a container: receive_transfer() repeated while it succeeds
// with zero bytes, at most max_zero_length_packets times. 1 once a transfer
// brought bytes; 0 on failure, one more zero-length packet included.
int receive_container_start(const CameraLink& link, uint8_t* buffer, int* transferred);

// The rest of a container of which `transferred` bytes came with its first
// transfer (in buffer, which holds bulk_receive_size bytes), by the length
// in its header, in the pieces of data_pieces.h (zero-length packets bounded
// as there), each piece handed to sink (nullptr: dropped). 1 once that many
// bytes came; 0 when a transfer failed. Bounded by the length and the
// time-out of each transfer. What the transfer that ended the container
// brought past its end is moved to the start of buffer, its count in
// *behind (0 when none, or on failure).
int read_container_rest(const CameraLink& link, uint8_t* buffer, int transferred, PieceSink sink,
                        void* context, int* behind);
// read_container_rest() with the bytes dropped.
int drop_container_rest(const CameraLink& link, uint8_t* buffer, int transferred, int* behind);

// Whether the first `behind` bytes of buffer, what came past a data block's
// end in the same transfer, start the next container: a whole response
// block, or the start of a data block. A camera may pack the next container
// right behind a short data block (one of whole packets sent without its
// zero-length packet, or on purpose); anything else there is bytes beyond
// the block's own length.
bool packed_container(const uint8_t* buffer, int behind);
// The start of the container after a data block, with `behind` bytes from
// past its end at the start of buffer: those, when they start it
// (packed_container(); *transferred = behind, no transfer made); else, with
// those dropped, receive_container_start().
int receive_after_data(const CameraLink& link, uint8_t* buffer, int behind, int* transferred);

// Sends CloseSession with the counter's current value (and advances it), then
// reads the reply and ignores what it says. A CloseSession the camera
// refuses (still inside a transaction: a server that died in a data phase
// left it there) is sent once more after the camera's transaction is
// cancelled, or the camera reset when it does not honour the cancel. When pipe->unsettled was
// set, or that reply did not come or was not its own response block, it
// goes on reading until the CloseSession's own response block has come and
// the pipe then stays silent for settle_timeout_ms, dropping everything else
// (data blocks by their length), at most reset_drop_limit containers.
// A camera still sending after reset_drop_limit containers gets a Device
// Reset (class_requests.h) and the whole reset once more.
// 1 when the pipe is empty (pipe->unsettled clear). 0 leaves it set:
// the CloseSession's response may still come, with the ID the session's
// first command and its OpenSession carry, and would be taken as their
// answer, so no session may start on it; the next reset tries again.
int reset_camera_session(const CameraLink& link);

// How long the pipe must stay silent for the reset to count it empty: what a
// camera has queued comes at once, well within this.
constexpr unsigned int settle_timeout_ms = 300;
// Containers (and zero-length packets) the reset drops at most. A pipe holds
// what a few abandoned operations left, one or two replies each; a camera
// that never falls silent must not hold the server thread for ever.
constexpr int reset_drop_limit = 32;

}  // namespace camera
