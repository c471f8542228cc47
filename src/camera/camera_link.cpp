#include "camera/camera_link.h"

#include "test_hooks.h"

namespace camera {

namespace {

constexpr uint8_t config_index = 0;
constexpr uint8_t still_image_class = 6;
constexpr uint8_t transfer_type_mask = 0x03;
constexpr uint8_t transfer_type_bulk = 2;
constexpr uint8_t transfer_type_interrupt = 3;
constexpr uint8_t direction_in = 0x80;
// wMaxPacketSize: bits 0..10 are the packet size; bits 11..12 count extra
// transactions per microframe, which only periodic endpoints use.
constexpr uint16_t max_packet_size_mask = 0x07FF;
constexpr int unref_devices = 1;

// Written once by start_usb() before any worker thread exists; read-only after.
bool usb_ready = false;

struct Match {
    // bInterfaceNumber, which names the interface to the kernel: the
    // configuration need not list its interfaces in number order.
    int interface_number;
    const libusb_interface_descriptor* setting;
};

// The first alternate setting of class 6, in interface and setting order.
bool find_still_image(const libusb_config_descriptor* config, Match* match) {
    for (int j = 0; j < config->bNumInterfaces; ++j) {
        const libusb_interface& interface = config->interface[j];
        for (int k = 0; k < interface.num_altsetting; ++k) {
            if (interface.altsetting[k].bInterfaceClass == still_image_class) {
                match->interface_number = interface.altsetting[k].bInterfaceNumber;
                match->setting = &interface.altsetting[k];
                return true;
            }
        }
    }
    return false;
}

// Open mode at the match. 1 with the handle open and the interface claimed,
// else 0 with nothing held.
int claim(libusb_device* device, const Match& match, CameraLink* link) {
    if (libusb_open(device, &link->handle) != 0) {
        return 0;
    }
    const int j = match.interface_number;
    link->interface_number = j;
    link->bulk_in_endpoint = 0;
    link->bulk_out_endpoint = 0;
    link->bulk_out_packet_size = 0;
    link->interrupt_in_endpoint = 0;
    link->interrupt_packet_size = 0;
    if (libusb_kernel_driver_active(link->handle, j) == 1) {
        libusb_detach_kernel_driver(link->handle, j);
    }
    // Endpoints are recorded only once the interface is ours; a driver that
    // would not let go, or a refused claim, leaves them 0.
    if (libusb_kernel_driver_active(link->handle, j) == 0 &&
        libusb_claim_interface(link->handle, j) == 0) {
        for (int e = 0; e < match.setting->bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& endpoint = match.setting->endpoint[e];
            const uint8_t type = endpoint.bmAttributes & transfer_type_mask;
            if (type == transfer_type_interrupt && (endpoint.bEndpointAddress & direction_in)) {
                link->interrupt_in_endpoint = endpoint.bEndpointAddress;
                link->interrupt_packet_size =
                    static_cast<uint16_t>(endpoint.wMaxPacketSize & max_packet_size_mask);
            }
            if (type != transfer_type_bulk) {
                continue;
            }
            if (endpoint.bEndpointAddress & direction_in) {
                link->bulk_in_endpoint = endpoint.bEndpointAddress;
            } else {
                link->bulk_out_endpoint = endpoint.bEndpointAddress;
                link->bulk_out_packet_size =
                    static_cast<uint16_t>(endpoint.wMaxPacketSize & max_packet_size_mask);
            }
        }
    }
    if (link->bulk_in_endpoint != 0 && link->bulk_out_endpoint != 0) {
        return 1;
    }
    // The claim, if it was made, goes with the handle.
    libusb_close(link->handle);
    return 0;
}

}  // namespace

int start_usb() {
    usb_ready = libusb_init(nullptr) == 0;
    if (usb_ready) {
        libusb_set_option(nullptr, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
    }
    return usb_ready ? 1 : 0;
}

int usb_started() { return usb_ready ? 1 : 0; }

void stop_usb() {
    if (usb_ready) {
        libusb_exit(nullptr);
        usb_ready = false;
    }
}

int open_camera(CameraLink* link) {
    if (!usb_ready) {
        return 0;
    }
    libusb_device** devices = nullptr;
    ssize_t count = libusb_get_device_list(nullptr, &devices);
    if (count < 0) {
        return 0;
    }
    int result = 0;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_config_descriptor* config = nullptr;
        // A device without a readable configuration 0 (none at all, or pulled
        // out during the search) is passed over.
        if (libusb_get_config_descriptor(devices[i], config_index, &config) != 0) {
            continue;
        }
        Match match{};
        if (!find_still_image(config, &match)) {
            libusb_free_config_descriptor(config);
            continue;
        }
        // The first match ends the search, whatever comes of it.
        result = link == nullptr ? 1 : claim(devices[i], match, link);
        libusb_free_config_descriptor(config);
        break;
    }
    // An open handle keeps its own reference to its device.
    libusb_free_device_list(devices, unref_devices);
    return result;
}

void close_camera(CameraLink* link) {
    libusb_release_interface(link->handle, link->interface_number);
    libusb_close(link->handle);
}

}  // namespace camera
