// A client lost in the middle of a 2 GiB download: from the moment it closes
// both its connections (1 GiB in) to the next client's OpenSession answered,
// through the shipped server under vcam-serve. Once with a camera that
// honours the class Cancel Request (--cancel honoured: the server cancels
// the transaction), once with one that refuses it (--cancel refused: the
// server reads the rest of the object at camera speed and drops it).
#include <unistd.h>

#include "bench_box.h"
#include "bench_support.h"

namespace {

constexpr uint64_t object_size = 2ull << 30;
constexpr uint64_t lost_at = 1ull << 30;
// The next client's tries: each handshake waits this long for the server
// (a connection queued while the lost session winds up may be dropped, and
// is tried again), all of them together at most next_client_limit_ms.
constexpr int attempt_timeout_ms = 60000;
constexpr int next_client_limit_ms = 300000;
constexpr int retry_pause_us = 10000;
constexpr int reply_timeout_ms = 60000;

struct StopAt {
    uint64_t bytes = 0;
};

bool count_until_lost(void* context, const uint8_t*, size_t n) {
    StopAt* at = static_cast<StopAt*>(context);
    at->bytes += n;
    return at->bytes < lost_at;
}

// Seconds from the lost client's close to the next OpenSession answered;
// -1 on failure.
double lost_then_next(const std::string& tag, const char* cancel) {
    bench::Box box;
    if (!bench::start_box_with(tag, {"--generated-object", std::to_string(object_size), "--cancel",
                                     cancel},
                               &box)) {
        return -1;
    }
    bench::EnterNetns client(box.network.client.name);
    if (!client.ok) return -1;
    {
        bench::Session lost;
        if (!bench::open_session_retrying(&lost)) return -1;
        const int fd = lost.client.command.fd;
        uint32_t handle = bench::find_object_of_size(fd, &lost.next_tid,
                                                     static_cast<size_t>(object_size), 60000);
        if (handle == 0) {
            bench::note("no object of %llu bytes", static_cast<unsigned long long>(object_size));
            return -1;
        }
        ptpip_client::Operation get = ptpip_client::operation(bench::op_get_object,
                                                              lost.next_tid++, {handle});
        StopAt at;
        ptpip_client::DataSink sink{count_until_lost, &at};
        ptpip_client::Reply reply;
        ptpip_client::transact(fd, get, reply_timeout_ms, &reply, &sink);
        if (at.bytes < lost_at) {
            bench::note("%s: the download stopped at %llu bytes", tag.c_str(),
                        static_cast<unsigned long long>(at.bytes));
            return -1;
        }
    }  // both connections close here, the rest of the object unread
    const int64_t lost_ns = bench::now_ns();
    while (bench::now_ns() - lost_ns < int64_t{next_client_limit_ms} * 1000000) {
        ptpip_client::Client next;
        if (ptpip_client::connect_client(bench::box_address, ptpip_client::ptpip_port,
                                         ptpip_client::admitted_identity(), attempt_timeout_ms,
                                         &next) == ptpip_client::Handshake::ok) {
            ptpip_client::Reply reply;
            if (ptpip_client::transact(next.command.fd,
                                       ptpip_client::operation(bench::op_open_session, 1, {1}),
                                       attempt_timeout_ms, &reply) == ptpip_client::Io::ok &&
                reply.code == bench::rc_ok) {
                return bench::seconds_since(lost_ns);
            }
        }
        usleep(retry_pause_us);
    }
    bench::note("%s: no client served within %d s of the lost one", tag.c_str(),
                next_client_limit_ms / 1000);
    return -1;
}

}  // namespace

int main() {
    const double honoured = lost_then_next("lch", "honoured");
    const double refused = lost_then_next("lcr", "refused");
    if (honoured < 0 || refused < 0) return 1;
    constexpr double goal_seconds = 5.0;
    bench::print_row({"13 Lost client mid-download (2 GiB GetObject, lost 1 GiB in), camera honours the cancel",
                      bench::text("lost to next OpenSession answered %.2f s", honoured),
                      bench::text("camera refusing the cancel (rest read and dropped) %.2f s", refused),
                      honoured / refused, "<= 5 s (seconds, not the rest of the object)",
                      honoured <= goal_seconds ? 1 : 0});
    return 0;
}
