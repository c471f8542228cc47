#include "net/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "camera/camera_link.h"
#include "core/client_flag.h"
#include "core/local_address.h"
#include "net/ptpip_server.h"
#include "net/socket_options.h"

namespace net {

namespace {

constexpr std::string_view search_tag = "VORNAKTETHERIX/";
constexpr std::string_view search_keyword = "STATUS:SEARCH";
constexpr char hello_format[] =
    "VORNAKTETHERIX/1.0\r\nHOST:%s\r\nDEVICE:%s\r\nSTATUS:HELLO\r\n"
    "MANUFACTURER:%s\r\nMODEL:%s\r\n\r\n";
constexpr char hello_maker[] = "Unknown";
constexpr int receive_timeout_seconds = 3;
// A pass without a usable address (none yet, or one whose socket cannot be
// set up) or while a client is served: the responder looks again after this.
constexpr unsigned int idle_sleep_seconds = 1;

// One pass with a socket: at most one datagram, answered when it is a search
// and a camera is attached. 0, with nothing left open, when the socket cannot
// be set up.
//
// The bind fails whenever the lookup's broadcast address is not one the box
// can take at this moment: its interface is down while it keeps its address
// (the kernel drops the broadcast route with the link), the address went
// between the lookup and the bind, or the first interface is point-to-point,
// where the lookup gives the peer's address. No broadcast reaches a
// point-to-point link, so the responder stays silent there, a pass a second,
// for as long as that interface comes first; the PTP/IP listener still serves
// on the interface's own address.
int listen_once(const char* host, const char* broadcast) {
    int s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s < 0) {
        return 0;
    }
    set_int_option(s, SOL_SOCKET, SO_BROADCAST, 1);
    set_timeout(s, SO_RCVTIMEO, receive_timeout_seconds);
    // Bound to the network's broadcast address: searches sent there are all
    // it hears, and the hello goes back there.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(discovery_port);
    if (inet_pton(AF_INET, broadcast, &at.sin_addr) != 1 ||
        bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        close(s);
        return 0;
    }
    uint8_t buffer[discovery_buffer_size] = {};
    ssize_t got = recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr);
    if (got > 0 && is_search(buffer, static_cast<int>(got)) && camera::open_camera(nullptr)) {
        memset(buffer, 0, sizeof buffer);
        char* text = reinterpret_cast<char*>(buffer);
        int length = format_hello(host, text, discovery_buffer_size);
        if (length > 0) {
            sendto(s, text, static_cast<size_t>(length), 0, reinterpret_cast<const sockaddr*>(&at),
                   sizeof at);
        }
    }
    close(s);
    return 1;
}

}  // namespace

int is_search(const uint8_t* datagram, int n) {
    if (n <= 0) {
        return 0;
    }
    const void* zero = memchr(datagram, 0, static_cast<size_t>(n));
    size_t text_length = zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) -
                                                               datagram)
                                         : static_cast<size_t>(n);
    std::string_view text(reinterpret_cast<const char*>(datagram), text_length);
    return text.find(search_tag) != std::string_view::npos &&
                   text.find(search_keyword) != std::string_view::npos
               ? 1
               : 0;
}

int format_hello(const char* host, char* buffer, int size) {
    if (size <= 0) {
        return 0;
    }
    int length = snprintf(buffer, static_cast<size_t>(size), hello_format, host,
                          device_identifier, hello_maker, hello_maker);
    if (length < 0 || length >= size) {
        buffer[0] = '\0';
        return 0;
    }
    return length;
}

void* discovery_thread(void*) {
    for (;;) {
        char* host = core::local_host_address();
        char* broadcast = core::local_broadcast_address();
        int active = core::get_client_active();
        // A socket that cannot be set up means no usable address on this
        // pass, never the end of the responder: nothing would start it again
        // while the process lives.
        if (active != 0 || host == nullptr || broadcast == nullptr ||
            !listen_once(host, broadcast)) {
            sleep(idle_sleep_seconds);
        }
        free(host);
        free(broadcast);
    }
}

}  // namespace net
