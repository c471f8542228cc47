/*
 * Reads a process's descriptors, memory and thread count from Linux's /proc, afresh on every call,
 * so callers can poll; a pid that is gone gives -1 or an empty list.
 */
#include "robust_proc.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>

namespace robust {

namespace {

std::string proc_path(pid_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// The number after "key:" in /proc/PID/status; -1 when missing.
long status_field(pid_t pid, const std::string& key) {
    std::ifstream in(proc_path(pid, "status"));
    std::string line;
    while (std::getline(in, line)) {
        // The colon must follow at once, so "Vm" does not match "VmRSS:"; the size test keeps that
        // index in range.
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() &&
            line[key.size()] == ':') {
            // strtol skips the padding and stops at the unit: "VmRSS:   5120 kB" gives 5120.
            return strtol(line.c_str() + key.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

}  // namespace

int open_fds(pid_t pid) {
    DIR* dir = opendir(proc_path(pid, "fd").c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        // Skips "." and ".."; descriptor entries are plain numbers.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

std::vector<std::string> fd_targets(pid_t pid) {
    std::vector<std::string> targets;
    std::string base = proc_path(pid, "fd");
    DIR* dir = opendir(base.c_str());
    if (dir == nullptr) return targets;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[PATH_MAX];
        // readlink adds no terminator, so n sets the length; a descriptor closed since the listing
        // stays as "?".
        ssize_t n = readlink((base + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        targets.push_back(n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
    }
    closedir(dir);
    // readdir promises no order; sorting makes two listings comparable.
    std::sort(targets.begin(), targets.end());
    return targets;
}

long rss_kib(pid_t pid) { return status_field(pid, "VmRSS"); }

// The kernel's high-water mark: memory already given back still shows.
long peak_rss_kib(pid_t pid) { return status_field(pid, "VmHWM"); }

int thread_count(pid_t pid) { return static_cast<int>(status_field(pid, "Threads")); }

std::string figures(pid_t pid) {
    return "fds " + std::to_string(open_fds(pid)) + ", rss " + std::to_string(rss_kib(pid)) +
           " KiB, peak " + std::to_string(peak_rss_kib(pid)) + " KiB, threads " +
           std::to_string(thread_count(pid));
}

}  // namespace robust
