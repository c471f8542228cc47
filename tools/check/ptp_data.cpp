/*
 * Decodes little-endian PTP datasets into plain structs and turns codes, dates and sizes into text
 * for people. The dataset parsers walk the bytes front to back with a Reader, whose ok flag stays
 * false after the first short field, so they read on without checking each field and return the
 * flag at the end. Fields must be read in dataset order, even those whose values are dropped,
 * because each read sets where the next one begins. A failed dataset parse may leave its output
 * partly filled.
 */
#include "check/ptp_data.h"

#include <cstdio>

#include "ptpip_client/ptpip_client.h"

namespace check {

namespace {

using ptpip_client::le16;
using ptpip_client::le32;

// Reads fields in order; once a field runs past the end, every later read
// fails too and yields zero or an empty text.
struct Reader {
    // A reference, not a copy: the vector must outlive the Reader.
    const std::vector<uint8_t>& bytes;
    size_t at = 0;
    bool ok = true;

    // Checks that n bytes remain but does not advance; the callers move at themselves. Since at
    // stays within size(), the subtraction cannot wrap, while a sum at + n might.
    bool take(size_t n) {
        if (!ok || bytes.size() - at < n) {
            ok = false;
            return false;
        }
        return true;
    }
    uint32_t u8() {
        if (!take(1))
            return 0;
        return bytes[at++];
    }
    uint32_t u16() {
        if (!take(2))
            return 0;
        uint32_t v = le16(bytes.data() + at);
        at += 2;
        return v;
    }
    uint32_t u32() {
        if (!take(4))
            return 0;
        uint32_t v = le32(bytes.data() + at);
        at += 4;
        return v;
    }
    uint64_t u64() {
        // Two statements fix the order of the reads; inside one expression the compiler could run
        // them either way round. Words 0 and 1 give 1 << 32, or 4294967296.
        uint64_t low = u32();
        uint64_t high = u32();
        return low | (high << 32);
    }
    void skip(size_t n) {
        if (take(n))
            at += n;
    }
    // An array of 16-bit codes, skipped.
    void skip_u16_array() {
        uint32_t count = u32();
        // Halving the bytes left, rather than doubling count, avoids overflow where size_t has 32
        // bits: a count of 0x80000000 doubled would come out as 0 there and pass.
        if (ok && count > (bytes.size() - at) / 2) {
            ok = false;
            return;
        }
        skip(size_t{count} * 2);
    }
    std::string text();
};

// Picks the sequence length by range: U+00E9 gives C3 A9, as 0xE9 >> 6 is 3 and 0xE9 & 0x3F is
// 0x29. A surrogate passed in would be encoded as it stands, so text() replaces those first.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A PTP string: a count of UTF-16 code units (the terminator included), then
// the units. The result goes to a terminal: control characters become '?',
// so a camera cannot move the cursor or change colours; lone surrogates
// become U+FFFD.
std::string Reader::text() {
    uint32_t count = u8();
    // The whole string must be present before its first unit is read, so the loop can index
    // without further checks. A count of 0 passes and gives an empty text.
    if (!take(size_t{count} * 2))
        return "";
    std::string out;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t unit = le16(bytes.data() + at + 2 * i);
        if (unit == 0)
            break;
        uint32_t cp = unit;
        // A high surrogate followed by a low one forms a single code point: D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. If the partner is missing, i stays put and the
        // next unit is decoded on its own.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < count) {
            uint32_t next = le16(bytes.data() + at + 2 * (i + 1));
            if (next >= 0xDC00 && next < 0xE000) {
                cp = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
                ++i;
            } else {
                cp = 0xFFFD;
            }
        } else if (unit >= 0xD800 && unit < 0xE000) {
            // A low surrogate without a high one before it, or a high one in the last place.
            cp = 0xFFFD;
        }
        // DEL and the range 0x80 to 0x9F count as controls too: some terminals take U+009B as the
        // start of an escape sequence.
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
            cp = '?';
        append_utf8(out, cp);
    }
    // Advances by the declared length even when a zero unit ended the text early, so the next
    // field starts in the right place.
    at += size_t{count} * 2;
    return out;
}

