#include "core/local_address.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

namespace core {

namespace {

// Large enough for any numeric host text getnameinfo writes (NI_MAXHOST).
constexpr int host_text_size = 1025;
// Length of struct sockaddr_in as handed to getnameinfo.
constexpr socklen_t ipv4_address_length = 16;

bool to_text(const sockaddr* address, char* text) {
    return getnameinfo(address, ipv4_address_length, text, host_text_size, nullptr, 0,
                       NI_NUMERICHOST) == 0;
}

char* copy_text(const char* text) {
    size_t length = strlen(text);
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy != nullptr) {
        memcpy(copy, text, length + 1);
    }
    return copy;
}

}  // namespace

char* find_local_address(int broadcast) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == -1) {
        return nullptr;
    }
    char text[host_text_size];
    char* result = nullptr;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        if (!to_text(entry->ifa_addr, text)) {
            break;
        }
        if (strncmp(text, "127.", 4) == 0) {
            continue;
        }
        // The first non-loopback entry decides, even when it has no usable
        // broadcast address: both wrappers must name the same interface.
        if (broadcast != 0) {
            if (entry->ifa_broadaddr == nullptr || !to_text(entry->ifa_broadaddr, text)) {
                break;
            }
        }
        result = copy_text(text);
        break;
    }
    freeifaddrs(list);
    return result;
}

char* local_host_address() { return find_local_address(0); }

char* local_broadcast_address() { return find_local_address(1); }

}  // namespace core
