// A small PTP still-image camera: one storage, a few JPEG objects, one device
// property, and the session rules. It reads the OUT pipe as a byte stream of
// containers, taking what came only at a short packet as a camera's firmware
// does, and answers each operation as a camera does: a data container
// (if the operation has a data-in phase) and then the response container,
// each queued whole so that it ends with a short or zero-length packet.
//
// Every dataset is built byte by byte in little-endian order; nothing here
// depends on the host's byte order.
#include <cstdio>
#include <utility>

#include "vcam/device_state.h"

namespace vcam {

namespace {

constexpr size_t header_size = 12;
// The largest container the model gathers whole from the OUT pipe (commands
// and datasets; SendObject's data block streams, of any length). A longer
// length field is taken for no container at all, so the stream is dropped.
constexpr size_t out_container_limit = 128u * 1024 * 1024 + header_size;
// ObjectInfo: offset of ObjectFormat, ObjectCompressedSize and Filename.
constexpr size_t object_info_format_at = 4;
constexpr size_t object_info_size_at = 8;
constexpr size_t object_info_filename_at = 52;
// A PTP string holds at most 255 code units, the terminator included.
constexpr size_t string_max_chars = 254;

constexpr uint32_t all_storages = 0xFFFFFFFF;
constexpr uint32_t root_parent = 0xFFFFFFFF;
constexpr uint32_t all_objects = 0xFFFFFFFF;

constexpr const char* capture_date = "20250101T120000";
constexpr const char* modification_date = "20250101T120500";

constexpr uint16_t supported_operations[] = {
    ptp::op_get_device_info,      ptp::op_open_session,          ptp::op_close_session,
    ptp::op_get_storage_ids,      ptp::op_get_storage_info,      ptp::op_get_num_objects,
    ptp::op_get_object_handles,   ptp::op_get_object_info,       ptp::op_get_object,
    ptp::op_delete_object,        ptp::op_send_object_info,      ptp::op_send_object,
    ptp::op_initiate_capture,     ptp::op_get_device_prop_desc,  ptp::op_get_device_prop_value,
    ptp::op_get_partial_object,
};

struct Writer {
    std::vector<uint8_t> bytes;

