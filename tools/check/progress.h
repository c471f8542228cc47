// The download progress line, drawn only on a terminal.
#pragma once

#include <cstdint>
#include <string>

namespace check {

// Unknown total: pass 0 (no bar, no percentage, no time left).
// "[#########...........]  45%  2.3 MiB / 5.0 MiB  1.2 MiB/s  0:03 left",
// never wider than columns (at least the texts, when columns is small).
std::string progress_line(uint64_t done, uint64_t total, double elapsed_seconds, int columns);
// "0:07", "12:34", "1:02:03"; "?" for a negative or absurd value.
std::string format_duration(double seconds);

}  // namespace check
