// Peak resident memory of the shipped server for a 64 MiB SendObject, against
// the upload's size. The idle footprint is the server's resident memory with
// the session open, just before the upload; the peak is its VmHWM after it.
#include "bench_box.h"
#include "bench_support.h"
#include "vcam/vcam.h"

namespace {

constexpr double goal = 1.1;

bool transact_ok(bench::Session& session, ptpip_client::Operation op) {
    op.transaction_id = session.next_tid++;
    ptpip_client::Reply reply;
    ptpip_client::Io io =
        ptpip_client::transact(session.client.command.fd, op, bench::transfer_timeout_ms, &reply);
    if (io != ptpip_client::Io::ok || reply.code != bench::rc_ok) {
        bench::note("operation 0x%04x: %s, code 0x%04x", op.code, ptpip_client::io_name(io),
                    reply.code);
        return false;
    }
    return true;
}

}  // namespace

int main() {
    bench::Box box;
    if (!bench::start_box("upl", &box)) return 1;
    bench::EnterNetns client(box.network.client.name);
    bench::Session session;
    if (!client.ok || !bench::open_session_retrying(&session)) return 1;

    ptpip_client::Operation info;
    info.code = bench::op_send_object_info;
    info.params = {vcam::ptp_storage_id, 0};  // into the root
    info.data_out = true;
    info.data = vcam::ptp_make_object_info("UPLOAD.JPG", bench::big_size);
    ptpip_client::Operation object;
    object.code = bench::op_send_object;
    object.data_out = true;
    object.data = vcam::ptp_object_content(7, bench::big_size);

    if (!transact_ok(session, info)) return 1;
    long idle_kib = bench::status_field(box.server, "VmRSS");
    if (!transact_ok(session, object)) return 1;
    long peak_kib = bench::status_field(box.server, "VmHWM");

    double upload_kib = static_cast<double>(bench::big_size) / 1024.0;
    double ratio = static_cast<double>(peak_kib - idle_kib) / upload_kib;
    bench::print_row(
        {"4 Upload memory (64 MiB SendObject)",
         bench::text("server peak %.1f MiB (idle %.1f MiB)", peak_kib / 1024.0, idle_kib / 1024.0),
         bench::text("upload %.0f MiB", upload_kib / 1024.0), ratio,
         "(peak - idle) / upload <= 1.1", ratio <= goal ? 1 : 0});
    return 0;
}