    void u8(uint32_t value) { bytes.push_back(static_cast<uint8_t>(value & 0xFF)); }
    void u16(uint32_t value) {
        u8(value);
        u8(value >> 8);
    }
    void u32(uint32_t value) {
        u16(value);
        u16(value >> 16);
    }
    void u64(uint64_t value) {
        u32(static_cast<uint32_t>(value & 0xFFFFFFFFu));
        u32(static_cast<uint32_t>(value >> 32));
    }
    void text(const std::string& value) {
        std::vector<uint8_t> encoded = ptp_string(value);
        bytes.insert(bytes.end(), encoded.begin(), encoded.end());
    }
    void u16_array(const uint16_t* values, size_t count) {
        u32(static_cast<uint32_t>(count));
        for (size_t i = 0; i < count; ++i) {
            u16(values[i]);
        }
    }
};

uint32_t read_u16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }

uint32_t read_u32(const uint8_t* p) { return read_u16(p) | (read_u16(p + 2) << 16); }

// A PTP string at bytes[at]: ASCII of its code units (others become '?').
// false when it runs past the end.
bool read_string(const std::vector<uint8_t>& bytes, size_t at, std::string* out) {
    if (at >= bytes.size()) {
        return false;
    }
    size_t count = bytes[at];
    if (at + 1 + 2 * count > bytes.size()) {
        return false;
    }
    out->clear();
    for (size_t i = 0; i < count; ++i) {
        uint32_t unit = read_u16(&bytes[at + 1 + 2 * i]);
        if (unit == 0) {
            break;
        }
        out->push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return true;
}

uint32_t param(const std::vector<uint32_t>& params, size_t index) {
    return index < params.size() ? params[index] : 0;
}

std::string object_name(uint32_t handle) {
    char name[32];
    snprintf(name, sizeof name, "IMG_%04u.JPG", static_cast<unsigned>(handle % 10000));
    return name;
}

PtpObject* find_object(PtpState& state, uint32_t handle) {
    for (PtpObject& object : state.objects) {
        if (object.handle == handle) {
            return &object;
        }
    }
    return nullptr;
}

const PtpObject* find_object(const PtpState& state, uint32_t handle) {
    for (const PtpObject& object : state.objects) {
        if (object.handle == handle) {
            return &object;
        }
    }
    return nullptr;
}

uint32_t add_object(PtpState& state, std::string name, std::vector<uint8_t> content,
                    uint16_t format) {
    uint32_t handle = state.next_handle++;
    state.objects.push_back(PtpObject{handle, std::move(name), std::move(content), format});
    return handle;
}

std::vector<uint8_t> object_info(const PtpObject& object) {
    Writer w;
    w.u32(ptp_storage_id);
    w.u16(object.format);
    w.u16(0);  // no protection
    w.u32(static_cast<uint32_t>(object.generated_size > 0 ? object.generated_size
                                : object.digest_only      ? object.digest_size
                                                          : object.content.size()));
    w.u16(ptp::format_jpeg);  // thumbnail format
    w.u32(0);            // no thumbnail
    w.u32(0);
    w.u32(0);
    w.u32(640);  // image width
    w.u32(480);  // image height
    w.u32(24);   // bit depth
    w.u32(0);    // parent: root
    w.u16(0);    // not an association
    w.u32(0);
    w.u32(0);  // sequence number
    w.text(object.name);
    w.text(capture_date);
    w.text(modification_date);
    w.text("");  // keywords
    return std::move(w.bytes);
}

std::vector<uint8_t> battery_prop_desc() {
    Writer w;
    w.u16(ptp::prop_battery_level);
    w.u16(0x0002);  // UINT8
    w.u8(0);        // get only
    w.u8(100);      // factory default
    w.u8(ptp_battery_level);
    w.u8(1);  // range form
    w.u8(0);
    w.u8(100);
    w.u8(1);
    return std::move(w.bytes);
}

void respond(Device& device, uint16_t code, uint32_t tid, const std::vector<uint32_t>& params = {}) {
    queue_container(device, container(container_response, code, tid, params));
}

void send_data(Device& device, uint16_t code, uint32_t tid, const std::vector<uint8_t>& payload) {
    queue_container(device, data_container(code, tid, payload));
}

bool storage_ok(uint32_t storage, bool all_allowed) {
    return storage == ptp_storage_id || storage == 0 || (all_allowed && storage == all_storages);
}

bool is_supported(uint16_t code) {
    for (uint16_t op : supported_operations) {
        if (op == code) {
            return true;
        }
    }
    return false;
}

// The selection of GetNumObjects/GetObjectHandles; false with *error set when
// the parameters name no storage or parent of this camera.
bool select_objects(const PtpState& state, const std::vector<uint32_t>& params,
                    std::vector<uint32_t>* handles, uint16_t* error) {
    uint32_t storage = param(params, 0);
    uint32_t format = param(params, 1);
    uint32_t parent = param(params, 2);
    if (!storage_ok(storage, true)) {
        *error = ptp::rc_invalid_storage_id;
        return false;
    }
    // Every object lies in the root; an object as parent holds nothing.
    bool in_root = parent == 0 || parent == root_parent;
    if (!in_root && find_object(state, parent) == nullptr) {
        *error = ptp::rc_invalid_parent_object;
        return false;
    }
    handles->clear();
    for (const PtpObject& object : state.objects) {
        if (in_root && (format == 0 || format == object.format)) {
            handles->push_back(object.handle);
        }
    }
    return true;
}

void handle_command(Device& device, uint16_t code, uint32_t tid, const std::vector<uint32_t>& params) {
    PtpState& state = device.ptp;
    if (code == ptp::op_get_device_info) {
        send_data(device, code, tid, ptp_device_info_dataset());
        respond(device, ptp::rc_ok, tid);
        return;
    }
    if (code == ptp::op_open_session) {
        if (state.session_id != 0) {
            respond(device, ptp::rc_session_already_open, tid, {state.session_id});
        } else if (param(params, 0) == 0) {
            respond(device, ptp::rc_invalid_parameter, tid);
        } else {
            state.session_id = params[0];
            state.listed = false;
            respond(device, ptp::rc_ok, tid);
        }
        return;
    }
    if (!is_supported(code)) {
        respond(device, ptp::rc_operation_not_supported, tid);
        return;
    }
    if (state.session_id == 0) {
        respond(device, ptp::rc_session_not_open, tid);
        return;
    }
    switch (code) {
        case ptp::op_close_session:
            state.session_id = 0;
            state.send_target = 0;
            state.listed = false;
            respond(device, ptp::rc_ok, tid);
            return;
        case ptp::op_get_storage_ids: {
            Writer w;
            w.u32(1);
            w.u32(ptp_storage_id);
            send_data(device, code, tid, w.bytes);
            respond(device, ptp::rc_ok, tid);
            return;
        }
        case ptp::op_get_storage_info:
            if (param(params, 0) != ptp_storage_id) {
                respond(device, ptp::rc_invalid_storage_id, tid);
                return;
            }
            send_data(device, code, tid, ptp_storage_info_dataset());
            respond(device, ptp::rc_ok, tid);
            return;
        case ptp::op_get_num_objects:
        case ptp::op_get_object_handles: {
            std::vector<uint32_t> handles;
            uint16_t error = ptp::rc_general_error;
            if (!select_objects(state, params, &handles, &error)) {
                respond(device, error, tid);
                return;
            }
            if (code == ptp::op_get_num_objects) {
                respond(device, ptp::rc_ok, tid, {static_cast<uint32_t>(handles.size())});
                return;
            }
            Writer w;
            w.u32(static_cast<uint32_t>(handles.size()));
            for (uint32_t handle : handles) {
                w.u32(handle);
            }
            state.listed = true;
            send_data(device, code, tid, w.bytes);
            respond(device, ptp::rc_ok, tid);
            return;
        }
        case ptp::op_get_object_info:
        case ptp::op_get_object:
        case ptp::op_get_partial_object: {
            const PtpObject* object = find_object(state, param(params, 0));
            if (object == nullptr || (state.handles_after_listing && !state.listed)) {
                respond(device, ptp::rc_invalid_object_handle, tid);
                return;
            }
            if (code == ptp::op_get_object_info) {
                send_data(device, code, tid, object_info(*object));
                respond(device, ptp::rc_ok, tid);
                return;
            }
            if (code == ptp::op_get_object) {
                if (object->generated_size > 0) {
                    queue_generated(device, code, tid, object->generated_size,
                                    object->generated_seed,
                                    static_cast<uint32_t>(object->generated_size + 12));
                } else {
                    send_data(device, code, tid, object->content);
                }
                respond(device, ptp::rc_ok, tid);
                return;
            }
            if (object->generated_size > 0) {
                respond(device, ptp::rc_general_error, tid);
                return;
            }
            size_t offset = param(params, 1);
            size_t wanted = param(params, 2);
            if (offset > object->content.size()) {
                respond(device, ptp::rc_invalid_parameter, tid);
                return;
            }
            size_t count = object->content.size() - offset;
            if (count > wanted) {
                count = wanted;
            }
            auto first = object->content.begin() + static_cast<std::ptrdiff_t>(offset);
            send_data(device, code, tid,
                      std::vector<uint8_t>(first, first + static_cast<std::ptrdiff_t>(count)));
            respond(device, ptp::rc_ok, tid, {static_cast<uint32_t>(count)});
            return;
        }
        case ptp::op_delete_object: {
            uint32_t handle = param(params, 0);
            if (handle == all_objects) {
                state.objects.clear();
                state.send_target = 0;
                respond(device, ptp::rc_ok, tid);
                return;
            }
            for (size_t i = 0; i < state.objects.size(); ++i) {
                if (state.objects[i].handle == handle) {
                    state.objects.erase(state.objects.begin() + static_cast<std::ptrdiff_t>(i));
                    if (state.send_target == handle) {
                        state.send_target = 0;
                    }
                    respond(device, ptp::rc_ok, tid);
                    return;
                }
            }
            respond(device, ptp::rc_invalid_object_handle, tid);
            return;
        }
        case ptp::op_send_object_info:
            if (!storage_ok(param(params, 0), false)) {
                respond(device, ptp::rc_invalid_storage_id, tid);
                return;
            }
            break;  // answered once the dataset has come
        case ptp::op_send_object:
            if (state.send_target == 0 || find_object(state, state.send_target) == nullptr) {
                respond(device, ptp::rc_no_valid_object_info, tid);
                return;
            }
            break;  // answered once the object has come
        case ptp::op_initiate_capture: {
            if (!storage_ok(param(params, 0), false)) {
                respond(device, ptp::rc_invalid_storage_id, tid);
                return;
            }
            uint32_t handle = state.next_handle;
            add_object(state, object_name(handle), ptp_object_content(handle, ptp_capture_size),
                       ptp::format_jpeg);
            respond(device, ptp::rc_ok, tid);
            // Sent once the response has gone out (the response's item is the
            // one just queued).
            std::vector<std::vector<uint8_t>>& events = device.in_queue.back().events_after;
            events.push_back(container(container_event, ptp_event_object_added, 0, {handle}));
            events.push_back(container(container_event, ptp_event_capture_complete, tid));
            return;
        }
        case ptp::op_get_device_prop_desc:
        case ptp::op_get_device_prop_value:
            if (param(params, 0) != ptp::prop_battery_level) {
                respond(device, ptp::rc_device_prop_not_supported, tid);
                return;
            }
            if (code == ptp::op_get_device_prop_desc) {
                send_data(device, code, tid, battery_prop_desc());
            } else {
                send_data(device, code, tid, {ptp_battery_level});
            }
            respond(device, ptp::rc_ok, tid);
            return;
        default:
            respond(device, ptp::rc_operation_not_supported, tid);
            return;
    }
    state.awaiting_data_code = code;
    state.awaiting_data_tid = tid;
    state.awaiting_data_params = params;
}

// Lock held: SendObject's object has come (content, or under
// digest_uploads only its digest): stored in the object SendObjectInfo
// announced, and answered.
void store_upload(Device& device, std::vector<uint8_t> content, const Digest& digest,
                  uint32_t tid) {
    PtpState& state = device.ptp;
    PtpObject* object = find_object(state, state.send_target);
    state.send_target = 0;
    if (object == nullptr) {
        respond(device, ptp::rc_no_valid_object_info, tid);
        return;
    }
    object->content = std::move(content);
    object->digest_only = state.digest_uploads;
    object->digest_size = state.digest_uploads ? digest.size : 0;
    object->digest = state.digest_uploads ? digest_value(digest) : 0;
    respond(device, ptp::rc_ok, tid);
}

// Lock held: of count bytes from the OUT pipe, those the upload under way
// still owes go into it. Returns how many it took.
size_t take_upload(PtpState& state, const uint8_t* data, size_t count) {
    if (!state.upload_active || state.upload_left == 0) {
        return 0;
    }
    const size_t taken = state.upload_left < count ? static_cast<size_t>(state.upload_left) : count;
    if (state.digest_uploads) {
        digest_add(&state.upload_digest, data, taken);
    } else {
        state.upload.insert(state.upload.end(), data, data + taken);
    }
    state.upload_left -= taken;
    return taken;
}

void handle_data(Device& device, std::vector<uint8_t> payload) {
    PtpState& state = device.ptp;
    uint16_t code = state.awaiting_data_code;
    uint32_t tid = state.awaiting_data_tid;
    state.awaiting_data_code = 0;
    if (code == ptp::op_send_object_info) {
        std::string name;
        if (payload.size() < object_info_filename_at + 1 ||
            !read_string(payload, object_info_filename_at, &name)) {
            respond(device, ptp::rc_general_error, tid);
            return;
        }
        uint16_t format = static_cast<uint16_t>(read_u16(&payload[object_info_format_at]));
        (void)read_u32(&payload[object_info_size_at]);  // the size SendObject will bring
        uint32_t parent = param(state.awaiting_data_params, 1);
        uint32_t handle = add_object(state, std::move(name), {}, format);
        state.send_target = handle;
        respond(device, ptp::rc_ok, tid, {ptp_storage_id, parent == root_parent ? 0 : parent, handle});
        return;
    }
    if (code == ptp::op_send_object) {
        Digest digest;
        if (state.digest_uploads) {
            digest_add(&digest, payload.data(), payload.size());
            payload.clear();
        }
        store_upload(device, std::move(payload), digest, tid);
    }
}

// Lock held: a data block at the front of the OUT stream that SendObject
// waits for streams from here (its header taken off): the payload goes
// piece by piece into the upload, however long the block.
void start_upload_if_due(PtpState& state) {
    std::vector<uint8_t>& stream = state.out_stream;
    if (state.upload_active || state.awaiting_data_code != ptp::op_send_object ||
        stream.size() < header_size || read_u16(stream.data() + 4) != container_data) {
        return;
    }
    const uint32_t length = read_u32(stream.data());
    if (length < header_size) {
        return;
    }
    state.upload_active = true;
    state.upload_left = length - header_size;
    state.upload.clear();
    state.upload_digest = Digest{};
    std::vector<uint8_t> rest(stream.begin() + header_size, stream.end());
    stream.clear();
    const size_t taken = take_upload(state, rest.data(), rest.size());
    stream.assign(rest.begin() + static_cast<std::ptrdiff_t>(taken), rest.end());
}

void handle_container(Device& device, std::vector<uint8_t> bytes) {
    ParsedContainer parsed;
    if (!parse_container(bytes, &parsed)) {
        return;
    }
    if (parsed.type == container_command) {
        // A command while data was awaited: that operation is abandoned.
        device.ptp.awaiting_data_code = 0;
        std::vector<uint32_t> params;
        for (size_t at = 0; at + 4 <= parsed.payload.size(); at += 4) {
            params.push_back(read_u32(&parsed.payload[at]));
        }
        auto late = device.ptp.late_replies.find(parsed.code);
        if (late != device.ptp.late_replies.end()) {
            device.late_next = true;  // its first container, and so all of it
            if (--late->second == 0) {
                device.ptp.late_replies.erase(late);
            }
        }
        handle_command(device, parsed.code, parsed.transaction_id, params);
    } else if (parsed.type == container_data && device.ptp.awaiting_data_code != 0) {
        handle_data(device, std::move(parsed.payload));
    }
    // Anything else (a data container nobody waits for) is dropped.
}

}  // namespace

void ptp_init(Device& device) {
    PtpState& state = device.ptp;
    state = PtpState{};
    const size_t sizes[] = {ptp_first_object_size, ptp_big_object_size, ptp_aligned_object_size,
                            ptp_small_object_size};
    for (size_t size : sizes) {
        uint32_t handle = state.next_handle;
        add_object(state, object_name(handle), ptp_object_content(handle, size), ptp::format_jpeg);
    }
}

void ptp_drop_out_stream(PtpState& state) {
    state.out_stream.clear();
    state.upload_active = false;
    state.upload_left = 0;
    state.upload.clear();
    state.upload.shrink_to_fit();
}

void ptp_receive(Device& device, const uint8_t* data, int length) {
    PtpState& state = device.ptp;
    std::vector<uint8_t>& stream = state.out_stream;
    const size_t taken = take_upload(state, data, static_cast<size_t>(length));
    stream.insert(stream.end(), data + taken, data + length);
    start_upload_if_due(state);
    // As a camera's firmware reads its OUT pipe: a read ends only at a short
    // packet (a zero-length one included). A transfer that ends in a full
    // packet may go on, so nothing of it is taken yet, even when it holds a
    // whole container: without the host's zero-length packet the camera
    // never answers. (An upload's bytes are stored as they come, but it too
    // is answered only then.)
    if (length > 0 && device.out_max_packet != 0 && length % device.out_max_packet == 0) {
        return;
    }
    if (state.upload_active) {
        if (state.upload_left > 0) {
            return;  // the rest of the block comes with later transfers
        }
        state.upload_active = false;
        state.awaiting_data_code = 0;
        std::vector<uint8_t> content;
        content.swap(state.upload);
        store_upload(device, std::move(content), state.upload_digest, state.awaiting_data_tid);
    }
    while (stream.size() >= header_size) {
        size_t container_length = read_u32(stream.data());
        if (container_length < header_size || container_length > out_container_limit) {
            stream.clear();  // not a container: resynchronise at the next transfer
            return;
        }
        if (stream.size() < container_length) {
            return;  // the rest comes with later transfers
        }
        std::vector<uint8_t> bytes;
        if (stream.size() == container_length) {
            bytes.swap(stream);
        } else {
            bytes.assign(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(container_length));
            stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(container_length));
        }
        handle_container(device, std::move(bytes));
    }
}

