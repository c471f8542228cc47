/*
 * Plays a scripted PTP/IP client session against a server running in the test's network box, and
 * measures whether the server comes through it unharmed. The session is built as a list of Step
 * values, each holding one packet and the reply it should bring. run_session walks that list over
 * two TCP connections and can break off at a chosen step and byte. The RobustBox fixture starts
 * the camera program with the server under it, learns the server's pid from the log and reads its
 * figures through that pid. So start_camera_server has to run first, and take_baseline has to see
 * a normal session before back_to_normal can compare against it.
 */
#include "robust_box.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "robust_proc.h"
#include "vcam/vcam.h"

namespace robust {

namespace pc = ptpip_client;
using systest::box_address;
using systest::expected_command_ack;
using systest::expected_event_ack;
using systest::pause_ms;

namespace {

constexpr uint32_t storage_id = 0x00010001;
// What vcam-serve seeds the content of its first --object with.
constexpr uint32_t download_seed = 100;
// Smaller than upload_size, so the object goes out in both packet kinds: 51200 bytes become one
// Data packet of 32768 and an End Data packet of 18432.
constexpr size_t upload_first_piece = 32768;
constexpr int bulk_receive_size = 16384;
// This and the two sizes around it feed container_in_requests, which has to count transfers as the
// server makes them. If the server's receive sizes change, these must follow, or fault indexes
// derived from the counts point at the wrong transfer.
constexpr size_t data_piece_size = 256 * 1024;
constexpr size_t usb_packet_size = 512;
// With retry_pause_ms this bounds the retry loops: five tries with 300 ms after each failed one,
// so at most 1.5 s of pauses on top of the tries themselves.
constexpr int connect_attempts = 5;
constexpr int retry_pause_ms = 300;
constexpr int start_bound_ms = 15000;
constexpr int poll_step_ms = 50;


// The i * 13 term repeats every 256 bytes, so on its own all 512-byte blocks would be equal.
// Adding i >> 9 shifts each block by one: byte 0 is 0, while byte 512 is 6656 + 1, which is 1
// after the cast.
std::vector<uint8_t> upload_bytes() {
    std::vector<uint8_t> bytes(upload_size);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
    return bytes;
}

// The total is a 64-bit field sent as two halves, and the high half is fixed at 0, so total has to
// stay below 4 GiB.
std::vector<uint8_t> start_data(uint32_t transaction, size_t total) {
    std::vector<uint8_t> body;
    pc::put_le32(body, transaction);
    pc::put_le32(body, static_cast<uint32_t>(total));
    pc::put_le32(body, 0);
    return pc::packet(pc::packet_start_data, body);
}

// Serves Data and End Data alike, since the two differ only in the type field: the transaction ID
// comes first, then the payload. With n of 0 the packet carries the ID alone.
std::vector<uint8_t> data_packet(uint32_t type, uint32_t transaction, const uint8_t* bytes,
                                 size_t n) {
    std::vector<uint8_t> body;
    pc::put_le32(body, transaction);
    body.insert(body.end(), bytes, bytes + n);
    return pc::packet(type, body);
}

using Connection = Step::Connection;
using Expect = Step::Expect;

// Leaves transaction at 0 and data_in false. A step that expects a reply needs these filled in by
// request or reply_with, because run_session compares both with what arrives.
Step make_step(const std::string& name, Connection connection, std::vector<uint8_t> bytes,
               Expect expect) {
    Step step;
    step.name = name;
    step.connection = connection;
    step.bytes = std::move(bytes);
    step.expect = expect;
    return step;
}

// An operation that sends data passes Expect::nothing here, as its response only comes after the
// End Data packet that add_upload appends.
Step request(const std::string& name, uint32_t data_phase, uint16_t code, uint32_t transaction,
             const std::vector<uint32_t>& params, Expect expect) {
    Step step = make_step(name, Connection::command,
                          pc::operation_request(data_phase, code, transaction, params), expect);
    step.transaction = transaction;
    return step;
}

// Works on its own copy of the step and returns it. A null data means that no data phase may come,
// and run_session reports one that does. A non-null pointer to an empty vector means the opposite:
// a data phase must come, with no bytes in it. The bytes are copied, so the pointer only has to
// live through the call.
Step reply_with(Step step, uint32_t transaction, const std::vector<uint8_t>* data) {
    step.expect = Expect::reply;
    step.transaction = transaction;
    step.data_in = data != nullptr;
    if (data != nullptr) step.data = *data;
    return step;
}

// Upload of bytes for transaction: Start Data, Data packets (all but the
// last piece) and End Data with the reply expected after it.
void add_upload(std::vector<Step>& steps, const std::string& name, uint32_t transaction,
                const std::vector<uint8_t>& bytes, size_t piece) {
    steps.push_back(make_step(name + "_start_data", Connection::command,
                              start_data(transaction, bytes.size()), Expect::nothing));
    size_t at = 0;
    // The comparison is strict so that the last piece is left for End Data. With exactly piece
    // bytes no Data packet is sent and End Data carries them all; End Data is empty only when the
    // upload itself is.
    while (bytes.size() - at > piece) {
        steps.push_back(make_step(name + "_data", Connection::command,
                                  data_packet(pc::packet_data, transaction, bytes.data() + at, piece),
                                  Expect::nothing));
        at += piece;
    }
    Step end = make_step(
        name + "_end_data", Connection::command,
        data_packet(pc::packet_end_data, transaction, bytes.data() + at, bytes.size() - at),
        Expect::nothing);
    steps.push_back(reply_with(end, transaction, nullptr));
}

// The test for 0 makes a cut at offset 0 count as sent without touching the socket.
bool send_bytes(int fd, const uint8_t* bytes, size_t n) {
    return n == 0 || pc::write_exact(fd, bytes, n);
}

// Planned cuts return through here as well as real failures, so completed stays false for both.
// Setting wrong marks a reply that arrived but was not the expected one, which
// serve_reference_session never retries.
Outcome fail_at(size_t step, const std::string& what, bool wrong = false) {
    Outcome outcome;
    outcome.wrong_reply = wrong;
    outcome.failed_step = step;
    outcome.detail = "step " + std::to_string(step) + ": " + what;
    return outcome;
}

// Reads exactly n bytes (fewer when the stream ends or times out).
size_t read_some(int fd, size_t n, int timeout_ms) {
    // A fixed buffer read in chunks keeps a large offset from needing a buffer of the same size.
    // The bytes are dropped, and got grows only by chunks that arrived whole: when 70000 of 100000
    // wanted bytes come, it returns 65536.
    std::vector<uint8_t> buffer(65536);
    size_t got = 0;
    while (got < n) {
        size_t want = std::min(buffer.size(), n - got);
        if (pc::read_exact(fd, buffer.data(), want, timeout_ms) != pc::Io::ok) break;
        got += want;
    }
    return got;
}

}  // namespace

// The handshakes must stay steps 0 and 1, since serve_reference_session takes a failure from step
// 2 on as one in an operation. Transaction IDs rise from 1 to 6, and the packets of an upload
// repeat the ID of their request.
std::vector<Step> reference_session_as(const pc::Identity& identity) {
    std::vector<Step> steps;
    steps.push_back(make_step("init_command_request", Connection::command,
                              pc::init_command_request(identity), Expect::command_ack));
    // The whole list is built before anything is sent, so this number cannot be taken from the
    // command ack and has to be a constant.
    steps.push_back(make_step("init_event_request", Connection::event,
                              pc::init_event_request(0x00001234), Expect::event_ack));
    steps.push_back(reply_with(request("open_session", pc::data_phase_none, ptp::op_open_session, 1,
                                       {1}, Expect::reply),
                               1, nullptr));
    const std::vector<uint8_t> device_info = vcam::ptp_device_info_dataset();
    steps.push_back(reply_with(request("get_device_info", pc::data_phase_none,
                                       ptp::op_get_device_info, 2, {}, Expect::reply),
                               2, &device_info));
    // The expected object is computed from the same size that start_camera_server passes with
    // --object. A change to the size or seed on one side only would show up as differing data.
    const std::vector<uint8_t> object = vcam::ptp_object_content(download_seed, download_size);
    steps.push_back(reply_with(request("get_object", pc::data_phase_none, ptp::op_get_object, 3,
                                       {download_handle}, Expect::reply),
                               3, &object));
    steps.push_back(request("send_object_info", pc::data_phase_out, ptp::op_send_object_info, 4,
                            {storage_id, 0}, Expect::nothing));
    add_upload(steps, "send_object_info", 4,
               vcam::ptp_make_object_info("UPLOAD.JPG", static_cast<uint32_t>(upload_size)),
               pc::data_out_piece);
    steps.push_back(request("send_object", pc::data_phase_out, ptp::op_send_object, 5, {},
                            Expect::nothing));
    add_upload(steps, "send_object", 5, upload_bytes(), upload_first_piece);
    steps.push_back(reply_with(request("close_session", pc::data_phase_none,
                                       ptp::op_close_session, 6, {}, Expect::reply),
                               6, nullptr));
    return steps;
}

std::vector<Step> reference_session() { return reference_session_as(pc::admitted_identity()); }

// GetObject's container is 900012 bytes: 16384 go into the first receive and 883628 are left,
// which take 4 pieces. That rest is no multiple of 512, so the sum is 1 + 4 + 0 = 5. With n of
// 16896 the rest is exactly 512 and the sum is 1 + 1 + 1 = 3.
int container_in_requests(size_t n) {
    if (n <= bulk_receive_size) {
        return n == bulk_receive_size ? 2 : 1;
    }
    const size_t rest = n - bulk_receive_size;
    return 1 + static_cast<int>((rest + data_piece_size - 1) / data_piece_size) +
           (rest % usb_packet_size == 0 ? 1 : 0);
}

// The terms follow the order of reference_session, so a step added to or removed from the session
// has to be mirrored here. If the device info container is shorter than 16384 bytes, the result is
// 13 requests in, 9 transfers out and 14 requests in for the first session.
SessionTransfers reference_transfers() {
    auto in = container_in_requests;
    // The 12 added to a payload size is the USB container header, which travels in the same bulk
    // transfers as the payload.
    const size_t device_info = vcam::ptp_device_info_dataset().size() + 12;
    // Reset, OpenSession, GetDeviceInfo, GetObject, SendObjectInfo,
    // SendObject, CloseSession: each a response block, two of them after data.
    int in_requests = 1 + 1 + (in(device_info) + 1) + (in(download_size + 12) + 1) + 1 + 1 + 1;
    // The reset and six command blocks, two of them with a data block.
    int out_transfers = 1 + 6 + 2;
    return {in_requests, out_transfers, in_requests + 1};
}

// Steps run strictly in order, and each expected reply is read before the next packet goes out.
// The first mismatch, failure or planned cut ends the run, and the result names that step. A cut
// whose step lies beyond the list never takes effect, so the session runs to its end.
Outcome run_session(const std::vector<Step>& steps, const Cut& cut, int timeout_ms, Held* held) {
    pc::Fd command;
    pc::Fd event;
    // A silent client keeps its connections: they go to the caller.
    auto hold = [&] {
        if (held != nullptr) {
            held->command = std::move(command);
            held->event = std::move(event);
        }
    };
    // Returns a reference, so that the connection made below is stored in command or event and
    // found again by later steps.
    auto connection = [&](const Step& step) -> pc::Fd& {
        return step.connection == Connection::command ? command : event;
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        pc::Fd& fd = connection(step);
        bool breaks_here = cut.kind != Cut::Kind::none && cut.step == i;
        bool breaks_while_sending =
            breaks_here && (cut.kind == Cut::Kind::hang_up || cut.kind == Cut::Kind::silent);
        // A break at the very start of the event step: that connection is
        // never made.
        if (breaks_while_sending && cut.offset == 0 && !fd.valid() && i > 0) {
            if (cut.kind == Cut::Kind::silent) hold();
            return fail_at(i, "client broke off before connecting");
        }
        // Connections open when a step first needs them, which puts the event connection after the
        // command ack has been read and checked.
        if (!fd.valid()) {
            int error = 0;
            fd = pc::connect_tcp(box_address, pc::ptpip_port, timeout_ms, &error);
            if (!fd.valid()) return fail_at(i, std::string("connect: ") + strerror(error));
        }
        if (breaks_while_sending) {
            // An offset past the end of the packet is clamped, so the whole packet is sent and the
            // client still stops there. The result of the send is not needed, because the run ends
            // here either way and reports a failure.
            size_t n = std::min(cut.offset, step.bytes.size());
            send_bytes(fd.fd, step.bytes.data(), n);
            if (cut.kind == Cut::Kind::silent) hold();
            return fail_at(i, "client broke off after " + std::to_string(n) + " bytes");
        }
        if (!send_bytes(fd.fd, step.bytes.data(), step.bytes.size())) {
            return fail_at(i, "send failed");
        }
        // Only the two reading cuts get this far, as the sending ones have returned above. An
        // offset of 0 reads nothing and leaves the whole reply in the socket. On a step that
        // brings no reply, a larger offset waits until the read gives up.
        if (breaks_here) {
            size_t got = read_some(fd.fd, cut.offset, timeout_ms);
            if (cut.kind == Cut::Kind::stall_reading) hold();
            return fail_at(i, "client stopped reading after " + std::to_string(got) + " bytes");
        }
        switch (step.expect) {
            case Expect::nothing:
                break;
            case Expect::command_ack: {
                pc::CommandAck ack;
                pc::Io io = pc::read_init_command_ack(fd.fd, timeout_ms, &ack);
                if (io != pc::Io::ok) return fail_at(i, std::string("command ack: ") + pc::io_name(io));
                if (ack.raw != expected_command_ack) return fail_at(i, "command ack differs", true);
                break;
            }
            case Expect::event_ack: {
                std::vector<uint8_t> raw;
                pc::Io io = pc::read_init_event_ack(fd.fd, timeout_ms, &raw);
                if (io != pc::Io::ok) return fail_at(i, std::string("event ack: ") + pc::io_name(io));
                if (raw != expected_event_ack) return fail_at(i, "event ack differs", true);
                break;
            }
            case Expect::reply: {
                pc::Reply reply;
                pc::Io io = pc::read_reply(fd.fd, timeout_ms, &reply);
                // A reply that cannot be parsed counts as a wrong one, while other read failures
                // do not, which leaves them open to a retry during the handshake.
                if (io == pc::Io::error) return fail_at(i, "malformed reply", true);
                if (io != pc::Io::ok) return fail_at(i, std::string("reply: ") + pc::io_name(io));
                // The checks add to one message instead of stopping at the first difference, so a
                // reply with a bad code and bad data reports both. An empty message means that the
                // reply matched.
                std::ostringstream what;
                if (reply.code != ptp::rc_ok) what << "code 0x" << std::hex << reply.code << " ";
                if (reply.transaction_id != step.transaction) what << "transaction " << reply.transaction_id << " ";
                if (reply.has_data != step.data_in) what << (reply.has_data ? "data phase " : "no data phase ");
                if (step.data_in && reply.data != step.data) what << "data of " << reply.data.size() << " bytes differs ";
                if (!what.str().empty()) return fail_at(i, step.name + ": " + what.str(), true);
                break;
            }
        }
    }
    Outcome outcome;
    outcome.completed = true;
    outcome.failed_step = steps.size();
    return outcome;
}

// ---- RobustBox ------------------------------------------------------------------

void RobustBox::TearDown() {
    // The camera's log is printed before the base class tears down, while camera_ can still be
    // used, and only for a failed test. A test that never started the camera has no log to show.
    if (HasFailure() && camera_ != nullptr) {
        fprintf(stderr, "vcam-serve log:\n%s\n", systest::read_file(camera_->log).c_str());
    }
    BoxTest::TearDown();
}

// A failed ASSERT leaves only this method, not the test that called it. A caller that goes on
// after such a failure may find camera_ set but no usable server.
void RobustBox::start_camera_server(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {systest::camera_program(), "--object",
                                     std::to_string(download_size)};
    // Options have to come before the "--": what follows it is the server's own command line.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    for (const std::string& arg : systest::server_argv()) argv.push_back(arg);
    camera_ = &start(argv, "vcam-serve.log");
    // vcam-serve names the server's pid once it has started it.
    const std::string marker = "runs as pid ";
    for (int waited = 0; waited < start_bound_ms && server_pid_ <= 0; waited += poll_step_ms) {
        std::string log = systest::read_file(camera_->log);
        size_t at = log.find(marker);
        // When the log ends right after the marker, atoi gives 0 and the loop polls again.
        if (at != std::string::npos) server_pid_ = atoi(log.c_str() + at + marker.size());
        if (server_pid_ <= 0) pause_ms(poll_step_ms);
    }
    ASSERT_GT(server_pid_, 0) << systest::read_file(camera_->log);
    // Listening: seen in the box's socket table (a probe connection would be
    // taken for a client).
    std::string listening;
    for (int waited = 0; waited < systest::server_start_bound_ms() && listening.empty();
         waited += poll_step_ms) {
        listening = systest::box_tcp_listeners(net_.box);
        if (listening.empty()) pause_ms(poll_step_ms);
    }
    // The pid from the log is needed to look up the one in the box, so server_pid_ is replaced
    // only here. The methods that read /proc rely on the replaced value.
    ASSERT_FALSE(listening.empty()) << "the server does not listen";
    // Where the box's kernel runs it (rig.h: a guest's process on the VM rig).
    server_pid_ = static_cast<pid_t>(systest::box_server_pid(net_.box, server_pid_));
    ASSERT_GT(server_pid_, 0);
}

// In /proc/PID/stat the state letter stands two characters after the name's closing parenthesis.
// The name may contain parentheses itself, so the last one is searched for: in "7 (a) b) S 1" that
// finds S. A zombie still has this file but counts as dead, as does a process whose file yields no
// parenthesis.
bool RobustBox::server_alive() {
    std::string stat = systest::box_proc_file(net_.box, server_pid_, "stat");
    size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

void RobustBox::power_cycle_camera() {
    const std::string marker = "switched off and on";
    // Counts the lines rather than looking for one, because earlier power cycles leave theirs in
    // the same log.
    auto count = [&] {
        std::string log = systest::read_file(camera_->log);
        int n = 0;
        for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) ++n;
        return n;
    };
    // On a real USB bus (rig.h) the camera leaves and arrives anew, as a
    // device of another number on its port.
    const std::string device_number = "/sys/bus/usb/devices/1-1/devnum";
    const std::string number_before =
        systest::vm_rig() ? systest::box_file(net_.box, device_number) : std::string();
    // Taken before the signal. Otherwise the new line could already be in the count, and the loop
    // would wait out its 5 s for another.
    int before = count();
    kill(camera_->pid, SIGUSR1);
    for (int waited = 0; waited < 5000 && count() == before; waited += 20) pause_ms(20);
    if (!systest::vm_rig()) return;
    // Back once the guest's kernel has enumerated it again and the server
    // answers a search for it: a server that has not yet seen it go would
    // answer for the old device.
    std::string number_now = number_before;
    // While the camera is away its number may read as empty, so an empty value keeps the loop
    // waiting just as the old number does.
    for (int waited = 0; waited < systest::server_start_bound_ms() &&
                         (number_now.empty() || number_now == number_before);
         waited += poll_step_ms) {
        pause_ms(poll_step_ms);
        number_now = systest::box_file(net_.box, device_number);
    }
    EXPECT_NE(number_now, number_before) << "the camera did not arrive anew";
    pc::Fd hellos = pc::udp_socket("0.0.0.0", pc::discovery_port);
    pc::Datagram hello;
    constexpr int searches = 30;
    constexpr int search_wait_ms = 1000;
    EXPECT_TRUE(hellos.valid() && systest::search_answered(hellos.fd, hellos.fd, systest::box_broadcast,
                                                           searches, search_wait_ms, &hello))
        << "the camera did not come back";
}

int RobustBox::server_fds() {
    std::vector<std::string> names;
    if (!systest::box_proc_names(net_.box, server_pid_, "fd", &names)) return -1;
    return static_cast<int>(names.size());
}

long RobustBox::server_rss_kib() {
    // "VmRSS:	  1234 kB" in /proc/PID/status.
    const std::string status = systest::box_proc_file(net_.box, server_pid_, "status");
    const size_t at = status.find("VmRSS:");
    // The 6 skips "VmRSS:" itself, and strtol then skips the blanks and stops at the unit. A
    // zombie has no such line, which gives -1.
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 6, nullptr, 10);
}

