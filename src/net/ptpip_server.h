// The PTP/IP listener on TCP 15740 of the box's own address: handshakes, and
// one client session at a time.
#pragma once

#include <cstdint>

#include "core/stream.h"

namespace net {

constexpr int ptpip_port = 15740;
constexpr uint32_t ptpip_connection_number = 0x00001234;
// The only client application admitted: its friendly name, and its GUID (the
// name's 14 bytes followed by two spaces).
extern const char expected_client_name[];    // 14 letters
extern const uint8_t expected_client_guid[16];
// Also the DEVICE of the discovery hello; the Init Command Ack carries it as
// a 16-byte GUID.
inline constexpr char device_identifier[] = "00000000-0000-0000-0001-111111113040";

constexpr int expected_client_name_length = 14;
constexpr int client_guid_size = 16;

// Init Command Request: header 8, GUID 16, name code units, terminator 2,
// protocol version 4. The name field (terminator included) is length - 28.
constexpr int32_t init_command_fixed_size = 8 + client_guid_size + 4;
// Shortest request that can carry the admitted 14-letter name with its
// terminator and version: anything shorter is refused unread.
constexpr int32_t init_command_min_length =
    init_command_fixed_size + 2 * expected_client_name_length + 2;
// Longest friendly name read: a PTP string holds at most 255 UTF-16 code
// units, terminator included (host names, which clients send here, are at
// most 64). Longer requests are refused unread, so a client never sizes
// anything of ours.
constexpr int max_client_name_units = 255;
constexpr int32_t init_command_max_length = init_command_fixed_size + 2 * max_client_name_units;

constexpr int init_command_ack_size = 48;
constexpr int init_event_ack_size = 8;

// Longest time from accepting a command connection to writing the Init
// Event Ack: both handshakes, and the wait for the event connection between
// them, fit in it. A real client on a LAN needs a fraction of a second; the
// bound keeps a host that trickles its requests under the per-read time-out
// from holding the only server thread (and so every other client) for hours.
constexpr int handshake_deadline_ms = 10000;

// Reads one Init Command Request from the command connection. 1 when it is
// type 1 with the admitted GUID and name (first 14 code units compared by
// their low bytes), else 0. A request of another type, or whose length is
// outside [init_command_min_length, init_command_max_length], is refused
// after its 8-byte header: nothing more of it is read. Short reads count as
// zero bytes, so a silent or closed client is refused, never waited on past
// its connection's receive time-out per field. With a deadline (on
// core::monotonic_ms) no read waits past it, and what has not arrived by then
// counts as not received.
int read_init_command_request(int fd, int64_t deadline_ms = core::no_deadline);
// The 48 bytes of the Init Command Ack.
void build_init_command_ack(uint8_t ack[init_command_ack_size]);
// An Init Event Request is 12 bytes; some slack is left for extensions. A
// longer announcement is refused unread: skipping it would let a client that
// never passed the command handshake hold the server while it trickles
// bytes in under the receive time-out.
constexpr int32_t init_event_max_length = 1024;

// Reads one Init Event Request (its bytes past the 12th are discarded). 1 when
// it is type 3 and names ptpip_connection_number; 0, with nothing past the
// 12th byte read, when its length is above init_event_max_length. The
// deadline bounds its reads as for read_init_command_request.
int read_init_event_request(int fd, int64_t deadline_ms = core::no_deadline);
// The 8 bytes of the Init Event Ack.
void build_init_event_ack(uint8_t ack[init_event_ack_size]);

// Thread entry; arg is ignored. Never returns: a listening socket that cannot
// be created, bound or put into the listening state is closed again, and
// after a pause the next pass looks the address up afresh.
void* ptpip_server_thread(void* arg);

}  // namespace net