// ---- Public model functions ----------------------------------------------

std::vector<PtpObject> ptp_objects(const Device& device) {
    std::lock_guard<std::mutex> lock(device.mutex);
    return device.ptp.objects;
}

bool ptp_session_open(const Device& device) {
    std::lock_guard<std::mutex> lock(device.mutex);
    return device.ptp.session_id != 0;
}

void ptp_late_reply(Device& device, uint16_t code, int count) {
    std::lock_guard<std::mutex> lock(device.mutex);
    if (count > 0) {
        device.ptp.late_replies[code] += count;
    }
}

void ptp_handles_after_listing(Device& device) {
    std::lock_guard<std::mutex> lock(device.mutex);
    device.ptp.handles_after_listing = true;
}

void ptp_digest_uploads(Device& device) {
    std::lock_guard<std::mutex> lock(device.mutex);
    device.ptp.digest_uploads = true;
}

void digest_add(Digest* digest, const uint8_t* bytes, size_t count) {
    constexpr uint64_t prime = 0x100000001B3ull;
    digest->size += count;
    size_t at = 0;
    auto add_byte = [&](uint8_t byte) {
        digest->word |= static_cast<uint64_t>(byte) << (8 * digest->fill);
        if (++digest->fill == 8) {
            digest->hash = (digest->hash ^ digest->word) * prime;
            digest->word = 0;
            digest->fill = 0;
        }
    };
    while (at < count && digest->fill != 0) {
        add_byte(bytes[at++]);
    }
    // Whole words straight from the bytes once the stream is word-aligned.
    for (; at + 8 <= count; at += 8) {
        uint64_t word = 0;
        for (int k = 7; k >= 0; --k) {
            word = word << 8 | bytes[at + static_cast<size_t>(k)];
        }
        digest->hash = (digest->hash ^ word) * prime;
    }
    while (at < count) {
        add_byte(bytes[at++]);
    }
}

