// Figures of a running process read from /proc, for the robustness tests:
// open descriptors, resident memory, threads. Linux only (host tests).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace robust {

// Whether resident sizes say anything about the server: a server built with
// AddressSanitizer (the tests are built the same way) holds freed memory in
// its quarantine, so its resident size grows with every allocation by
// design; leaks there are LeakSanitizer's to find. The memory bounds are
// checked in the plain build (make test, make soak).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool resident_size_is_meaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool resident_size_is_meaningful = false;
#else
constexpr bool resident_size_is_meaningful = true;
#endif
#else
constexpr bool resident_size_is_meaningful = true;
#endif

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
