// USB PTP containers, the bulk-transfer rules every exchange with the camera
// follows, and the session reset at the start of each client session.
// Called only on the PTP/IP server thread.
#pragma once

#include <cstdint>

#include "camera/camera_link.h"

namespace camera {

constexpr int container_header_size = 12;
constexpr int container_command = 1;
constexpr int container_data = 2;
constexpr int container_response = 3;

constexpr uint16_t op_open_session = 0x1002;
constexpr uint16_t op_close_session = 0x1003;

// Every bulk transfer, in either direction.
constexpr unsigned int bulk_timeout_ms = 12500;
// Every bulk-in transfer asks for this much; the reply buffer's size.
constexpr int bulk_receive_size = 16384;

// Transaction ID of the next command block sent to the camera. Server thread
// only, so no lock.
extern int32_t usb_transaction_id;

// The counter's current value, for the next command block; the counter moves
// on by one, wrapping like the 32-bit field it fills.
int32_t take_usb_transaction_id();

struct ContainerHeader {
    int32_t length;  // signed: 2^31 and above read negative
    int type;
    int code;
    int32_t transaction_id;
};

// Writes the 12-byte header at the start of buffer.
void put_container_header(uint8_t* buffer, int32_t length, int type, int code,
                          int32_t transaction_id);
// Reads the header from the first 12 bytes of buffer.
ContainerHeader get_container_header(const uint8_t* buffer);

// One transfer of a whole container on the bulk-out endpoint. 1 when libusb
// returned 0; the byte count it reports is not looked at.
int send_container(const CameraLink& link, uint8_t* data, int length);
// One bulk-in transfer of bulk_receive_size bytes into buffer (which must hold
// that many). 1 when libusb returned 0; *transferred gets the byte count
// (possibly 0, a zero-length packet). 0 on any error, a time-out included.
int receive_transfer(const CameraLink& link, uint8_t* buffer, int* transferred);
// Zero-length packets passed over before a container starts. A camera sends
// one at most (after a container whose length is a multiple of the packet
// size); a stream of them without end would hold the server thread for ever.
constexpr int max_zero_length_packets = 64;

// The start of a container: receive_transfer() repeated while it succeeds
// with zero bytes, at most max_zero_length_packets times. 1 once a transfer
// brought bytes; 0 on failure, one more zero-length packet included.
int receive_container_start(const CameraLink& link, uint8_t* buffer, int* transferred);

// Sends CloseSession with the counter's current value (and advances it), then
// reads and ignores the reply. Nothing it meets stops the session.
void reset_camera_session(const CameraLink& link);

}  // namespace camera
