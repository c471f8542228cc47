#include "camera_script.h"

#include <vector>

#include "camera/container.h"
#include "fake_libusb/fake_libusb.h"
#include "fuzz_support.h"
#include "test_hooks.h"
#include "vcam/bus.h"

namespace fuzzing {

namespace {

constexpr int step_kinds = 8;
// A raw transfer as one bulk-in request receives it: at most the request.
constexpr size_t max_raw_transfer = 16384;
constexpr int max_parameters = 5;
constexpr int out_index_span = 16;

struct Reader {
    const uint8_t* bytes;
    size_t size;
    size_t at = 0;
    bool done() const { return at >= size; }
    uint32_t u8() { return at < size ? bytes[at++] : 0; }
    uint32_t u16() { return u8() | u8() << 8; }
    uint32_t u32() { return u16() | u16() << 16; }
};

vcam::Fault fault_of(uint32_t value) {
    switch (value % 4) {
        case 0: return vcam::Fault::io;
        case 1: return vcam::Fault::stall;
        case 2: return vcam::Fault::vanished;
        default: return vcam::Fault::timeout;
    }
}

// A container header alone, as a block of its own.
std::vector<uint8_t> header(uint32_t length, uint32_t type, uint32_t code) {
    std::vector<uint8_t> out;
    out.reserve(12);
    put_le32(out, length);
    put_le16(out, type);
    put_le16(out, code);
    put_le32(out, 0);  // the camera's transaction ID: the server never reads it
    return out;
}

// Response blocks' parameters, by count: built once.
const std::vector<uint32_t>& response_parameters(size_t count) {
    static const std::vector<std::vector<uint32_t>> by_count = [] {
        std::vector<std::vector<uint32_t>> all;
        for (int n = 0; n <= max_parameters; ++n) {
            all.emplace_back(static_cast<size_t>(n), 0x11111111);
        }
        return all;
    }();
    return by_count[count];
}

}  // namespace

std::shared_ptr<vcam::Device> make_scripted_camera() {
    // Without its interrupt endpoint: the camera's events have tests of
    // their own, and a session that reads events first drains them for
    // 50 ms, which would cost the fuzzer most of its inputs.
    static const vcam::DeviceLayout layout = vcam::layout_of({vcam::interface_of(
        0, vcam::class_still_image,
        {vcam::bulk_in(vcam::still_image_bulk_in), vcam::bulk_out(vcam::still_image_bulk_out)})});
    return vcam::make_device(layout, vcam::Behaviour::scripted);
}

void load_camera_script(vcam::Device& device, const uint8_t* bytes, size_t size, Script* out) {
    Reader r{bytes, size};
    size_t queued = 0;
    while (!r.done() && out->steps < max_script_steps && queued < max_script_bytes) {
        uint32_t step = r.u8();
        ++out->steps;
        switch (step % step_kinds) {
            case 0: {  // response block with 0..5 parameters
                uint32_t code = r.u16();
                const std::vector<uint32_t>& params =
                    response_parameters(step / step_kinds % (max_parameters + 1));
                vcam::push_container(device, vcam::container(vcam::container_response,
                                                             static_cast<uint16_t>(code), 0, params));
                queued += 12 + 4 * params.size();
                break;
            }
            // Data blocks: their payload is made by the camera as its pipe sends
            // it (fill_pattern, seeded by the step). Nothing checks payload
            // bytes beyond their count, and blocks of up to 64 KiB built in
            // advance, most of them never read, cost a fifth of every input.
            case 1: {  // data block that keeps to its length
                uint32_t code = r.u16();
                size_t n = r.u16();
                vcam::push_generated_data(device, static_cast<uint16_t>(code), 0, n, step,
                                          static_cast<uint32_t>(12 + n));
                queued += 12 + n;
                break;
            }
            case 2: {  // data block whose length field says something else
                uint32_t declared = r.u32();
                size_t n = r.u16();
                vcam::push_generated_data(device, ptp::op_get_object, 0, n, step, declared);
                queued += 12 + n;
                break;
            }
            case 3: {  // one raw transfer, its bytes from the script
                size_t n = r.u16() % (max_raw_transfer + 1);
                // The bytes there are, up to n; taken whole, not byte by byte.
                size_t take = n < r.size - r.at ? n : r.size - r.at;
                std::vector<uint8_t> transfer;
                append_bytes(transfer, r.bytes + r.at, take);
                r.at += take;
                vcam::push_transfer(device, std::move(transfer));
                queued += n;
                break;
            }
            case 4:
                vcam::push_zero_length(device);
                break;
            case 5:
                vcam::push_fault(device, fault_of(r.u8()));
                break;
            case 6: {
                int index = static_cast<int>(r.u8() % out_index_span);
                vcam::fail_out(device, index, fault_of(r.u8()));
                out->failed_out.insert(index);
                break;
            }
            default: {  // a container of any type, header only
                uint32_t type = r.u16();
                uint32_t code = r.u16();
                vcam::push_container(device, header(12, type, code));
                queued += 12;
                break;
            }
        }
    }
}

camera::PipeState pipe_as_left(bool unsettled) {
    camera::PipeState pipe;
    pipe.unsettled = unsettled;
    return pipe;
}

void release_usb_checked() {
    camera::stop_usb();
    vcam::detach_bus();
    vcam::FakeUsbCounts counts = vcam::fake_usb_counts();
    if (counts.contexts != 0 || counts.devices != 0 || counts.device_lists != 0 ||
        counts.config_descriptors != 0 || counts.handles != 0) {
        fuzzing::fail("USB library objects left after the session");
    }
}

}  // namespace fuzzing