uint64_t digest_value(const Digest& digest) {
    constexpr uint64_t prime = 0x100000001B3ull;
    return digest.fill == 0 ? digest.hash : (digest.hash ^ digest.word) * prime;
}

void ptp_set_session(Device& device, uint32_t session_id) {
    std::lock_guard<std::mutex> lock(device.mutex);
    device.ptp.session_id = session_id;
}

uint32_t ptp_add_generated_object(Device& device, const std::string& name, uint64_t size,
                                  uint32_t seed) {
    std::lock_guard<std::mutex> lock(device.mutex);
    uint32_t handle = add_object(device.ptp, name, {}, ptp::format_jpeg);
    device.ptp.objects.back().generated_size = size;
    device.ptp.objects.back().generated_seed = seed;
    return handle;
}

uint32_t ptp_add_object(Device& device, const std::string& name, std::vector<uint8_t> content) {
    std::lock_guard<std::mutex> lock(device.mutex);
    return add_object(device.ptp, name, std::move(content), ptp::format_jpeg);
}

uint32_t ptp_add_object_live(Device& device, const std::string& name, std::vector<uint8_t> content) {
    std::unique_lock<std::mutex> lock(device.mutex);
    uint32_t handle = add_object(device.ptp, name, std::move(content), ptp::format_jpeg);
    if (device.ptp.session_id != 0) {
        queue_event(device, container(container_event, ptp_event_object_added, 0, {handle}));
    }
    notify(device, lock);
    return handle;
}

