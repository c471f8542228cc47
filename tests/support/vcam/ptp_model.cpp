#include "vcam/device_state.h"

namespace vcam {

void ptp_init(Device& device) { (void)device; }

void ptp_receive(Device& device, const uint8_t* data, int length) {
    (void)device;
    (void)data;
    (void)length;
}

}  // namespace vcam
