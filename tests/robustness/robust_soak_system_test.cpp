// Soak runs against the shipped server under vcam-serve: many client sessions
// in a row, many operations in one session, many discovery searches with the
// camera probe behind each. The server's descriptors must stay flat and its
// resident memory within a bound; the rates are reported (speed is not
// asserted). Counts come from the environment (make soak sets the long
// ones); the defaults keep make test short:
//   VX_SOAK_SESSIONS (200), VX_SOAK_OPERATIONS (2000), VX_SOAK_SEARCHES (200)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "robust_box.h"
#include "robust_proc.h"
#include "vcam/vcam.h"

namespace {

using namespace robust;
namespace pc = ptpip_client;
using systest::box_address;
using systest::box_broadcast;

constexpr int checkpoints = 10;
constexpr int reply_timeout_ms = 20000;
// Resident memory a soak may add over its first checkpoint: allocator
// caches settling. A leak of even a few bytes per session or operation
// would pass it within the first long run.
constexpr long soak_rss_allowance_kib = 512;

long count_from_environment(const char* name, long fallback) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    long value = strtol(text, nullptr, 10);
    return value > 0 ? value : fallback;
}

struct Checkpoint {
    long done;
    int fds;
    long rss_kib;
    double rate;  // per second since the previous checkpoint
};

class Soak : public RobustBox {
protected:
    // Whether done (of total) is a checkpoint: ten spread evenly, and the last.
    static bool at_checkpoint(long done, long total) {
        return done * checkpoints % total < checkpoints || done == total;
    }

    // Records a checkpoint (the first at done 0) and checks it against the
    // first one; the rate is since the previous checkpoint.
    void checkpoint(const char* what, long done, int fds) {
        if (done == 0) {
            since_ms_ = pc::now_ms();
            since_done_ = 0;
        }
        int64_t elapsed = pc::now_ms() - since_ms_;
        double rate = elapsed > 0 ? 1000.0 * static_cast<double>(done - since_done_) / elapsed : 0;
        Checkpoint c{done, fds, rss_kib(server_pid()), rate};
        points_.push_back(c);
        printf("[ figures  ] %s %ld: fds %d, rss %ld KiB, %.0f/s\n", what, done, c.fds, c.rss_kib,
               c.rate);
        fflush(stdout);
        EXPECT_EQ(c.fds, points_.front().fds) << what << " " << done;
        if (resident_size_is_meaningful) {
            EXPECT_LE(c.rss_kib, points_.front().rss_kib + soak_rss_allowance_kib) << what << " " << done;
        }
        since_ms_ = pc::now_ms();
        since_done_ = done;
    }

    void summary(const char* what) {
        if (points_.empty()) return;
        long low = points_.front().rss_kib, high = low;
        double slowest = points_.size() > 1 ? points_[1].rate : 0, fastest = slowest;
        for (size_t i = 1; i < points_.size(); ++i) {
            low = std::min(low, points_[i].rss_kib);
            high = std::max(high, points_[i].rss_kib);
            slowest = std::min(slowest, points_[i].rate);
            fastest = std::max(fastest, points_[i].rate);
        }
        printf("[ figures  ] %s: %ld done; fds %d throughout; rss %ld..%ld KiB (bound %ld + %ld); "
               "rate %.0f..%.0f/s per tenth\n",
               what, points_.back().done, points_.front().fds, low, high, points_.front().rss_kib,
               soak_rss_allowance_kib, slowest, fastest);
    }

    int64_t since_ms_ = 0;
    long since_done_ = 0;
    std::vector<Checkpoint> points_;
};

