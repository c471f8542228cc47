// Figures of a running process read from /proc, for the robustness tests:
// open descriptors, resident memory, threads. Linux only (host tests).
#pragma once

#include "proc_figures.h"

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

// The figures themselves are netproc's (proc_figures.h).
using netproc::fd_targets;
using netproc::figures;
using netproc::open_fds;
using netproc::peak_rss_kib;
using netproc::rss_kib;
using netproc::thread_count;

}  // namespace robust
