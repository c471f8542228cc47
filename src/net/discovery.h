// The discovery responder on UDP 1899 of the network's broadcast address.
#pragma once

namespace net {

constexpr int discovery_port = 1899;

// Thread entry; arg is ignored. Ends its thread only when its UDP socket
// cannot be created or bound.
void* discovery_thread(void* arg);

}  // namespace net
