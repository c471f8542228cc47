// Peak resident memory of the shipped server during the largest download it
// can relay: a GetObject of 4 GiB - 14 bytes (a data block of 2^32 - 2; 2^32 - 1
// is the camera's mark for a block of unknown length), made by the virtual
// camera as it sends it. Against the idle footprint with the session open.
#include "bench_box.h"
#include "bench_support.h"

namespace {

constexpr uint64_t object_size = 4294967282ull;  // 2^32 - 14
constexpr int reply_timeout_ms = 600000;
constexpr long allowance_kib = 2048;

}  // namespace

int main() {
    bench::Box box;
    if (!bench::start_box_with("dlm", {"--generated-object", std::to_string(object_size)}, &box)) {
        return 1;
    }
    bench::EnterNetns client(box.network.client.name);
    bench::Session session;
    if (!client.ok || !bench::open_session_retrying(&session)) return 1;
    uint32_t handle = bench::find_object_of_size(session.client.command.fd, &session.next_tid,
                                                 static_cast<size_t>(object_size), 60000);
    if (handle == 0) {
        bench::note("no object of %llu bytes", static_cast<unsigned long long>(object_size));
        return 1;
    }
    long idle_kib = bench::status_field(box.server, "VmRSS");
    bench::Download d = bench::get_object(session.client.command.fd, &session.next_tid, handle,
                                          reply_timeout_ms);
    long peak_kib = bench::status_field(box.server, "VmHWM");
    if (!d.whole(object_size)) {
        bench::note("download failed: %s, code 0x%04x, %llu bytes", ptpip_client::io_name(d.io),
                    d.code, static_cast<unsigned long long>(d.bytes));
        return 1;
    }
    bench::note("4 GiB - 14 bytes in %.1f s", d.seconds);
    long growth = peak_kib - idle_kib;
    bench::print_row({"10 Download memory (GetObject of 4 GiB - 14 bytes)",
                      bench::text("server peak %.1f MiB (idle %.1f MiB): +%ld KiB", peak_kib / 1024.0,
                                  idle_kib / 1024.0, growth),
                      bench::text("allowance %ld KiB", allowance_kib),
                      static_cast<double>(growth) / allowance_kib, "peak - idle <= 2 MiB",
                      growth <= allowance_kib ? 1 : 0});
    return 0;
}