struct CodeName {
    uint16_t code;
    const char* name;
};

constexpr CodeName response_names[] = {
    {0x2000, "Undefined"},
    {0x2001, "OK"},
    {0x2002, "General Error"},
    {0x2003, "Session Not Open"},
    {0x2004, "Invalid TransactionID"},
    {0x2005, "Operation Not Supported"},
    {0x2006, "Parameter Not Supported"},
    {0x2007, "Incomplete Transfer"},
    {0x2008, "Invalid StorageID"},
    {0x2009, "Invalid ObjectHandle"},
    {0x200A, "DeviceProp Not Supported"},
    {0x200B, "Invalid ObjectFormatCode"},
    {0x200C, "Store Full"},
    {0x200D, "Object WriteProtected"},
    {0x200E, "Store Read-Only"},
    {0x200F, "Access Denied"},
    {0x2010, "No Thumbnail Present"},
    {0x2011, "SelfTest Failed"},
    {0x2012, "Partial Deletion"},
    {0x2013, "Store Not Available"},
    {0x2014, "Specification By Format Unsupported"},
    {0x2015, "No Valid ObjectInfo"},
    {0x2016, "Invalid Code Format"},
    {0x2017, "Unknown Vendor Code"},
    {0x2018, "Capture Already Terminated"},
    {0x2019, "Device Busy"},
    {0x201A, "Invalid ParentObject"},
    {0x201B, "Invalid DeviceProp Format"},
    {0x201C, "Invalid DeviceProp Value"},
    {0x201D, "Invalid Parameter"},
    {0x201E, "Session Already Open"},
    {0x201F, "Transaction Cancelled"},
    {0x2020, "Specification of Destination Unsupported"},
};

// The standard events (PTP 1.0), as a camera names them on its interrupt
// pipe and the box relays them.
constexpr CodeName event_names[] = {
    {0x4001, "CancelTransaction"},     {0x4002, "ObjectAdded"},
    {0x4003, "ObjectRemoved"},         {0x4004, "StoreAdded"},
    {0x4005, "StoreRemoved"},          {0x4006, "DevicePropChanged"},
    {0x4007, "ObjectInfoChanged"},     {0x4008, "DeviceInfoChanged"},
    {0x4009, "RequestObjectTransfer"}, {0x400A, "StoreFull"},
    {0x400B, "DeviceReset"},           {0x400C, "StorageInfoChanged"},
    {0x400D, "CaptureComplete"},       {0x400E, "UnreportedStatus"},
};

constexpr CodeName operation_names[] = {
    {ptp::op_get_device_info, "GetDeviceInfo"},   {ptp::op_open_session, "OpenSession"},
    {ptp::op_close_session, "CloseSession"},      {ptp::op_get_storage_ids, "GetStorageIDs"},
    {ptp::op_get_storage_info, "GetStorageInfo"}, {ptp::op_get_object_handles, "GetObjectHandles"},
    {ptp::op_get_object_info, "GetObjectInfo"},   {ptp::op_get_object, "GetObject"},
};

// The length is checked first, so a short text gives false instead of an index past its end.
bool digits(const std::string& s, size_t from, size_t n) {
    if (s.size() < from + n)
        return false;
    for (size_t i = from; i < from + n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
    }
    return true;
}

}  // namespace

bool parse_device_info(const std::vector<uint8_t>& data, DeviceInfo* out) {
    Reader r{data};
    r.u16();             // standard version
    r.u32();             // vendor extension ID
    r.u16();             // vendor extension version
    r.text();            // vendor extension description
    r.u16();             // functional mode
    r.skip_u16_array();  // operations
    r.skip_u16_array();  // events
    r.skip_u16_array();  // device properties
    r.skip_u16_array();  // capture formats
    r.skip_u16_array();  // image formats
    out->manufacturer = r.text();
    out->model = r.text();
    out->device_version = r.text();
    out->serial_number = r.text();
    return r.ok;
}