std::vector<std::string> RobustBox::server_fd_targets() {
    // Where the box's kernel is the host's, what each descriptor points at;
    // elsewhere only their numbers.
    if (!systest::vm_rig()) return fd_targets(server_pid_);
    std::vector<std::string> names;
    systest::box_proc_names(net_.box, server_pid_, "fd", &names);
    return names;
}

int RobustBox::settle_fds(int expected, int bound_ms) {
    // No sample can be -2, so the first one never counts as settled, not even a -1 from a server
    // that is gone. With 12 expected, the samples 14, 12, 12 return at the third, while a steady
    // 14 is polled until the bound runs out and then returned for the caller to judge.
    int previous = -2;
    int count = -1;
    for (int waited = 0; waited <= bound_ms; waited += poll_step_ms) {
        count = server_fds();
        if (count == previous && (expected < 0 || count == expected)) return count;
        previous = count;
        pause_ms(poll_step_ms);
    }
    return count;
}

::testing::AssertionResult RobustBox::serve_reference_session() {
    Outcome outcome;
    for (int attempt = 0; attempt < connect_attempts; ++attempt) {
        outcome = run_session(reference_session(), Cut{}, systest::reply_timeout_ms);
        if (outcome.completed) return ::testing::AssertionSuccess();
        // Only a connection dropped with a listener being rebuilt, before
        // any operation, is tried again.
        if (outcome.wrong_reply || outcome.failed_step >= 2) break;
        pause_ms(retry_pause_ms);
    }
    return ::testing::AssertionFailure() << "reference session failed: " << outcome.detail;
}