// One short session: handshake, OpenSession, GetDeviceInfo, CloseSession.
// A connect that lands on a listener being rebuilt is dropped by the
// server; it is tried again (bounded) and counted.
::testing::AssertionResult short_session(const std::vector<uint8_t>& device_info, int* retries) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        pc::Client client;
        pc::Handshake h = systest::connect_admitted(&client);
        if (h != pc::Handshake::ok) {
            ++*retries;
            systest::pause_ms(10);
            continue;
        }
        pc::Reply reply;
        if (pc::transact(client.command.fd, pc::operation(ptp::op_open_session, 1, {1}),
                         reply_timeout_ms, &reply) != pc::Io::ok ||
            reply.code != ptp::rc_ok) {
            return ::testing::AssertionFailure() << "OpenSession";
        }
        if (pc::transact(client.command.fd, pc::operation(ptp::op_get_device_info, 2),
                         reply_timeout_ms, &reply) != pc::Io::ok ||
            reply.code != ptp::rc_ok || reply.data != device_info) {
            return ::testing::AssertionFailure() << "GetDeviceInfo";
        }
        if (pc::transact(client.command.fd, pc::operation(ptp::op_close_session, 3),
                         reply_timeout_ms, &reply) != pc::Io::ok ||
            reply.code != ptp::rc_ok) {
            return ::testing::AssertionFailure() << "CloseSession";
        }
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no handshake in 5 attempts";
}

TEST_F(Soak, ClientSessionsInARow) {
    const long sessions = count_from_environment("VX_SOAK_SESSIONS", 200);
    ASSERT_NO_FATAL_FAILURE(start_camera_server());
    ASSERT_NO_FATAL_FAILURE(take_baseline());
    const std::vector<uint8_t> device_info = vcam::ptp_device_info_dataset();
    int retries = 0;
    checkpoint("sessions", 0, settle_fds(baseline_fds_, 10000));
    for (long i = 1; i <= sessions; ++i) {
        ASSERT_TRUE(short_session(device_info, &retries)) << "session " << i;
        if (at_checkpoint(i, sessions)) {
            // Idle between clients: the count the baseline was taken at.
            checkpoint("sessions", i, settle_fds(baseline_fds_, 10000));
        }
    }
    summary("sessions in a row");
    printf("[ figures  ] sessions in a row: %d connects dropped by a listener being rebuilt, "
           "tried again\n", retries);
    EXPECT_TRUE(server_alive());
}

