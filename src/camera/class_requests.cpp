#include "camera/class_requests.h"

#include <time.h>

#include "camera/container.h"
#include "core/codec.h"

namespace camera {

namespace {

constexpr uint8_t request_type_class_out = 0x21;  // host to device, class, interface
constexpr uint8_t request_type_class_in = 0xA1;
constexpr uint8_t request_cancel = 0x64;
constexpr uint8_t request_device_reset = 0x66;
constexpr uint8_t request_get_device_status = 0x67;
constexpr uint16_t cancellation_code = 0x4001;
// Cancel Request data: the code, then the transaction ID.
constexpr int cancel_data_size = 6;
constexpr int status_fixed_size = 4;

void pause_ms(int ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

uint16_t interface_index(const CameraLink& link) {
    return static_cast<uint16_t>(link.interface_number);
}

// Clears each halt a status answer of `length` bytes names, of this
// interface's bulk endpoints only: the answer is the camera's, and no other
// endpoint is ours to touch.
void clear_named_halts(const CameraLink& link, const uint8_t* status, int length) {
    int cursor = status_fixed_size;
    while (cursor + 4 <= length) {
        const uint32_t endpoint = core::get_u32(status, &cursor);
        if (endpoint == link.bulk_in_endpoint || endpoint == link.bulk_out_endpoint) {
            libusb_clear_halt(link.handle, static_cast<unsigned char>(endpoint));
        }
    }
}

// Get Device Status until OK, at most ready_polls times. 1 when ready.
int wait_until_ready(const CameraLink& link) {
    uint8_t status[device_status_size];
    for (int poll = 0; poll < ready_polls; ++poll) {
        if (poll > 0) {
            pause_ms(ready_poll_interval_ms);
        }
        const int got = libusb_control_transfer(link.handle, request_type_class_in,
                                                request_get_device_status, 0, interface_index(link),
                                                status, sizeof status, class_request_timeout_ms);
        if (got < status_fixed_size) {
            return 0;  // refused or failed: the camera cannot say it is ready
        }
        int cursor = 0;
        // The answer's own length, when it claims less than came.
        const int claimed = core::get_u16(status, &cursor);
        const int length = claimed < got ? claimed : got;
        if (core::get_u16(status, &cursor) == status_ok) {
            clear_named_halts(link, status, length);
            return 1;
        }
        // Device_Busy, or a code that is not ready yet: asked again.
    }
    return 0;
}

}  // namespace

int cancel_transaction(const CameraLink& link, int32_t transaction_id) {
    link.pipe->unsettled = true;
    uint8_t data[cancel_data_size];
    int cursor = 0;
    core::put_u16(data, &cursor, cancellation_code);
    core::put_u32(data, &cursor, static_cast<uint32_t>(transaction_id));
    const int sent = libusb_control_transfer(link.handle, request_type_class_out, request_cancel, 0,
                                             interface_index(link), data, sizeof data,
                                             class_request_timeout_ms);
    return sent == cancel_data_size ? wait_until_ready(link) : 0;
}

int reset_device(const CameraLink& link) {
    link.pipe->unsettled = true;
    const int sent = libusb_control_transfer(link.handle, request_type_class_out,
                                             request_device_reset, 0, interface_index(link),
                                             nullptr, 0, class_request_timeout_ms);
    return sent == 0 ? wait_until_ready(link) : 0;
}

}  // namespace camera