std::vector<uint8_t> ptp_object_content(uint32_t handle, size_t size) {
    std::vector<uint8_t> out(size);
    uint32_t state = handle * 0x9E3779B9u + 0x12345u;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        out[i] = static_cast<uint8_t>(state >> 24);
    }
    // JPEG start-of-image marker.
    const uint8_t soi[] = {0xFF, 0xD8, 0xFF};
    for (size_t i = 0; i < sizeof soi && i < size; ++i) {
        out[i] = soi[i];
    }
    return out;
}

std::vector<uint8_t> ptp_string(const std::string& text) {
    if (text.empty()) {
        return {0};
    }
    size_t chars = text.size() < string_max_chars ? text.size() : string_max_chars;
    Writer w;
    w.u8(static_cast<uint32_t>(chars + 1));
    for (size_t i = 0; i < chars; ++i) {
        w.u16(static_cast<uint8_t>(text[i]));
    }
    w.u16(0);
    return std::move(w.bytes);
}

std::vector<uint8_t> ptp_device_info_dataset() {
    Writer w;
    w.u16(100);  // standard version 1.00
    w.u32(0);    // no vendor extension
    w.u16(0);
    w.text("");
    w.u16(0);  // functional mode: standard
    w.u16_array(supported_operations, sizeof supported_operations / sizeof supported_operations[0]);
    const uint16_t events[] = {ptp_event_object_added, ptp_event_object_removed,
                               ptp_event_object_info_changed, ptp_event_capture_complete};
    w.u16_array(events, sizeof events / sizeof events[0]);
    const uint16_t properties[] = {ptp::prop_battery_level};
    w.u16_array(properties, 1);
    const uint16_t formats[] = {ptp::format_jpeg};
    w.u16_array(formats, 1);  // capture formats
    w.u16_array(formats, 1);  // image formats
    w.text(ptp_manufacturer);
    w.text(ptp_model);
    w.text(ptp_device_version);
    w.text(ptp_serial_number);
    return std::move(w.bytes);
}

