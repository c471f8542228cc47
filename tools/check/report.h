// What every mode prints besides its findings: the one-line failure report
// on stderr and the small texts they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace check {

inline constexpr const char* program = "vornaktetherix-check";

// Prints "vornaktetherix-check: <message>" on stderr and returns code.
int fail(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Milliseconds as seconds, for "%.1f s".
double seconds(int ms);
// The PTP name of an operation code, or "operation".
const char* op_name(uint16_t code);
// Printable ASCII only, at most max characters: a hello is anyone's datagram.
std::string printable(const std::string& text, size_t max);
// "  capacity       5.0 MiB (5242880 bytes)"
void print_bytes_line(const char* label, uint64_t bytes);

}  // namespace check
