// Data-in throughput over a link shaped like a router's WiFi (about 10 MB/s,
// the tbf qdisc on the box's end of the veth; this kernel has no netem):
//   link-bound: the server (camera unpaced, far faster than the link)
//     against a plain TCP sender in the box namespace over the same link;
//   balanced: the camera paced to the link's rate, where reading a piece and
//     then writing it in series would lose most: the server against the
//     slower of the two alone (the TCP sender over the link, the camera read
//     alone by usb_direct with transfers in flight).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "bench_box.h"
#include "bench_support.h"

namespace {

constexpr uint64_t link_rate = 10000000;  // bytes per second: 80 Mbit/s
constexpr size_t object_size = 16u << 20;  // 1.7 s at the link's rate
constexpr int runs = 3;
constexpr uint16_t sender_port = 15750;
constexpr size_t sender_write = 256 * 1024;

double through_server(const bench::Box& box) {
    bench::Session session;
    if (!bench::open_session_retrying(&session)) return -1;
    uint32_t handle = bench::find_object_of_size(session.client.command.fd, &session.next_tid,
                                                 object_size, bench::transfer_timeout_ms);
    if (handle == 0) {
        bench::note("no object of %zu bytes (server %d)", object_size, static_cast<int>(box.server));
        return -1;
    }
    bench::Download d = bench::get_object(session.client.command.fd, &session.next_tid, handle,
                                          bench::transfer_timeout_ms);
    return d.whole(object_size) ? d.seconds : -1;
}

// A plain TCP sender in the box namespace writes the object's bytes (and the
// same 32-byte header and 14-byte response) to a receiver here, in the client
// namespace: seconds from connect to the last byte, or -1.
double plain_sender(const bench::Box& box) {
    int listener = -1;
    std::thread sender([&] {
        bench::EnterNetns in_box(box.network.box.name);
        if (!in_box.ok) return;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(sender_port);
        inet_pton(AF_INET, bench::box_address, &address.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd, 1) != 0) {
            close(fd);
            return;
        }
        listener = fd;
        ptpip_client::set_receive_timeout(fd, 10000);
        int conn = accept(fd, nullptr, nullptr);
        if (conn >= 0) {
            setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::vector<uint8_t> piece(sender_write, 0x5A);
            size_t total = 32 + object_size + 14;
            for (size_t sent = 0; sent < total;) {
                size_t n = std::min(piece.size(), total - sent);
                ssize_t w = write(conn, piece.data(), n);
                if (w <= 0) break;
                sent += static_cast<size_t>(w);
            }
            close(conn);
        }
    });
    // The listener comes up within a moment; the connect is retried meanwhile.
    int fd = -1;
    int64_t start = 0;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        usleep(20000);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(sender_port);
        inet_pton(AF_INET, bench::box_address, &address.sin_addr);
        start = bench::now_ns();
        if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            fd = s;
        } else {
            close(s);
        }
    }
    size_t got = 0;
    if (fd >= 0) {
        ptpip_client::set_receive_timeout(fd, 30000);
        std::vector<uint8_t> buffer(1 << 20);
        for (;;) {
            ssize_t r = read(fd, buffer.data(), buffer.size());
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        close(fd);
    }
    double seconds = bench::seconds_since(start);
    sender.join();
    if (listener >= 0) close(listener);
    return got == 32 + object_size + 14 ? seconds : -1;
}

double camera_alone(const bench::Box& box) {
    std::string output;
    if (bench::run_direct(box,
                          {"get-object-async", "1", "262144", "3", std::to_string(object_size)},
                          bench::direct_timeout_ms, &output) != 0) {
        return -1;
    }
    return bench::figure_in(output, "seconds");
}

std::vector<std::string> camera_options(bool paced) {
    std::vector<std::string> options = {"--object", std::to_string(object_size)};
    if (paced) {
        options.push_back("--pace");
        options.push_back(std::to_string(link_rate));
    }
    return options;
}

double mib_per_s(double seconds) {
    return static_cast<double>(object_size) / (1024.0 * 1024.0) / seconds;
}

// Best times on a box whose link is shaped to link_rate: through the server,
// the plain sender, and (paced) the camera alone. Empty when a step failed.
std::vector<double> shaped_runs(const char* tag, bool paced) {
    bench::Box box;
    if (!bench::start_box_with(tag, camera_options(paced), &box))
        return {};
    if (!bench::shape_box_link(box, link_rate)) {
        bench::note("tc failed: no tbf qdisc on the box's link");
        return {};
    }
    bench::EnterNetns client(box.network.client.name);
    if (!client.ok)
        return {};
    std::vector<bench::Side> sides = {
        {"through the server", [&](int) { return through_server(box); }},
        {"plain sender", [&](int) { return plain_sender(box); }},
    };
    if (paced)
        sides.push_back({"camera alone", [&](int) { return camera_alone(box); }});
    std::vector<double> best;
    if (!bench::best_interleaved(runs, sides, &best))
        return {};
    return best;
}

}  // namespace

int main() {
    std::vector<double> link_bound = shaped_runs("lnk", false);
    if (link_bound.empty())
        return 1;
    {
        const double server_best = link_bound[0];
        const double sender_best = link_bound[1];
        double ratio = sender_best / server_best;
        bench::print_row({"8 Data-in, link-bound (16 MiB GetObject, link shaped to 10 MB/s)",
                          bench::text("through server %.2f MiB/s", mib_per_s(server_best)),
                          bench::text("plain TCP sender %.2f MiB/s", mib_per_s(sender_best)),
                          ratio, ">= 0.95", ratio >= 0.95 ? 1 : 0});
    }
    std::vector<double> balanced = shaped_runs("bal", true);
    if (balanced.empty())
        return 1;
    {
        const double server_best = balanced[0];
        const double sender_best = balanced[1];
        const double camera_best = balanced[2];
        double slower = std::max(sender_best, camera_best);
        double ratio = slower / server_best;
        bench::print_row(
            {"9 Data-in, balanced (camera paced to the shaped link's 10 MB/s)",
             bench::text("through server %.2f MiB/s", mib_per_s(server_best)),
             bench::text("slower alone: %s %.2f MiB/s (link %.2f, camera %.2f)",
                         sender_best > camera_best ? "link" : "camera", mib_per_s(slower),
                         mib_per_s(sender_best), mib_per_s(camera_best)),
             ratio, ">= 0.85", ratio >= 0.85 ? 1 : 0});
    }
    return 0;
}
