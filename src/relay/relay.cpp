#include "relay/relay.h"

namespace relay {

void relay_operations(const camera::CameraLink&, int) {}

}  // namespace relay
