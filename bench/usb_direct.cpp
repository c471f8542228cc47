// The baseline client of the camera benchmarks: it reads the virtual camera
// directly, with the real libusb under vcam-serve, doing what the server does
// for an operation but without any network: the command block, bulk-in
// reads of 16384 bytes up to the response block.
//
//   usb_direct get-object RUNS   one line "seconds S" per GetObject of the
//                                camera's 64 MiB object
//   usb_direct small-op COUNT    one line "round_trip_us U" per small
//                                operation (command, bare response)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "camera/camera_link.h"
#include "camera/container.h"
#include "core/codec.h"

namespace {

// The largest data phase collected in memory (handle lists, ObjectInfo);
// bigger phases are only counted.
constexpr size_t collect_limit = 1u << 20;
constexpr uint16_t rc_ok = 0x2001;
// PTP commands carry at most five parameters.
constexpr int max_parameters = 5;

uint32_t next_tid = 0;

// One operation straight to the camera. Data-in bytes are counted into
// *data_bytes and, while they fit collect_limit, kept in *data. 1 with
// *code set when the response block came.
int usb_operation(const camera::CameraLink& link, uint16_t code, const std::vector<uint32_t>& params,
                  uint8_t* reply, uint64_t* data_bytes, std::vector<uint8_t>* data, int* response) {
    uint8_t command[camera::container_header_size + 4 * max_parameters];
    if (params.size() > static_cast<size_t>(max_parameters)) return 0;
    const int size = camera::container_header_size + 4 * static_cast<int>(params.size());
    camera::put_container_header(command, size, camera::container_command, code,
                                 static_cast<int32_t>(next_tid++));
    int cursor = camera::container_header_size;
    for (uint32_t p : params) core::put_u32(command, &cursor, p);
    if (!camera::send_container(link, command, size)) return 0;
    int transferred = 0;
    if (!camera::receive_container_start(link, reply, &transferred)) return 0;
    camera::ContainerHeader header = camera::get_container_header(reply);
    if (header.type == camera::container_data) {
        uint64_t got = static_cast<uint64_t>(transferred - camera::container_header_size);
        if (data != nullptr) data->assign(reply + camera::container_header_size, reply + transferred);
        int64_t unread = int64_t{header.length} - transferred;
        while (unread > 0) {
            if (!camera::receive_transfer(link, reply, &transferred)) return 0;
            if (data != nullptr && data->size() + transferred <= collect_limit) {
                data->insert(data->end(), reply, reply + transferred);
            }
            got += static_cast<uint64_t>(transferred);
            unread -= transferred;
        }
        if (data_bytes != nullptr) *data_bytes = got;
        if (!camera::receive_container_start(link, reply, &transferred)) return 0;
        header = camera::get_container_header(reply);
    }
    *response = header.code;
    return header.type == camera::container_response ? 1 : 0;
}

// The handle of the camera's object of big_size bytes; 0 when none.
uint32_t find_big_object(const camera::CameraLink& link, uint8_t* reply) {
    std::vector<uint8_t> handles;
    int code = 0;
    if (!usb_operation(link, bench::op_get_object_handles, {bench::all_storages, 0, 0}, reply,
                       nullptr, &handles, &code) ||
        handles.size() < 4) {
        return 0;
    }
    uint32_t count = static_cast<uint32_t>(core::get_u32(handles.data(), nullptr));
    for (uint32_t i = 0; i < count && 4 + 4 * (i + 1) <= handles.size(); ++i) {
        uint32_t handle = static_cast<uint32_t>(core::get_u32(handles.data() + 4 + 4 * i, nullptr));
        std::vector<uint8_t> info;
        // ObjectCompressedSize follows StorageID, ObjectFormat, ProtectionStatus.
        if (usb_operation(link, bench::op_get_object_info, {handle}, reply, nullptr, &info, &code) &&
            info.size() >= 12 &&
            static_cast<uint32_t>(core::get_u32(info.data() + 8, nullptr)) == bench::big_size) {
            return handle;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s get-object RUNS | small-op COUNT\n", argv[0]);
        return 2;
    }
    const int count = atoi(argv[2]);
    camera::CameraLink link{};
    if (!camera::start_usb() || !camera::open_camera(&link)) {
        fprintf(stderr, "usb_direct: no camera\n");
        return 1;
    }
    std::vector<uint8_t> reply(camera::bulk_receive_size);
    int code = 0;
    int ok = usb_operation(link, bench::op_open_session, {1}, reply.data(), nullptr, nullptr, &code);

    if (ok && strcmp(argv[1], "get-object") == 0) {
        uint32_t handle = find_big_object(link, reply.data());
        ok = handle != 0;
        for (int i = 0; ok && i < count; ++i) {
            uint64_t bytes = 0;
            int64_t start = bench::now_ns();
            ok = usb_operation(link, bench::op_get_object, {handle}, reply.data(), &bytes, nullptr,
                               &code) &&
                 code == rc_ok && bytes == bench::big_size;
            printf("seconds %.6f\n", bench::seconds_since(start));
        }
    } else if (ok && strcmp(argv[1], "small-op") == 0) {
        for (int i = 0; ok && i < count; ++i) {
            int64_t start = bench::now_ns();
            ok = usb_operation(link, bench::small_operation, {bench::absent_handle}, reply.data(),
                               nullptr, nullptr, &code);
            printf("round_trip_us %.3f\n", static_cast<double>(bench::now_ns() - start) / 1e3);
        }
    } else {
        ok = 0;
    }
    camera::close_camera(&link);
    camera::stop_usb();
    if (!ok) fprintf(stderr, "usb_direct: %s failed\n", argv[1]);
    return ok ? 0 : 1;
}
