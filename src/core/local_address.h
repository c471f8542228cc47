// The box's own IPv4 address: the first non-loopback IPv4 entry of the
// interface list, as numeric dotted-quad text. Nothing is cached; every call
// enumerates the interfaces afresh, so callers follow an address that comes
// up or changes. Safe to call from any thread.
//
// Results are heap texts of exactly strlen + 1 bytes, owned by the caller and
// released with free(); null means there is no address yet.
#pragma once

namespace core {

// broadcast != 0 selects the chosen interface's broadcast address (its
// point-to-point peer on such a link) instead of its own address.
char* find_local_address(int broadcast);
char* local_host_address();
char* local_broadcast_address();

}  // namespace core
