// The discovery mode: the search on every IPv4 broadcast address, and each
// box that answers listed once.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check/check.h"
#include "check/report.h"
#include "ptpip_client/ptpip_client.h"

namespace check {

namespace {

using ptpip_client::Fd;
using ptpip_client::now_ms;

// A search is sent again this often while listening: the box answers one
// datagram per 3-second pass and misses those that arrive between passes.
constexpr int search_interval_ms = 1000;
// Datagrams taken per listening slice; more are left for the next slice.
constexpr size_t datagrams_per_slice = 64;
// Longest HOST or DEVICE text shown from a hello (a box's are at most 36).
constexpr size_t hello_field_max = 64;

// One place to send the search to; the interface name is only for display.
struct Broadcast {
    std::string interface;
    std::string address;
};

// getifaddrs gives one entry per address, so an interface can appear several times. An empty
// result means either that the call failed or that nothing suitable is up; discover treats both
// alike.
std::vector<Broadcast> broadcast_addresses() {
    std::vector<Broadcast> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // An entry may come without an address.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET)
            continue;
        if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        // Must come before ifa_broadaddr is read: on a point-to-point link the same field holds
        // the peer's address.
        if ((a->ifa_flags & IFF_BROADCAST) == 0 || a->ifa_broadaddr == nullptr)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const sockaddr_in* b = reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr);
        if (inet_ntop(AF_INET, &b->sin_addr, text, sizeof text) == nullptr)
            continue;
        bool seen = false;
        for (const Broadcast& known : out) seen = seen || known.address == text;
        if (!seen)
            out.push_back(Broadcast{a->ifa_name, text});
    }
    // The names and addresses have been copied into strings by now, so nothing in out points into
    // the list.
    freeifaddrs(list);
    return out;
}

// A box as shown to the user: host and device come from its hello, from is the address the
// datagram came from.
struct Found {
    std::string host;
    std::string device;
    std::string from;
};

}  // namespace

// Alternates between sending the search to every target and listening for a slice, until the time
// is up. Boxes are printed as they are found; the exit code depends only on whether there was at
// least one.
int discover(int timeout_ms) {
    std::vector<Broadcast> targets = broadcast_addresses();
    if (targets.empty()) {
        return fail(exit_local_error,
                    "no IPv4 interface with a broadcast address is up: "
                    "nowhere to search");
    }
    // The one socket both sends the searches and receives the hellos, so it is bound to the
    // discovery port itself.
    Fd socket = ptpip_client::udp_socket("0.0.0.0", ptpip_client::discovery_port);
    if (!socket.valid()) {
        return fail(exit_local_error, "cannot listen on UDP port %d: %s",
                    ptpip_client::discovery_port, strerror(errno));
    }
    printf("Searching on");
    for (const Broadcast& b : targets) printf(" %s (%s)", b.interface.c_str(), b.address.c_str());
    printf(", UDP port %d, for %.1f s ...\n", ptpip_client::discovery_port, seconds(timeout_ms));
    fflush(stdout);

    std::vector<uint8_t> search = ptpip_client::bytes_of(ptpip_client::search_text());
    std::vector<Found> found;
    int64_t deadline = now_ms() + timeout_ms;
    // Limits the number of searches, while the deadline limits the time. 2500 ms gives 3 rounds,
    // with slices of about 1000, 1000 and 500 ms; 3000 ms gives 4, the last usually ended by the
    // deadline check.
    const int rounds = timeout_ms / search_interval_ms + 1;
    for (int round = 0; round < rounds; ++round) {
        int64_t left = deadline - now_ms();
        if (left <= 0)
            break;
        for (const Broadcast& b : targets) {
            ptpip_client::send_datagram(socket.fd, b.address.c_str(), ptpip_client::discovery_port,
                                        search);
        }
        int slice = static_cast<int>(left < search_interval_ms ? left : search_interval_ms);
        for (const ptpip_client::Datagram& d :
             ptpip_client::collect_datagrams(socket.fd, slice, datagrams_per_slice)) {
            ptpip_client::Hello hello;
            // Other datagrams can reach this port too; what does not parse as a hello is skipped
            // silently.
            if (!ptpip_client::parse_hello(d.bytes, &hello))
                continue;
            // Cleaned and shortened before the comparison below, so two entries count as equal
            // when they would look equal on screen.
            Found f{printable(hello.host, hello_field_max),
                    printable(hello.device, hello_field_max), d.from};
            // A box may answer several rounds. The sender's address is left out of the comparison,
            // so a box answering from two addresses is listed once, with the first.
            bool seen = false;
            for (const Found& known : found) {
                seen = seen || (known.host == f.host && known.device == f.device);
            }
            if (seen)
                continue;
            if (found.empty())
                printf("%-16s %s\n", "HOST", "DEVICE");
            printf("%-16s %s", f.host.c_str(), f.device.c_str());
            if (f.from != f.host)
                printf("  (sent from %s)", f.from.c_str());
            printf("\n");
            fflush(stdout);
            found.push_back(f);
        }
    }
    if (found.empty()) {
        return fail(exit_no_box,
                    "no box answered: no box on this network, no camera attached "
                    "to it, or a client is being served");
    }
    // found is not empty here, so front() is valid; the first box to answer serves as the example.
    printf("%zu box%s answered. Check one with: %s %s\n", found.size(),
           found.size() == 1 ? "" : "es", program, found.front().host.c_str());
    return exit_ok;
}

}  // namespace check