TEST_F(Soak, OperationsInOneSession) {
    const long operations = count_from_environment("VX_SOAK_OPERATIONS", 2000);
    ASSERT_NO_FATAL_FAILURE(start_camera_server());
    ASSERT_NO_FATAL_FAILURE(take_baseline());

    pc::Client client;
    ASSERT_TRUE(connect_admitted(&client));
    pc::Reply reply;
    ASSERT_EQ(pc::transact(client.command.fd, pc::operation(ptp::op_open_session, 1, {1}),
                           reply_timeout_ms, &reply),
              pc::Io::ok);
    ASSERT_EQ(reply.code, ptp::rc_ok);

    const std::vector<uint8_t> device_info = vcam::ptp_device_info_dataset();
    const std::vector<uint8_t> storage_info = vcam::ptp_storage_info_dataset();
    const std::vector<uint8_t> small = vcam::ptp_object_content(vcam::ptp_small_object, vcam::ptp_small_object_size);
    const std::vector<uint8_t> aligned = vcam::ptp_object_content(vcam::ptp_aligned_object, vcam::ptp_aligned_object_size);
    const std::vector<uint8_t> first = vcam::ptp_object_content(vcam::ptp_first_object, vcam::ptp_first_object_size);
    std::vector<uint8_t> upload(4096);
    for (size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> info = vcam::ptp_make_object_info("SOAK.JPG", static_cast<uint32_t>(upload.size()));

    // A cycle of ten operations: small and large data-in, a data block of
    // whole packets (zero-length packet after it), an upload, plain ones.
    struct Planned {
        pc::Operation operation;
        const std::vector<uint8_t>* data;  // expected data-in, or null for none
    };
    auto plan = [&](long k, uint32_t tid) -> Planned {
        switch (k % 10) {
            case 0:
                return {pc::operation(ptp::op_get_device_info, tid), &device_info};
            case 1:
                return {pc::operation(ptp::op_get_object, tid, {vcam::ptp_small_object}), &small};
            case 2:
                return {pc::operation(ptp::op_get_storage_info, tid, {vcam::ptp_storage_id}),
                        &storage_info};
            case 3:
                return {pc::operation(ptp::op_get_object, tid, {vcam::ptp_first_object}), &first};
            case 4: {
                pc::Operation o =
                    pc::operation(ptp::op_send_object_info, tid, {vcam::ptp_storage_id, 0});
                o.data_out = true;
                o.data = info;
                return {o, nullptr};
            }
            case 5: {
                pc::Operation o = pc::operation(ptp::op_send_object, tid);
                o.data_out = true;
                o.data = upload;
                return {o, nullptr};
            }
            case 6:
                return {pc::operation(ptp::op_get_object, tid, {vcam::ptp_aligned_object}),
                        &aligned};
            case 7:
                return {pc::operation(ptp::op_get_storage_ids, tid), nullptr};
            case 8:
                return {
                    pc::operation(ptp::op_get_device_prop_value, tid, {ptp::prop_battery_level}),
                    nullptr};
            default:
                return {pc::operation(ptp::op_get_num_objects, tid, {vcam::ptp_storage_id}),
                        nullptr};
        }
    };

    // The responder's pass that was under way when the session began ends
    // within its 3 s receive time-out; from then on it opens no socket while
    // a client is served. The count is taken after that.
    systest::pause_ms(4500);
    checkpoint("operations", 0, open_fds(server_pid()));
    for (long k = 0; k < operations; ++k) {
        uint32_t tid = static_cast<uint32_t>(k + 2);
        Planned p = plan(k, tid);
        ASSERT_EQ(pc::transact(client.command.fd, p.operation, reply_timeout_ms, &reply), pc::Io::ok)
            << "operation " << k;
        ASSERT_EQ(reply.code, ptp::rc_ok) << "operation " << k;
        ASSERT_EQ(reply.transaction_id, tid) << "operation " << k;
        if (p.data != nullptr) {
            ASSERT_EQ(reply.data, *p.data) << "operation " << k;
        }
        long done = k + 1;
        if (at_checkpoint(done, operations)) {
            // In the session: the count with the client's two connections and
            // the camera open, the same at every checkpoint.
            checkpoint("operations", done, open_fds(server_pid()));
        }
    }
    summary("operations in one session");
    ASSERT_EQ(pc::transact(client.command.fd, pc::operation(ptp::op_close_session, 0xFFFFFFF0u),
                           reply_timeout_ms, &reply),
              pc::Io::ok);
    client.command.reset();
    client.event.reset();
    EXPECT_TRUE(back_to_normal(20000));
}

TEST_F(Soak, DiscoverySearchesWithTheCameraProbe) {
    const long searches = count_from_environment("VX_SOAK_SEARCHES", 200);
    ASSERT_NO_FATAL_FAILURE(start_camera_server());
    ASSERT_NO_FATAL_FAILURE(take_baseline());
    pc::Fd socket = pc::udp_socket("0.0.0.0", pc::discovery_port);
    ASSERT_TRUE(socket.valid());
    const std::vector<uint8_t> search = pc::bytes_of(pc::search_text());
    long resent = 0;
    checkpoint("searches", 0, settle_fds(baseline_fds_, 10000));
    for (long i = 1; i <= searches; ++i) {
        // A search that arrives between two passes of the responder is not
        // read: sent again after a short wait, a bounded number of times.
        bool answered = false;
        pc::Datagram hello;
        for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
            ASSERT_TRUE(pc::send_datagram(socket.fd, box_broadcast, pc::discovery_port, search));
            answered = pc::wait_hello(socket.fd, 100, &hello);
            if (!answered) ++resent;
        }
        ASSERT_TRUE(answered) << "search " << i;
        pc::Hello parsed;
        ASSERT_TRUE(pc::parse_hello(hello.bytes, &parsed)) << "search " << i;
        ASSERT_EQ(parsed.host, box_address);
        ASSERT_EQ(parsed.device, "00000000-0000-0000-0001-111111113040");
        // The responder closes its socket after a hello and opens the next
        // one at once: a moment for that, so most searches find it open.
        systest::pause_ms(2);
        if (at_checkpoint(i, searches)) {
            checkpoint("searches", i, settle_fds(baseline_fds_, 10000));
        }
    }
    summary("discovery searches");
    printf("[ figures  ] discovery searches: %ld sent again (they reached the responder between "
           "two passes)\n", resent);
    EXPECT_TRUE(back_to_normal(20000));
}

}  // namespace
