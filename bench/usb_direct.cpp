// The baseline client of the camera benchmarks: it reads the virtual camera
// directly, with the real libusb under vcam-serve, doing what the server does
// for an operation but without any network: the command block, bulk-in
// reads of 16384 bytes up to the response block.
//
//   usb_direct get-object RUNS   one line "seconds S cpu C" per GetObject of
//                                the camera's 64 MiB object (C: this
//                                process's CPU seconds for it)
//   usb_direct get-object-async RUNS PIECE IN_FLIGHT [SIZE]
//                                the same, the rest of the data block read
//                                in asynchronous transfers of PIECE bytes,
//                                IN_FLIGHT of them at once (the object of
//                                SIZE bytes, default the 64 MiB one)
//   usb_direct small-op COUNT    one line "round_trip_us U" per small
//                                operation (command, bare response)
//   usb_direct send-object RUNS SIZE
//                                one line "seconds S cpu C" per SendObject of
//                                SIZE bytes of bench::upload_bytes() (each
//                                after a SendObjectInfo, not timed): the data
//                                block sent as the server sends it, in
//                                pieces of 256 KiB, one synchronous transfer
//                                each, the bytes made before the clock starts
#include <libusb.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_support.h"
#include "camera/camera_link.h"
#include "camera/container.h"
#include "core/codec.h"
#include "test_hooks.h"

