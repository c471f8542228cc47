// PTP operation, response, format and property codes: one list for the
// virtual camera's model, the check tool, the tests, benchmarks and fuzzers
// (header only, for host and box builds alike). The server keeps its own few
// codes: nothing here is linked into it.
#pragma once

#include <cstdint>

namespace ptp {

// Operation codes the camera model answers and the clients send.
constexpr uint16_t op_get_device_info = 0x1001;
constexpr uint16_t op_open_session = 0x1002;
constexpr uint16_t op_close_session = 0x1003;
constexpr uint16_t op_get_storage_ids = 0x1004;
constexpr uint16_t op_get_storage_info = 0x1005;
constexpr uint16_t op_get_num_objects = 0x1006;
constexpr uint16_t op_get_object_handles = 0x1007;
constexpr uint16_t op_get_object_info = 0x1008;
constexpr uint16_t op_get_object = 0x1009;
constexpr uint16_t op_delete_object = 0x100B;
constexpr uint16_t op_send_object_info = 0x100C;
constexpr uint16_t op_send_object = 0x100D;
constexpr uint16_t op_initiate_capture = 0x100E;
constexpr uint16_t op_get_device_prop_desc = 0x1014;
constexpr uint16_t op_get_device_prop_value = 0x1015;
constexpr uint16_t op_get_partial_object = 0x101B;

// Response codes the camera model gives.
constexpr uint16_t rc_ok = 0x2001;
constexpr uint16_t rc_general_error = 0x2002;
constexpr uint16_t rc_session_not_open = 0x2003;
constexpr uint16_t rc_operation_not_supported = 0x2005;
constexpr uint16_t rc_invalid_storage_id = 0x2008;
constexpr uint16_t rc_invalid_object_handle = 0x2009;
constexpr uint16_t rc_device_prop_not_supported = 0x200A;
constexpr uint16_t rc_no_valid_object_info = 0x2015;
constexpr uint16_t rc_invalid_parent_object = 0x201A;
constexpr uint16_t rc_invalid_parameter = 0x201D;
constexpr uint16_t rc_session_already_open = 0x201E;

constexpr uint16_t format_jpeg = 0x3801;
constexpr uint16_t prop_battery_level = 0x5001;

}  // namespace ptp
