/*
 * Formats the failure line and the small texts that the modes print; fail returns the code it was
 * given, so a caller can report and return in one statement.
 */
#include "check/report.h"

#include <cstdarg>
#include <cstdio>

#include "check/ptp_data.h"

namespace check {

int fail(int code, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    // A message longer than 1023 characters is cut but still terminated.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fprintf(stderr, "%s: %s\n", program, text);
    return code;
}

double seconds(int ms) {
    return ms / 1000.0;
}

const char* op_name(uint16_t code) {
    const char* name = operation_name(code);
    return name != nullptr ? name : "operation";
}

std::string printable(const std::string& text, size_t max) {
    std::string out;
    for (char c : text) {
        if (out.size() >= max)
            break;
        // Where char is signed, bytes from 0x80 up are negative and fail the first test.
        out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return out;
}

void print_bytes_line(const char* label, uint64_t bytes) {
    printf("  %-14s %s (%llu bytes)\n", label, human_bytes(bytes).c_str(),
           static_cast<unsigned long long>(bytes));
}

}  // namespace check