::testing::AssertionResult RobustBox::connect_admitted(pc::Client* client) {
    // Any handshake result other than ok is tried again here, a refusal included, and the message
    // names the last one.
    pc::Handshake h = pc::Handshake::ok;
    for (int attempt = 0; attempt < connect_attempts; ++attempt) {
        h = systest::connect_admitted(client);
        if (h == pc::Handshake::ok) return ::testing::AssertionSuccess();
        pause_ms(retry_pause_ms);
    }
    return ::testing::AssertionFailure() << "handshake: " << pc::handshake_name(h);
}

// The session comes first so that whatever the server sets up for its first client is already part
// of the baseline. The counts are then taken with no fixed target, and the checks for values above
// 0 reject the -1 of a failed reading.
void RobustBox::take_baseline() {
    ASSERT_TRUE(serve_reference_session());
    baseline_fds_ = settle_fds(-1, 10000);
    baseline_rss_kib_ = server_rss_kib();
    ASSERT_GT(baseline_fds_, 0);
    ASSERT_GT(baseline_rss_kib_, 0);
}

::testing::AssertionResult RobustBox::back_to_normal(int settle_bound_ms) {
    // The descriptors are compared before the next session, so that what is counted is what the
    // case left behind. Memory is read after that session, as it was for the baseline.
    if (!server_alive()) return ::testing::AssertionFailure() << "the server process is gone";
    int fds = settle_fds(baseline_fds_, settle_bound_ms);
    if (fds != baseline_fds_) {
        std::string targets;
        for (const std::string& t : server_fd_targets()) targets += " " + t;
        return ::testing::AssertionFailure() << "descriptors " << fds << ", baseline "
                                             << baseline_fds_ << ":" << targets;
    }
    ::testing::AssertionResult served = serve_reference_session();
    if (!served) return served;
    long rss = server_rss_kib();
    // Only growth counts, and the limit itself still passes: a baseline of 5000 KiB allows up to
    // 6024.
    if (resident_size_is_meaningful && rss > baseline_rss_kib_ + rss_allowance_kib) {
        return ::testing::AssertionFailure() << "resident " << rss << " KiB, baseline "
                                             << baseline_rss_kib_ << " KiB";
    }
    // Asked a second time because the server may answer the whole session and still die right
    // after it.
    if (!server_alive()) return ::testing::AssertionFailure() << "the server process is gone";
    return ::testing::AssertionSuccess();
}

}  // namespace robust