namespace {

// The largest data phase collected in memory (handle lists, ObjectInfo);
// bigger phases are only counted.
constexpr size_t collect_limit = 1u << 20;
// PTP commands carry at most five parameters.
constexpr int max_parameters = 5;

uint32_t next_tid = 0;

// Pieces in flight at most in the asynchronous mode.
constexpr int max_in_flight = 16;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void LIBUSB_CALL mark_done(libusb_transfer* transfer) { *static_cast<int*>(transfer->user_data) = 1; }

// The rest of a data block (unread container bytes) in pieces of piece bytes,
// in_flight at once, each bounded by what the container still owes rounded
// up to 512. Adds the bytes to *got; 1 when all came.
int read_rest_async(const camera::CameraLink& link, uint64_t unread, int piece, int in_flight,
                    uint64_t* got) {
    std::vector<std::vector<uint8_t>> buffers(static_cast<size_t>(in_flight),
                                              std::vector<uint8_t>(static_cast<size_t>(piece)));
    std::vector<libusb_transfer*> transfers(static_cast<size_t>(in_flight));
    std::vector<int> done(static_cast<size_t>(in_flight), 1);
    for (auto& t : transfers) t = libusb_alloc_transfer(0);
    uint64_t requested = 0;
    int head = 0;
    int pending = 0;
    int ok = 1;
    while (ok && (unread > 0 || pending > 0)) {
        while (pending < in_flight && unread > requested) {
            int k = (head + pending) % in_flight;
            uint64_t want = (unread - requested + 511) / 512 * 512;
            int size = want < static_cast<uint64_t>(piece) ? static_cast<int>(want) : piece;
            libusb_fill_bulk_transfer(transfers[k], link.handle, link.bulk_in_endpoint,
                                      buffers[k].data(), size, mark_done, &done[k],
                                      camera::bulk_timeout_ms);
            done[k] = 0;
            if (libusb_submit_transfer(transfers[k]) != 0) {
                done[k] = 1;
                ok = 0;
                break;
            }
            requested += static_cast<uint64_t>(size);
            ++pending;
        }
        if (pending == 0) break;
        int k = head;
        while (!done[k]) {
            timeval tv{1, 0};
            libusb_handle_events_timeout_completed(nullptr, &tv, &done[k]);
        }
        head = (head + 1) % in_flight;
        --pending;
        requested -= static_cast<uint64_t>(transfers[k]->length);
        if (transfers[k]->status != LIBUSB_TRANSFER_COMPLETED) {
            ok = 0;
            continue;
        }
        uint64_t n = static_cast<uint64_t>(transfers[k]->actual_length);
        if (n > unread) n = unread;
        unread -= n;
        *got += n;
    }
    for (int k = 0; k < in_flight; ++k) {
        if (!done[k]) libusb_cancel_transfer(transfers[k]);
    }
    for (int k = 0; k < in_flight; ++k) {
        while (!done[k]) {
            timeval tv{1, 0};
            libusb_handle_events_timeout_completed(nullptr, &tv, &done[k]);
        }
        libusb_free_transfer(transfers[k]);
    }
    return ok && unread == 0;
}

// A GetObject straight to the camera with the rest of its data block read
// asynchronously. 1 when the whole object and an OK response came.
int get_object_async(const camera::CameraLink& link, uint32_t handle, uint8_t* reply, int piece,
                     int in_flight, uint64_t* data_bytes) {
    uint8_t command[camera::container_header_size + 4];
    camera::put_container_header(command, sizeof command, camera::container_command,
                                 bench::op_get_object, static_cast<int32_t>(next_tid++));
    int cursor = camera::container_header_size;
    core::put_u32(command, &cursor, handle);
    if (!camera::send_container(link, command, sizeof command)) return 0;
    int transferred = 0;
    if (!camera::receive_container_start(link, reply, &transferred)) return 0;
    camera::ContainerHeader header = camera::get_container_header(reply);
    if (header.type != camera::container_data) return 0;
    uint64_t got = static_cast<uint64_t>(transferred - camera::container_header_size);
    uint64_t unread = uint64_t{header.length} - static_cast<uint64_t>(transferred);
    if (unread > 0 && !read_rest_async(link, unread, piece, in_flight, &got)) return 0;
    *data_bytes = got;
    if (!camera::receive_container_start(link, reply, &transferred)) return 0;
    header = camera::get_container_header(reply);
    return header.type == camera::container_response && header.code == bench::rc_ok;
}

// A container whose first transfer is the response block, into reply; 1
// when it came and says OK.
int response_ok(const camera::CameraLink& link, uint8_t* reply) {
    int transferred = 0;
    if (!camera::receive_container_start(link, reply, &transferred)) return 0;
    camera::ContainerHeader header = camera::get_container_header(reply);
    return header.type == camera::container_response && header.code == bench::rc_ok;
}

// SendObjectInfo (announcing size bytes), straight to the camera. 1 when it
// was answered OK.
int send_object_info(const camera::CameraLink& link, uint64_t size, uint8_t* reply) {
    uint8_t command[camera::container_header_size + 8];
    const int32_t tid = static_cast<int32_t>(next_tid++);
    camera::put_container_header(command, sizeof command, camera::container_command,
                                 bench::op_send_object_info, tid);
    int cursor = camera::container_header_size;
    core::put_u32(command, &cursor, bench::upload_storage);
    core::put_u32(command, &cursor, 0);
    std::vector<uint8_t> info = bench::upload_object_info("DIRECT.MOV", static_cast<uint32_t>(size));
    std::vector<uint8_t> block(camera::container_header_size + info.size());
    camera::put_container_header(block.data(), static_cast<uint32_t>(block.size()),
                                 camera::container_data, bench::op_send_object_info, tid);
    std::copy(info.begin(), info.end(), block.begin() + camera::container_header_size);
    return camera::send_container(link, command, sizeof command) &&
           camera::send_container(link, block.data(), static_cast<int>(block.size())) &&
           response_ok(link, reply);
}

// SendObject of payload (size bytes) straight to the camera: the command,
// the data block in bulk_send_piece_size pieces (the header in the first),
// one synchronous transfer each, and the response. 1 when answered OK.
int send_object(const camera::CameraLink& link, const uint8_t* payload, uint64_t size,
                uint8_t* piece, uint8_t* reply) {
    uint8_t command[camera::container_header_size];
    const int32_t tid = static_cast<int32_t>(next_tid++);
    camera::put_container_header(command, sizeof command, camera::container_command,
                                 bench::op_send_object, tid);
    if (!camera::send_container(link, command, sizeof command)) return 0;
    const uint64_t length = size + camera::container_header_size;
    camera::put_container_header(piece, static_cast<uint32_t>(length), camera::container_data,
                                 bench::op_send_object, tid);
    uint64_t sent = 0;
    size_t fill = camera::container_header_size;
    for (;;) {
        const size_t part = static_cast<size_t>(
            std::min<uint64_t>(camera::bulk_send_piece_size - fill, size - sent));
        memcpy(piece + fill, payload + sent, part);
        sent += part;
        if (!camera::send_container_piece(link, piece, static_cast<int>(fill + part))) return 0;
        if (sent == size) break;
        fill = 0;
    }
    return camera::end_container_out(link, length) && response_ok(link, reply);
}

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

// The handle of the camera's object of size bytes; 0 when none.
uint32_t find_big_object(const camera::CameraLink& link, uint8_t* reply,
                         uint64_t size = bench::big_size) {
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
            static_cast<uint32_t>(core::get_u32(info.data() + 8, nullptr)) == size) {
            return handle;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr,
                "usage: %s get-object RUNS | get-object-async RUNS PIECE IN_FLIGHT [SIZE] | "
                "small-op COUNT | send-object RUNS SIZE\n",
                argv[0]);
        return 2;
    }
    const int count = atoi(argv[2]);
    camera::PipeState pipe;
    camera::CameraLink link{};
    link.pipe = &pipe;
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
            double cpu = cpu_seconds();
            int64_t start = bench::now_ns();
            ok = usb_operation(link, bench::op_get_object, {handle}, reply.data(), &bytes, nullptr,
                               &code) &&
                 code == bench::rc_ok && bytes == bench::big_size;
            printf("seconds %.6f cpu %.6f\n", bench::seconds_since(start), cpu_seconds() - cpu);
        }
    } else if (ok && strcmp(argv[1], "get-object-async") == 0 && argc >= 5) {
        const int piece = atoi(argv[3]);
        const int in_flight = atoi(argv[4]);
        const uint64_t size = argc >= 6 ? strtoull(argv[5], nullptr, 10) : bench::big_size;
        uint32_t handle = find_big_object(link, reply.data(), size);
        ok = handle != 0 && piece > 0 && piece % 512 == 0 && in_flight > 0 &&
             in_flight <= max_in_flight;
        for (int i = 0; ok && i < count; ++i) {
            uint64_t bytes = 0;
            double cpu = cpu_seconds();
            int64_t start = bench::now_ns();
            ok = get_object_async(link, handle, reply.data(), piece, in_flight, &bytes) &&
                 bytes == size;
            printf("seconds %.6f cpu %.6f\n", bench::seconds_since(start), cpu_seconds() - cpu);
        }
    } else if (ok && strcmp(argv[1], "send-object") == 0 && argc >= 4) {
        const uint64_t size = strtoull(argv[3], nullptr, 10);
        std::vector<uint8_t> payload(static_cast<size_t>(size));
        bench::upload_bytes(0, payload.data(), payload.size());
        std::vector<uint8_t> piece(camera::bulk_send_piece_size);
        for (int i = 0; ok && i < count; ++i) {
            ok = send_object_info(link, size, reply.data());
            if (!ok) break;
            double cpu = cpu_seconds();
            int64_t start = bench::now_ns();
            ok = send_object(link, payload.data(), size, piece.data(), reply.data());
            printf("seconds %.6f cpu %.6f\n", bench::seconds_since(start), cpu_seconds() - cpu);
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