std::vector<uint8_t> ptp_storage_info_dataset() {
    Writer w;
    w.u16(0x0004);  // removable RAM
    w.u16(0x0002);  // generic hierarchical
    w.u16(0x0000);  // read-write
    w.u64(ptp_max_capacity);
    w.u64(ptp_free_space);
    w.u32(0xFFFFFFFF);  // free space in images: not used
    w.text(ptp_storage_description);
    w.text("");  // volume label
    return std::move(w.bytes);
}

std::vector<uint8_t> ptp_object_info_dataset(const Device& device, uint32_t handle) {
    std::lock_guard<std::mutex> lock(device.mutex);
    const PtpObject* object = find_object(device.ptp, handle);
    return object == nullptr ? std::vector<uint8_t>{} : object_info(*object);
}

std::vector<uint8_t> ptp_make_object_info(const std::string& filename, uint32_t size, uint16_t format) {
    Writer w;
    w.u32(0);  // storage: the responder chooses
    w.u16(format);
    w.u16(0);
    w.u32(size);
    w.u16(0);  // thumb format
    w.u32(0);  // thumb size, width, height
    w.u32(0);
    w.u32(0);
    w.u32(0);  // image width, height, bit depth
    w.u32(0);
    w.u32(0);
    w.u32(0);  // parent
    w.u16(0);  // association type
    w.u32(0);
    w.u32(0);  // sequence number
    w.text(filename);
    w.text(capture_date);
    w.text(modification_date);
    w.text("");
    return std::move(w.bytes);
}

}  // namespace vcam
