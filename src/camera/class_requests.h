// The still-image class's requests on the control pipe: how a transaction
// that the bulk pipes can no longer end (the client lost or broken in the
// middle of a data phase) is ended without reading or writing the rest of
// it at camera speed. Server thread only.
#pragma once

#include <cstdint>

#include "camera/camera_link.h"

namespace camera {

// Every class request, each way.
constexpr unsigned int class_request_timeout_ms = 5000;
// Get Device Status after a Cancel Request or a Device Reset: at most this
// many, this far apart (2 s in all). A camera that honours a cancel is
// ready within a few hundred milliseconds; one still busy after that is
// taken as not honouring it.
constexpr int ready_polls = 40;
constexpr int ready_poll_interval_ms = 50;
// A status answer holds wLength, the code and one u32 per halted endpoint:
// a device has at most 30 endpoints besides endpoint 0.
constexpr int device_status_size = 4 + 4 * 30;

// The one status that ends the wait; Device_Busy (0x2019) and any other
// code are asked again.
constexpr uint16_t status_ok = 0x2001;

// Cancel Request for transaction_id (cancellation code 0x4001), then Get
// Device Status until the camera answers OK, each endpoint that answer
// names as halted cleared. 1 when the camera honoured it; 0 when it refused
// the request, never came out of Device_Busy, or refused the status. The
// cancelled transaction may have left bytes in the IN pipe either way, so
// the pipe counts as unsettled from here.
int cancel_transaction(const CameraLink& link, int32_t transaction_id);

// Device Reset, then Get Device Status as above: for a camera that did not
// honour a cancel. 1 when it came back ready. Its PTP session is closed,
// like any other the session reset closes.
int reset_device(const CameraLink& link);

}  // namespace camera