bool parse_storage_info(const std::vector<uint8_t>& data, StorageInfo* out) {
    Reader r{data};
    r.u16();  // storage type
    r.u16();  // filesystem type
    r.u16();  // access capability
    out->max_capacity = r.u64();
    out->free_space = r.u64();
    r.u32();  // free space in images
    out->description = r.text();
    out->volume_label = r.text();
    return r.ok;
}

bool parse_object_info(const std::vector<uint8_t>& data, ObjectInfo* out) {
    Reader r{data};
    out->storage_id = r.u32();
    // u16() yields at most 0xFFFF, so the cast loses nothing.
    out->format = static_cast<uint16_t>(r.u16());
    r.u16();  // protection status
    out->compressed_size = r.u32();
    r.u16();  // thumbnail format
    r.u32();  // thumbnail size
    r.u32();  // thumbnail width
    r.u32();  // thumbnail height
    r.u32();  // image width
    r.u32();  // image height
    r.u32();  // image bit depth
    r.u32();  // parent object
    r.u16();  // association type
    r.u32();  // association description
    r.u32();  // sequence number
    out->filename = r.text();
    out->capture_date = r.text();
    out->modification_date = r.text();
    // Keywords follow; not needed.
    return r.ok;
}

bool parse_u32_array(const std::vector<uint8_t>& data, std::vector<uint32_t>* out) {
    Reader r{data};
    uint32_t count = r.u32();
    // r.ok is tested first, because with fewer than four bytes data.size() - 4 would wrap. The
    // match must be exact: 12 bytes go with a count of 2, while 13 leave a remainder and fail.
    if (!r.ok || count != (data.size() - 4) / 4 || (data.size() - 4) % 4 != 0)
        return false;
    // The count is proven against the bytes by now, so the data bounds the reserve, and a rejected
    // array has left out as it was.
    out->clear();
    out->reserve(count);
    for (uint32_t i = 0; i < count; ++i) out->push_back(r.u32());
    return r.ok;
}

// The result points to a string literal: it stays valid and must not be freed.
const char* response_name(uint16_t code) {
    for (const CodeName& c : response_names) {
        if (c.code == code)
            return c.name;
    }
    return nullptr;
}

const char* operation_name(uint16_t code) {
    for (const CodeName& c : operation_names) {
        if (c.code == code)
            return c.name;
    }
    return nullptr;
}

const char* event_name(uint16_t code) {
    for (const CodeName& c : event_names) {
        if (c.code == code)
            return c.name;
    }
    return nullptr;
}

std::string describe_response(uint16_t code) {
    // The longest listed name has 40 characters and makes a text of 49, which fits; a longer new
    // name may need more room.
    char text[64];
    const char* name = response_name(code);
    if (name != nullptr) {
        snprintf(text, sizeof text, "0x%04X (%s)", code, name);
    } else {
        snprintf(text, sizeof text, "0x%04X", code);
    }
    return text;
}

std::string format_ptp_date(const std::string& ptp) {
    if (ptp.empty())
        return "-";
    // The shortest form accepted has 15 characters: eight digits, T and six digits. Only the shape
    // is tested, not the ranges of month or hour, and whatever follows the seconds is dropped.
    if (!digits(ptp, 0, 8) || ptp.size() < 15 || ptp[8] != 'T' || !digits(ptp, 9, 6))
        return ptp;
    return ptp.substr(0, 4) + "-" + ptp.substr(4, 2) + "-" + ptp.substr(6, 2) + " " +
           ptp.substr(9, 2) + ":" + ptp.substr(11, 2) + ":" + ptp.substr(13, 2);
}

std::string human_bytes(uint64_t bytes) {
    char text[32];
    if (bytes < 1024) {
        snprintf(text, sizeof text, "%u B", static_cast<unsigned>(bytes));
        return text;
    }
    const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // 5242880 bytes start as 5120.0 KiB, and one more division gives 5.0 MiB. The bound on unit
    // keeps the index inside the table; EiB is enough, as 2^64 bytes are 16 EiB.
    while (value >= 1024.0 && unit + 1 < sizeof units / sizeof units[0]) {
        value /= 1024.0;
        ++unit;
    }
    snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

}  // namespace check
