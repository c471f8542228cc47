// The PTP/IP listener on TCP 15740 of the box's own address: handshakes, and
// one client session at a time.
#pragma once

#include <cstdint>

namespace net {

constexpr int ptpip_port = 15740;
constexpr uint32_t ptpip_connection_number = 0x00001234;
// The only client application admitted: its friendly name, and its GUID (the
// name's 14 bytes followed by two spaces).
extern const char expected_client_name[];    // 14 letters
extern const uint8_t expected_client_guid[16];
extern const char device_identifier[];       // also the DEVICE of the discovery hello

// Thread entry; arg is ignored. Ends its thread only when the listening socket
// cannot be created, bound or put into the listening state.
void* ptpip_server_thread(void* arg);

}  // namespace net
