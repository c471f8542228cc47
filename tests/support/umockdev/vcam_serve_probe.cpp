// A program for vcam-serve's tests: uses the camera link the way the server
// does (through the real libusb) and prints what it found, on one line:
// "started S probe P open O interface I in 0xII out 0xOO". With the
// argument "cancel" it then asks the camera to cancel transaction 7 through
// the control pipe (the class Cancel Request, as the server does) and adds
// " cancel C" (1: honoured).
#include <cstdio>
#include <cstring>

#include "camera/camera_link.h"
#include "camera/class_requests.h"
#include "camera/container.h"
#include "test_hooks.h"

int main(int argc, char** argv) {
    const bool cancel = argc > 1 && strcmp(argv[1], "cancel") == 0;
    int cancelled = -1;
    int started = camera::start_usb();
    int probe = camera::open_camera(nullptr);
    camera::PipeState pipe;
    camera::CameraLink link{};
    link.pipe = &pipe;
    int open = camera::open_camera(&link);
    if (open == 1) {
        pipe.next_transaction = 0;
        camera::reset_camera_session(link);
        if (cancel) {
            cancelled = camera::cancel_transaction(link, 7);
        }
        camera::close_camera(&link);
    }
    printf("started %d probe %d open %d interface %d in 0x%02x out 0x%02x", started, probe, open,
           open == 1 ? link.interface_number : -1, open == 1 ? link.bulk_in_endpoint : 0,
           open == 1 ? link.bulk_out_endpoint : 0);
    if (cancel) {
        printf(" cancel %d", cancelled);
    }
    printf("\n");
    camera::stop_usb();
    return 0;
}
