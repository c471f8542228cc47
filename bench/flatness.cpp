// Resident memory and open descriptors of the shipped server (under
// vcam-serve) before and after 100,000 small operations, in ten client
// sessions of 10,000, and 10,000 discovery probes (a search the server
// answers with a hello). "Before" is taken after a warm-up session and a few
// probes, so that what first use builds for good (thread stacks, allocator
// arenas, libusb's device records) is on both sides.
#include <unistd.h>

#include <algorithm>

#include "bench_box.h"
#include "bench_support.h"

namespace {

constexpr int sessions = 10;
constexpr int operations_per_session = 10000;
constexpr int probes = 10000;
constexpr int warm_up_operations = 1000;
constexpr int warm_up_probes = 100;
// The responder reads one datagram per socket and then makes a new one; a
// search that arrives in between is lost. So searches go out every
// millisecond until a hello comes: each hello is one probe served.
constexpr int probe_wait_ms = 1;
constexpr int probe_phase_limit_ms = 300000;
// Flat: the allocator may keep a few more pages, no more. Descriptors: none.
constexpr long flat_rss_kib = 64;

struct Footprint {
    long rss_kib = -1;
    int fds = -1;
};

// Largest of a few samples: the responder closes and reopens its socket
// between passes, so a single look may fall into that gap.
Footprint footprint(pid_t server) {
    usleep(500000);  // the last session is wound up
    Footprint f;
    for (int i = 0; i < 10; ++i) {
        f.rss_kib = std::max(f.rss_kib, bench::status_field(server, "VmRSS"));
        f.fds = std::max(f.fds, bench::open_fds(server));
        usleep(20000);
    }
    return f;
}

bool session_of(int operations) {
    bench::Session session;
    if (!bench::open_session_retrying(&session)) return false;
    ptpip_client::Operation op;
    op.code = bench::small_operation;
    op.params = {bench::absent_handle};
    for (int i = 0; i < operations; ++i) {
        op.transaction_id = session.next_tid++;
        ptpip_client::Reply reply;
        if (ptpip_client::transact(session.client.command.fd, op, bench::operation_timeout_ms,
                                   &reply) != ptpip_client::Io::ok) {
            bench::note("operation %d of a session failed", i);
            return false;
        }
    }
    return true;
}

// Searches until count hellos have come back; false at the time limit.
bool probe(int count) {
    ptpip_client::Fd fd = ptpip_client::udp_socket("0.0.0.0", ptpip_client::discovery_port);
    std::vector<uint8_t> search = ptpip_client::bytes_of(ptpip_client::search_text());
    int64_t deadline = bench::now_ns() + int64_t{probe_phase_limit_ms} * 1000000;
    int answered = 0;
    int sent = 0;
    while (fd.valid() && answered < count && bench::now_ns() < deadline) {
        ptpip_client::send_datagram(fd.fd, bench::box_broadcast, ptpip_client::discovery_port,
                                    search);
        ++sent;
        ptpip_client::Datagram hello;
        if (ptpip_client::wait_hello(fd.fd, probe_wait_ms, &hello)) ++answered;
    }
    bench::note("%d hellos for %d searches", answered, sent);
    return answered >= count;
}

}  // namespace

int main() {
    bench::Box box;
    if (!bench::start_box("flat", &box)) return 1;
    bench::EnterNetns client(box.network.client.name);
    if (!client.ok || !session_of(warm_up_operations) || !probe(warm_up_probes)) return 1;
    Footprint before = footprint(box.server);

    int64_t start = bench::now_ns();
    for (int i = 0; i < sessions; ++i) {
        if (!session_of(operations_per_session)) return 1;
    }
    bench::note("%d operations in %.1f s", sessions * operations_per_session,
                bench::seconds_since(start));
    start = bench::now_ns();
    if (!probe(probes)) return 1;
    bench::note("%d probes in %.1f s", probes, bench::seconds_since(start));
    Footprint after = footprint(box.server);

    const char* what = "5 Flatness: 100,000 operations + 10,000 probes";
    bench::print_row({bench::text("%s, resident memory", what),
                      bench::text("after %ld KiB", after.rss_kib),
                      bench::text("before %ld KiB", before.rss_kib),
                      static_cast<double>(after.rss_kib) / static_cast<double>(before.rss_kib),
                      bench::text("flat (grows <= %ld KiB)", flat_rss_kib),
                      after.rss_kib - before.rss_kib <= flat_rss_kib ? 1 : 0});
    bench::print_row({bench::text("%s, open descriptors", what), bench::text("after %d", after.fds),
                      bench::text("before %d", before.fds),
                      static_cast<double>(after.fds) / static_cast<double>(before.fds),
                      "flat (equal)", after.fds <= before.fds ? 1 : 0});
    return 0;
}
