// PTP datasets as the check tool reads them from a camera, response code
// names, and the texts it prints. Everything a camera sends is untrusted: each
// parser checks every field against the bytes received and fails cleanly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ptp/ptp_codes.h"

namespace check {

constexpr uint32_t all_storages = 0xFFFFFFFF;

struct DeviceInfo {
    std::string manufacturer;
    std::string model;
    std::string device_version;
    std::string serial_number;
};

struct StorageInfo {
    uint64_t max_capacity = 0;
    uint64_t free_space = 0;
    std::string description;
    std::string volume_label;
};

struct ObjectInfo {
    uint32_t storage_id = 0;
    uint16_t format = 0;
    uint32_t compressed_size = 0;  // 0xFFFFFFFF: 4 GiB or more
    std::string filename;
    std::string capture_date;  // PTP date-time text, possibly empty
    std::string modification_date;
};

// Each false when the dataset ends before its last field.
bool parse_device_info(const std::vector<uint8_t>& data, DeviceInfo* out);
bool parse_storage_info(const std::vector<uint8_t>& data, StorageInfo* out);
bool parse_object_info(const std::vector<uint8_t>& data, ObjectInfo* out);
// A PTP array of 32-bit values (storage IDs, object handles): a count, then
// the values. false when the count does not match the bytes.
bool parse_u32_array(const std::vector<uint8_t>& data, std::vector<uint32_t>* out);

// PTP name of a standard response or operation code ("Invalid ObjectHandle",
// "GetObject"), or nullptr.
const char* response_name(uint16_t code);
const char* operation_name(uint16_t code);
// The PTP name of a standard event code, or nullptr.
const char* event_name(uint16_t code);
// "0x2009 (Invalid ObjectHandle)", or "0xA001" alone for an unknown code.
std::string describe_response(uint16_t code);

// "20250101T120000[.s][Z|+hhmm]" as "2025-01-01 12:00:00"; "-" for an empty
// text, and the text itself (made printable) when it has another form.
std::string format_ptp_date(const std::string& ptp);
// "5.0 MiB", "812 B": binary units, one decimal.
std::string human_bytes(uint64_t bytes);

}  // namespace check
