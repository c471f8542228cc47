#include "net/discovery.h"

namespace net {

void* discovery_thread(void*) { return nullptr; }

}  // namespace net
