#include "bench_relay.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "bench_support.h"
#include "camera/container.h"
#include "relay/relay.h"

namespace bench {

void serve_relay(int listener, const camera::CameraLink* link, int accept_timeout_ms) {
    ptpip_client::Fd fd = accept_within(listener, accept_timeout_ms);
    if (!fd.valid()) return;
    // As on a client connection of the server.
    ptpip_client::set_receive_timeout(fd.fd, 30000);
    link->pipe->next_transaction = 0;
    relay::relay_operations(*link, fd.fd);
}

}  // namespace bench
