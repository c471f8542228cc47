/*
 * Reads the state of a process from /proc by pid: descriptor and thread counts, fields of its
 * status and stat files, and the tree of its children. Listings and most whole-file reads use
 * directory_names and read_file from netproc, where a process that has gone looks like a missing
 * file and ends as -1 or an empty result. Nothing is kept between calls, so the numbers in one
 * figures line come from separate reads, moments apart.
 */
#include "proc_figures.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "netproc.h"

namespace netproc {

namespace {

std::string proc_path(pid_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

int64_t monotonic_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// Direct children of pid, over all its threads.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::string task_dir = proc_path(pid, "task");
    std::vector<std::string> tasks;
    // A process has few threads; the bound only keeps the loop finite.
    directory_names(task_dir, &tasks, 4096);
    // The kernel lists a child under the thread that forked it, so reading the main thread alone
    // would miss some.
    for (const std::string& task : tasks) {
        std::istringstream list(read_file(task_dir + "/" + task + "/children"));
        long child = 0;
        while (list >> child) out.push_back(static_cast<pid_t>(child));
    }
    return out;
}

std::string exe_base_name(pid_t pid) {
    char target[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for it.
    ssize_t n = readlink(proc_path(pid, "exe").c_str(), target, sizeof target - 1);
    if (n <= 0) return "";
    target[n] = '\0';
    const char* slash = strrchr(target, '/');
    return slash != nullptr ? slash + 1 : target;
}

}  // namespace

long status_field(pid_t pid, const std::string& key) {
    std::ifstream in(proc_path(pid, "status"));
    std::string line;
    while (std::getline(in, line)) {
        // The colon check stops "Vm" from matching "VmRSS". In "VmHWM:  5120 kB" strtol skips the
        // blanks and stops after 5120.
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
            line[key.size()] == ':') {
            return strtol(line.c_str() + key.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

int open_fds(pid_t pid) {
    std::vector<std::string> fds;
    if (!directory_names(proc_path(pid, "fd"), &fds))
        return -1;
    // For the calling process this includes the descriptor that opendir holds during the listing.
    return static_cast<int>(fds.size());
}

int task_count(pid_t pid) {
    std::vector<std::string> tasks;
    if (!directory_names(proc_path(pid, "task"), &tasks))
        return -1;
    return static_cast<int>(tasks.size());
}

std::vector<std::string> fd_targets(pid_t pid) {
    std::vector<std::string> targets;
    std::string base = proc_path(pid, "fd");
    std::vector<std::string> fds;
    directory_names(base, &fds);
    for (const std::string& fd : fds) {
        char target[PATH_MAX];
        ssize_t n = readlink((base + "/" + fd).c_str(), target, sizeof target - 1);
        // A descriptor closed since the listing becomes "?", so the number of entries still
        // matches it.
        targets.push_back(n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
    }
    std::sort(targets.begin(), targets.end());
    return targets;
}

long rss_kib(pid_t pid) { return status_field(pid, "VmRSS"); }

long peak_rss_kib(pid_t pid) { return status_field(pid, "VmHWM"); }

int thread_count(pid_t pid) { return static_cast<int>(status_field(pid, "Threads")); }

long cpu_ticks(pid_t pid) {
    std::string stat = read_file(proc_path(pid, "stat"));
    // The command name may itself hold spaces and parentheses, as in "412 (a) b) S 1", so the last
    // one marks its end.
    size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    // After the command name: field 3 (state) onwards; utime is field 14 and
    // stime field 15.
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long utime = -1;
    long stime = -1;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) utime = strtol(field.c_str(), nullptr, 10);
        if (number == 15) stime = strtol(field.c_str(), nullptr, 10);
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

long ticks_per_second() { return sysconf(_SC_CLK_TCK); }

pid_t find_descendant(pid_t root, const std::string& exe_name, int timeout_ms) {
    const int64_t deadline = monotonic_ms() + timeout_ms;
    // Each round reads the tree afresh, since a wrapper's child may not have started or changed
    // its executable yet. Root itself is not tested, and a timeout of 0 returns -1 without a look.
    while (monotonic_ms() < deadline) {
        std::vector<pid_t> level = children_of(root);
        // Breadth first, a few levels deep (wrappers exec or fork once or twice).
        for (int depth = 0; depth < 8 && !level.empty(); ++depth) {
            std::vector<pid_t> next;
            for (pid_t pid : level) {
                if (exe_base_name(pid) == exe_name) return pid;
                std::vector<pid_t> below = children_of(pid);
                next.insert(next.end(), below.begin(), below.end());
            }
            level = next;
        }
        usleep(5000);
    }
    return -1;
}

std::string figures(pid_t pid) {
    return "fds " + std::to_string(open_fds(pid)) + ", rss " + std::to_string(rss_kib(pid)) +
           " KiB, peak " + std::to_string(peak_rss_kib(pid)) + " KiB, threads " +
           std::to_string(thread_count(pid));
}

}  // namespace netproc
