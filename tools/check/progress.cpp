/*
 * Builds one line of text from byte counts and elapsed time and returns it without printing. The
 * texts are put together first, because the bar gets just the columns they leave over. Byte
 * amounts come from human_bytes, and the time left goes through format_duration.
 */
#include "check/progress.h"

#include <cstdio>

#include "check/ptp_data.h"

namespace check {

namespace {

// Rates and time left need some elapsed time to mean anything.
constexpr double min_elapsed_for_rate = 0.2;
// Longest time left worth showing (99 hours); beyond it the rate is noise.
constexpr double max_duration_seconds = 99.0 * 3600;
constexpr int min_bar_width = 10;

}  // namespace

std::string format_duration(double seconds) {
    // The negated test also catches NaN, which fails any ordered comparison.
    if (!(seconds >= 0) || seconds > max_duration_seconds)
        return "?";
    // Rounds to the nearest second: 59.6 becomes 60 and prints as 1:00.
    long total = static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600) {
        snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, (total / 60) % 60, total % 60);
    } else {
        snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    }
    return text;
}

std::string progress_line(uint64_t done, uint64_t total, double elapsed_seconds, int columns) {
    bool known = total > 0;
    // Without this clamp filled could exceed bar, and bar - filled would turn into a huge size_t.
    if (known && done > total)
        done = total;
    std::string texts;
    char piece[64];
    if (known) {
        snprintf(piece, sizeof piece, "%3d%%  ",
                 static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total)));
        texts += piece;
        texts += human_bytes(done) + " / " + human_bytes(total);
    } else {
        texts += human_bytes(done);
    }
    if (elapsed_seconds >= min_elapsed_for_rate) {
        double rate = static_cast<double>(done) / elapsed_seconds;
        texts += "  " + human_bytes(static_cast<uint64_t>(rate)) + "/s";
        if (known && done < total && rate > 0) {
            texts += "  " + format_duration(static_cast<double>(total - done) / rate) + " left";
        }
    }
    if (!known)
        return texts;
    // With 80 columns and 46 characters of text, the bar gets 80 - 46 - 4 = 30 cells.
    int bar = columns - static_cast<int>(texts.size()) - 4;  // brackets, two spaces
    if (bar < min_bar_width)
        return texts;
    int filled = static_cast<int>(static_cast<double>(done) * bar / static_cast<double>(total));
    std::string line = "[";
    line.append(static_cast<size_t>(filled), '#');
    line.append(static_cast<size_t>(bar - filled), '.');
    line.append("]  ");
    line.append(texts);
    return line;
}

}  // namespace check
