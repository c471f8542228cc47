// Process entry: banner, USB start-up, the two workers, then idle for ever.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include "camera/camera_link.h"
#include "core/stream.h"
#include "net/discovery.h"
#include "net/ptpip_server.h"

int main() {
    puts("Vornaktetherix Native Server v1.0");
    puts("PTP/IP on TCP port 15740, discovery on UDP port 1899");
    putchar('\n');
    fflush(stdout);

    // Before any worker exists: a client that has gone must not end the process.
    core::ignore_broken_pipe();

    // Without usbfs this fails; the camera code then answers "no camera".
    camera::start_usb();

    pthread_t discovery;
    pthread_t server;
    pthread_create(&discovery, nullptr, net::discovery_thread, nullptr);
    pthread_create(&server, nullptr, net::ptpip_server_thread, nullptr);

    for (;;) {
        sleep(1);
    }
}
