// Figures of a running process read from /proc (Linux, host only): open
// descriptors, resident memory, threads, CPU time, and the processes below
// a wrapper. Every reader answers -1 (or nothing) for a process that is gone.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace netproc {

// Entries of /proc/PID/fd.
int open_fds(pid_t pid);
// What the descriptors point at ("socket:[123]", "/dev/null", ...), sorted,
// for a message when a count differs.
std::vector<std::string> fd_targets(pid_t pid);
// A "key:" line of /proc/PID/status as a number (VmRSS and VmHWM in KiB,
// Threads).
long status_field(pid_t pid, const std::string& key);
long rss_kib(pid_t pid);
long peak_rss_kib(pid_t pid);
// Threads of the process (the Threads line).
int thread_count(pid_t pid);
// Threads of the process as entries of /proc/PID/task.
int task_count(pid_t pid);
// utime + stime of the whole process (all threads), in clock ticks.
long cpu_ticks(pid_t pid);
long ticks_per_second();
// The first process below root (children, grandchildren, ... in pid order)
// whose executable has this base name; -1 when none appears within
// timeout_ms.
pid_t find_descendant(pid_t root, const std::string& exe_name, int timeout_ms);

// One line for a report: "fds N, rss N KiB, peak N KiB, threads N".
std::string figures(pid_t pid);

}  // namespace netproc
