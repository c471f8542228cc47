// Figures of a running process read from /proc, for the robustness tests:
// open descriptors, resident memory, threads. Linux only (host tests).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace robust {

// Entries of /proc/PID/fd; -1 when the process is gone.
int open_fds(pid_t pid);
// What the descriptors point at ("socket:[123]", "/dev/null", ...), sorted,
// for a message when a count differs.
std::vector<std::string> fd_targets(pid_t pid);
// VmRSS and VmHWM (peak resident size) of /proc/PID/status in KiB; -1 when
// not readable.
long rss_kib(pid_t pid);
long peak_rss_kib(pid_t pid);
// Threads of the process (the Threads line); -1 when not readable.
int thread_count(pid_t pid);

// One line for a report: "fds N, rss N KiB, peak N KiB, threads N".
std::string figures(pid_t pid);

}  // namespace robust
