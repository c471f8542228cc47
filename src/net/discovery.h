// The discovery responder on UDP 1899 of the network's broadcast address.
#pragma once

#include <cstdint>

namespace net {

constexpr int discovery_port = 1899;
// Receives the search, then holds the hello.
constexpr int discovery_buffer_size = 512;

// 1 when the datagram's text holds both "VORNAKTETHERIX/" and "STATUS:SEARCH"
// (anywhere, either order, case-sensitive). The text is the n bytes received
// up to the first zero byte; nothing beyond them is looked at, so the bytes
// need no terminator.
int is_search(const uint8_t* datagram, int n);
// Writes the hello text for this host address into buffer (zero-terminated)
// and returns its length without the terminator; 0, with nothing usable in
// buffer, when it would not fit in size bytes.
int format_hello(const char* host, char* buffer, int size);

// Thread entry; arg is ignored. Never returns: a pass whose UDP socket
// cannot be created or bound sleeps a second, like a pass without an
// address, and the next pass looks the addresses up afresh.
void* discovery_thread(void* arg);

}  // namespace net
