// Peak resident memory of the shipped server for a 1 GiB SendObject, against
// its idle footprint: the server's resident memory with the session open,
// just before the upload; the peak is its VmHWM after it. The client makes
// the payload as it sends it, and the camera (vcam-serve --digest-uploads)
// keeps only its size and digest, so no process here holds the upload whole;
// the camera's record says whether every byte landed.
#include <fstream>
#include <sstream>

#include "bench_box.h"
#include "bench_support.h"
#include "vcam/vcam.h"

namespace {

constexpr uint64_t upload_size = 1ull << 30;
constexpr long allowance_kib = 2048;
constexpr int upload_timeout_ms = 120000;  // one reply's wait; the upload keeps moving
constexpr const char* upload_name = "UPLOAD.MOV";

// The digest of upload_bytes() over size bytes, as the camera makes it.
uint64_t expected_digest(uint64_t size) {
    vcam::Digest digest;
    std::vector<uint8_t> piece(1 << 20);
    for (uint64_t at = 0; at < size; at += piece.size()) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - at));
        bench::upload_bytes(at, piece.data(), n);
        vcam::digest_add(&digest, piece.data(), n);
    }
    return vcam::digest_value(digest);
}

// The camera's record of the upload (its objects.txt line "HANDLE SIZE NAME
// DIGEST"); false when it has none.
bool recorded_upload(const std::string& dump, uint64_t* size, uint64_t* digest) {
    std::ifstream in(dump + "/objects.txt");
    std::string line;
    for (int i = 0; i < 10000 && std::getline(in, line); ++i) {
        std::istringstream fields(line);
        std::string handle, name, hex;
        if (fields >> handle >> *size >> name >> hex && name == upload_name) {
            *digest = strtoull(hex.c_str(), nullptr, 16);
            return true;
        }
    }
    return false;
}

}  // namespace

int main() {
    const std::string dump = bench::scratch_dir() + "/camera";
    bench::Box box;
    if (!bench::start_box_with("upl", {"--digest-uploads", "--dump", dump}, &box)) return 1;
    long idle_kib = 0;
    long peak_kib = 0;
    long camera_kib = 0;
    double seconds = 0;
    {
        bench::EnterNetns client(box.network.client.name);
        bench::Session session;
        if (!client.ok || !bench::open_session_retrying(&session)) return 1;
        idle_kib = bench::status_field(box.server, "VmRSS");
        bench::Upload upload = bench::send_object(session.client.command.fd, &session.next_tid,
                                                  upload_name, upload_size, upload_timeout_ms);
        peak_kib = bench::status_field(box.server, "VmHWM");
        camera_kib = bench::status_field(box.serve.pid, "VmHWM");
        if (!upload.ok) return 1;
        seconds = upload.seconds;
    }
    // vcam-serve writes its record once the server it runs has ended.
    bench::stop(box.serve);
    uint64_t landed_size = 0;
    uint64_t landed_digest = 0;
    if (!recorded_upload(dump, &landed_size, &landed_digest)) {
        bench::note("the camera has no record of %s (dump %s)", upload_name, dump.c_str());
        return 1;
    }
    const bool intact = landed_size == upload_size && landed_digest == expected_digest(upload_size);
    bench::note("1 GiB upload in %.1f s; camera (vcam-serve) peak %.1f MiB; landed %llu bytes, %s",
                seconds, camera_kib / 1024.0, static_cast<unsigned long long>(landed_size),
                intact ? "digest as sent" : "NOT as sent");
    if (!intact) return 1;
    const long growth = peak_kib - idle_kib;
    bench::print_row({"4 Upload memory (1 GiB SendObject)",
                      bench::text("server peak %.1f MiB (idle %.1f MiB): +%ld KiB", peak_kib / 1024.0,
                                  idle_kib / 1024.0, growth),
                      bench::text("allowance %ld KiB", allowance_kib),
                      static_cast<double>(growth) / allowance_kib, "peak - idle <= 2 MiB",
                      growth <= allowance_kib ? 1 : 0});
    return 0;
}
