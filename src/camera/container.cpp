#include "camera/container.h"

#include <cstdlib>

#include "core/codec.h"

namespace camera {

int32_t usb_transaction_id = 0;

int32_t take_usb_transaction_id() {
    int32_t transaction_id = usb_transaction_id;
    // Unsigned, since signed overflow would be undefined.
    usb_transaction_id = static_cast<int32_t>(static_cast<uint32_t>(transaction_id) + 1u);
    return transaction_id;
}

void put_container_header(uint8_t* buffer, uint32_t length, int type, int code,
                          int32_t transaction_id) {
    int cursor = 0;
    core::put_u32(buffer, &cursor, length);
    core::put_u16(buffer, &cursor, static_cast<uint32_t>(type));
    core::put_u16(buffer, &cursor, static_cast<uint32_t>(code));
    core::put_u32(buffer, &cursor, static_cast<uint32_t>(transaction_id));
}

ContainerHeader get_container_header(const uint8_t* buffer) {
    int cursor = 0;
    ContainerHeader header;
    header.length = core::get_u32(buffer, &cursor);
    header.type = core::get_u16(buffer, &cursor);
    header.code = core::get_u16(buffer, &cursor);
    header.transaction_id = core::get_u32(buffer, &cursor);
    return header;
}

int send_container(const CameraLink& link, uint8_t* data, int length) {
    int offset = 0;
    do {
        const int piece =
            length - offset < bulk_send_piece_size ? length - offset : bulk_send_piece_size;
        int sent = 0;
        if (libusb_bulk_transfer(link.handle, link.bulk_out_endpoint, data + offset, piece, &sent,
                                 bulk_timeout_ms) != 0) {
            return 0;
        }
        offset += piece;
    } while (offset < length);
    return 1;
}

int receive_transfer(const CameraLink& link, uint8_t* buffer, int* transferred) {
    *transferred = 0;
    return libusb_bulk_transfer(link.handle, link.bulk_in_endpoint, buffer, bulk_receive_size,
                                transferred, bulk_timeout_ms) == 0
               ? 1
               : 0;
}

int receive_container_start(const CameraLink& link, uint8_t* buffer, int* transferred) {
    // The camera may send zero-length packets ahead of a container.
    for (int zero_length = 0;; ++zero_length) {
        if (!receive_transfer(link, buffer, transferred)) {
            return 0;
        }
        if (*transferred > 0) {
            return 1;
        }
        if (zero_length == max_zero_length_packets) {
            return 0;
        }
    }
}

void reset_camera_session(const CameraLink& link) {
    int32_t transaction_id = take_usb_transaction_id();

    uint8_t* command = static_cast<uint8_t*>(malloc(container_header_size));
    if (command == nullptr) {
        return;  // counts as a failed send: no receive follows
    }
    put_container_header(command, container_header_size, container_command, op_close_session,
                         transaction_id);
    int sent = send_container(link, command, container_header_size);
    free(command);
    if (!sent) {
        return;
    }
    uint8_t* reply = static_cast<uint8_t*>(malloc(bulk_receive_size));
    if (reply == nullptr) {
        return;
    }
    // The reply decides nothing: a camera without an open session answers
    // with an error, and that is as good as OK here.
    int transferred = 0;
    receive_container_start(link, reply, &transferred);
    free(reply);
}

}  // namespace camera
