// The download mode: one object into a temporary file beside FILE, renamed
// to FILE only when the whole object arrived, with a progress line on a
// terminal.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "check/check.h"
#include "check/progress.h"
#include "check/ptp_data.h"
#include "check/report.h"
#include "check/session.h"

namespace check {

namespace {

using ptpip_client::now_ms;

constexpr uint64_t unknown_total = ~uint64_t{0};
// Redraws of the progress line, at most one per this many ms.
constexpr int progress_interval_ms = 100;
constexpr int default_columns = 80;

// The temporary file of a download under way, removed if the program is
// interrupted (a path kept in static storage: the handler may only unlink).
char interrupted_temp_path[4096];

void remove_temp_and_exit(int signal_number) {
    if (interrupted_temp_path[0] != '\0')
        unlink(interrupted_temp_path);
    _exit(128 + signal_number);
}

struct Download {
    Sink sink;
    int fd = -1;
    std::string temp_path;
    uint64_t written = 0;
    uint64_t expected = 0;  // 0: unknown
    bool draw = false;
    int columns = default_columns;
    int64_t start_ms = 0;
    int64_t drawn_ms = -1;
};

void draw_progress(Download& d, bool last) {
    if (!d.draw)
        return;
    int64_t now = now_ms();
    if (!last && d.drawn_ms >= 0 && now - d.drawn_ms < progress_interval_ms)
        return;
    d.drawn_ms = now;
    // One column short of the width: a full line would wrap on some terminals.
    std::string line =
        progress_line(d.written, d.expected, (now - d.start_ms) / 1000.0, d.columns - 1);
    // Clears to the end of the line: the new line may be shorter.
    fprintf(stderr, "\r%s\033[K%s", line.c_str(), last ? "\n" : "");
    fflush(stderr);
}

bool write_to_file(void* context, const uint8_t* bytes, size_t n) {
    Download& d = *static_cast<Download*>(context);
    // The object's size bounds what is written: a box cannot fill the disk.
    if (d.expected > 0 && n > d.expected - d.written) {
        if (d.draw)
            fputc('\n', stderr);
        fail(exit_transfer_failed, "the box sent more than the object's %llu bytes",
             static_cast<unsigned long long>(d.expected));
        d.sink.failure = exit_transfer_failed;
        return false;
    }
    size_t done = 0;
    while (done < n) {
        ssize_t r = write(d.fd, bytes + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (d.draw)
                fputc('\n', stderr);
            fail(exit_local_error, "cannot write %s: %s", d.temp_path.c_str(),
                 r < 0 ? strerror(errno) : "nothing written");
            d.sink.failure = exit_local_error;
            return false;
        }
        done += static_cast<size_t>(r);
    }
    d.written += n;
    draw_progress(d, false);
    return true;
}

int terminal_columns() {
    winsize w{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0)
        return w.ws_col;
    return default_columns;
}

// Downloads into d.fd; exit_ok when the whole object arrived.
int download_steps(Session& s, uint32_t handle, const std::string& path, Download& d) {
    const char* a = s.address.c_str();
    // An MTP camera knows its objects' handles in a session only once it has
    // listed them there; the camera itself then judges the handle asked for.
    std::vector<uint32_t> handles;
    int rc = object_handles(s, all_storages, &handles);
    if (rc != exit_ok)
        return rc;
    ObjectInfo info;
    rc = object_info(s, handle, &info);
    if (rc != exit_ok)
        return rc;

    std::string pattern = path + ".part-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    d.fd = mkostemp(name.data(), O_CLOEXEC);
    if (d.fd < 0) {
        return fail(exit_local_error, "cannot create a file beside %s: %s", path.c_str(),
                    strerror(errno));
    }
    d.temp_path = name.data();
    if (d.temp_path.size() < sizeof interrupted_temp_path) {
        memcpy(interrupted_temp_path, d.temp_path.c_str(), d.temp_path.size() + 1);
    }

    d.expected = info.compressed_size == unknown_size ? 0 : info.compressed_size;
    d.draw = isatty(STDERR_FILENO) == 1;
    d.columns = terminal_columns();
    d.start_ms = now_ms();
    d.sink.sink.write = write_to_file;
    d.sink.sink.context = &d;
    printf("%s (handle %u, %s)\n", info.filename.c_str(), handle,
           info.compressed_size == unknown_size ? "4 GiB or more"
                                                : human_bytes(info.compressed_size).c_str());
    fflush(stdout);
    draw_progress(d, false);
    ptpip_client::Reply reply;
    rc = operate(s, ptp::op_get_object, {handle}, &reply, 0, &d.sink);
    if (rc != exit_ok) {
        if (d.draw && d.sink.failure == exit_ok)
            fputc('\n', stderr);
        return rc;
    }
    draw_progress(d, true);
    if (reply.has_data && reply.data_total != unknown_total && reply.data_total != d.written) {
        return fail(exit_transfer_failed,
                    "%s: incomplete download: %llu bytes arrived, the "
                    "data phase announced %llu",
                    a, static_cast<unsigned long long>(d.written),
                    static_cast<unsigned long long>(reply.data_total));
    }
    if (info.compressed_size != unknown_size ? d.written != info.compressed_size
                                             : d.written < unknown_size) {
        return fail(exit_transfer_failed,
                    "%s: incomplete download: %llu bytes arrived, the "
                    "camera's ObjectInfo says %u",
                    a, static_cast<unsigned long long>(d.written), info.compressed_size);
    }
    mode_t mask = umask(0);
    umask(mask);
    fchmod(d.fd, 0666 & ~mask);
    if (fsync(d.fd) != 0 || close(d.fd) != 0) {
        d.fd = -1;
        return fail(exit_local_error, "cannot write %s: %s", d.temp_path.c_str(), strerror(errno));
    }
    d.fd = -1;
    if (rename(d.temp_path.c_str(), path.c_str()) != 0) {
        return fail(exit_local_error, "cannot rename %s to %s: %s", d.temp_path.c_str(),
                    path.c_str(), strerror(errno));
    }
    d.temp_path.clear();
    printf("%llu bytes written to %s\n", static_cast<unsigned long long>(d.written), path.c_str());
    return exit_ok;
}

}  // namespace

int get_object(const std::string& address, int timeout_ms, uint32_t handle,
               const std::string& path) {
    Session s;
    int rc = open_session(address, timeout_ms, &s);
    if (rc != exit_ok)
        return finish(s, rc);
    struct sigaction action {};
    action.sa_handler = remove_temp_and_exit;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    Download d;
    rc = finish(s, download_steps(s, handle, path, d));
    if (d.fd >= 0)
        close(d.fd);
    if (!d.temp_path.empty())
        unlink(d.temp_path.c_str());
    interrupted_temp_path[0] = '\0';
    return rc;
}

}  // namespace check
