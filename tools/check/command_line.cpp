// The command line: options, the --help text with its exit-code table, and
// the choice of mode.
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "check/check.h"
#include "check/report.h"

namespace check {

namespace {

// Also keeps the result within int: 3600 s is 3,600,000 ms.
constexpr double max_timeout_seconds = 3600;

// Base 0 lets a handle be typed in decimal, in hex with 0x, or in octal with a leading 0, so 0x10
// is 16 and 010 is 8. *out is written only on success.
bool parse_u32(const char* text, uint32_t* out) {
    // strtoull takes a sign and negates modulo 2^64, so -18446744073709551615 would come out as 1;
    // a leading sign is therefore refused here.
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    // The result is wider than 32 bits so that 4294967296 can be seen as too large and refused,
    // not cut down to 0.
    unsigned long long v = strtoull(text, &end, 0);
    // errno catches values beyond 64 bits; *end catches trailing text such as 12abc, and text with
    // no digits, where end stays at the start.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Turns seconds, fractions allowed, into whole milliseconds, rounded to the nearest: 1.5 gives
// 1500. Used for both --timeout and --events.
bool parse_timeout(const char* text, int* ms) {
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    // Written as !(v > 0) so that NaN, which strtod accepts as text, fails too; infinity fails the
    // upper limit.
    if (errno != 0 || *end != '\0' || !(v > 0) || v > max_timeout_seconds)
        return false;
    *ms = static_cast<int>(v * 1000 + 0.5);
    // 0.0004 s rounds to 0 ms, which parse_options would take for "no --timeout given", so the
    // least result is 1.
    if (*ms < 1)
        *ms = 1;
    return true;
}

}  // namespace

// The defaults, the 3600 s limit's effects and the exit codes are plain text here, not built from
// the constants: a change to default_timeout_ms or exit_codes.h needs the same change in this
// text.
std::string usage_text() {
    return R"(Usage:
  vornaktetherix-check [--timeout SECONDS]
  vornaktetherix-check ADDRESS [--timeout SECONDS]
  vornaktetherix-check ADDRESS --list [--timeout SECONDS]
  vornaktetherix-check ADDRESS --get HANDLE -o FILE [--timeout SECONDS]
  vornaktetherix-check ADDRESS --events SECONDS [--timeout SECONDS]

Checks a Vornaktetherix box from a computer on the same network.

Without ADDRESS: sends the discovery search to the broadcast address of every
IPv4 interface (UDP port 1899), listens for hellos on UDP port 1899 (3 s by
default) and lists every box that answers, with its address and device
identifier. A box answers only while a camera is attached to it and no client
is being served.

With ADDRESS (the box's IPv4 address, or a name): connects to TCP port 15740 as
the client application the box admits, opens a PTP session and shows the
camera's manufacturer, model, firmware version and serial number, each storage
with its description, capacity, free space and number of objects, and the
number of objects; then closes the session.

Options:
  --list              list the objects: handle, size, date, name
  --get HANDLE        download one object (HANDLE as --list shows it)
  -o, --output FILE   where --get writes it: FILE appears only when the whole
                      object has arrived and its size matches the camera's
  --events SECONDS    list the objects (an MTP camera reports changes only in
                      what it has listed), then keep the session open that
                      long and print each event the camera sends (a picture
                      taken, a card removed): its time, code and name,
                      transaction ID and parameters
  -t, --timeout SECONDS
                      without ADDRESS: how long to listen (default 3);
                      with ADDRESS: the longest wait for any answer (default 5)
  -h, --help          this text

A progress bar (bytes, rate, time left) is drawn on standard error when it is a
terminal, and not otherwise.

Exit codes:
   0  success (without ADDRESS: at least one box answered)
   1  no box answered: no box on this network, no camera attached to it, or a
      client is being served
   2  wrong command line
   3  connection refused: the server is not running at ADDRESS
   4  ADDRESS unreachable: no route, no answer to the connect, unknown name
   5  no Init Command Ack (or Init Event Ack): the box refused this client's
      identity, serves another client right now, or it is not a box's server
   6  the box acknowledged, then closed the session at once: no camera
      attached, or the camera cannot be opened
   7  the camera answered with an error (response code shown in hex with its
      PTP name)
   8  time-out: no answer to an operation within --timeout
   9  connection lost during an operation, a malformed reply, or an
      incomplete download
  10  local failure: UDP port 1899 not free, FILE cannot be written
)";
}

// Options are gathered in a local copy, and *out is assigned only after every check has passed; on
// an error or on help it stays untouched. Arguments are read left to right, so a bad option before
// --help is still an error, while anything after --help is not looked at.
int parse_options(int argc, char** argv, Options* out, bool* help, std::string* error) {
    *help = false;
    Options o;
    bool list = false;
    bool get = false;
    bool have_output = false;
    bool events = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool inline_value = false;
        size_t eq = arg.find('=');
        // Only long options are split, and at the first '=': --output=a=b gives the value a=b. An
        // ADDRESS or a short option keeps its '=' as typed.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inline_value = true;
        }
        // Gives the value after '=' if there was one, otherwise takes the next argument and moves
        // the loop's i past it. That argument is taken even if it begins with '-', so --get --list
        // tries --list as a handle, and parse_u32 refuses it.
        auto take_value = [&](const char* what) -> bool {
            if (inline_value)
                return true;
            if (i + 1 >= argc) {
                *error = arg + " needs " + what;
                return false;
            }
            value = argv[++i];
            return true;
        };
        if (arg == "-h" || arg == "--help") {
            *help = true;
            return exit_ok;
        } else if (arg == "--list" && !inline_value) {
            list = true;
        } else if (arg == "--get") {
            if (!take_value("a HANDLE"))
                return exit_usage;
            if (!parse_u32(value.c_str(), &o.handle)) {
                *error = "not an object handle: " + value;
                return exit_usage;
            }
            get = true;
        } else if (arg == "--events") {
            if (!take_value("SECONDS"))
                return exit_usage;
            if (!parse_timeout(value.c_str(), &o.watch_ms)) {
                *error = "not a time in seconds (above 0, at most 3600): " + value;
                return exit_usage;
            }
            events = true;
        } else if (arg == "-o" || arg == "--output") {
            if (!take_value("a FILE"))
                return exit_usage;
            // take_value lets an empty value through, as from --output=; the numeric options leave
            // that to their parsers, but a file name has none.
            if (value.empty()) {
                *error = arg + " needs a FILE";
                return exit_usage;
            }
            o.output = value;
            have_output = true;
        } else if (arg == "-t" || arg == "--timeout") {
            if (!take_value("SECONDS"))
                return exit_usage;
            if (!parse_timeout(value.c_str(), &o.timeout_ms)) {
                *error = "not a time-out in seconds (above 0, at most 3600): " + value;
                return exit_usage;
            }
        } else if (!arg.empty() && arg[0] == '-') {
            *error = "unknown option " + arg;
            return exit_usage;
        } else if (o.address.empty() && !arg.empty()) {
            // An empty argument is not taken as ADDRESS, since an empty address is what selects
            // discovery further down.
            o.address = arg;
        } else {
            *error = "one ADDRESS at most (also got " + arg + ")";
            return exit_usage;
        }
    }
    // The flags record presence, not a count: --list twice is accepted, and of two --get options
    // the last handle wins.
    if (int{list} + int{get} + int{events} > 1) {
        *error = "--list, --get and --events exclude each other";
        return exit_usage;
    }
    // At most one of the three is set by now, so the message names the one that was given.
    if ((list || get || events) && o.address.empty()) {
        *error = std::string(list ? "--list" : get ? "--get" : "--events") +
                 " needs the box's ADDRESS";
        return exit_usage;
    }
    // Refuses either one without the other: --get would have nowhere to write, and -o would have
    // nothing to save.
    if (get != have_output) {
        *error = get ? "--get needs -o FILE" : "-o FILE goes with --get";
        return exit_usage;
    }
    // With no action option, the presence of ADDRESS alone decides between a summary and a
    // discovery.
    o.mode = list                ? Mode::list
             : get               ? Mode::get
             : events            ? Mode::events
             : o.address.empty() ? Mode::discover
                                 : Mode::summary;
    // parse_timeout never stores 0, so 0 here means that --timeout was absent. The mode must be
    // settled first, because the default depends on it: 3000 ms for discovery, 5000 ms for the
    // others.
    if (o.timeout_ms == 0) {
        o.timeout_ms = o.mode == Mode::discover ? default_discover_timeout_ms : default_timeout_ms;
    }
    *out = o;
    return exit_ok;
}

// Each mode's return value becomes the exit code unchanged. Errors in the command line go to
// standard error; help that was asked for goes to standard output, so it can be piped.
int run(int argc, char** argv) {
    Options o;
    bool help = false;
    std::string error;
    if (parse_options(argc, argv, &o, &help, &error) != exit_ok) {
        fprintf(stderr, "%s: %s (see %s --help)\n", program, error.c_str(), program);
        return exit_usage;
    }
    // o still holds its defaults when help is set, so this must come before the switch, which
    // would start a discovery.
    if (help) {
        fputs(usage_text().c_str(), stdout);
        return exit_ok;
    }
    switch (o.mode) {
        case Mode::discover:
            return discover(o.timeout_ms);
        case Mode::summary:
            return summary(o.address, o.timeout_ms);
        case Mode::list:
            return list_objects(o.address, o.timeout_ms);
        case Mode::get:
            return get_object(o.address, o.timeout_ms, o.handle, o.output);
        case Mode::events:
            return watch_events(o.address, o.timeout_ms, o.watch_ms);
    }
    // Reached only if mode holds none of the values above.
    return exit_usage;
}

}  // namespace check
