// vornaktetherix-check: tells the owner of a box what works and what does
// not, from a laptop on the same network. Discovery search, or a session as
// the admitted client: camera summary, object list, one download.
#pragma once

#include <cstdint>
#include <string>

namespace check {

// Exit codes; the table in --help and the README says the same.
constexpr int exit_ok = 0;
constexpr int exit_no_box = 1;  // discovery: nothing answered
constexpr int exit_usage = 2;
constexpr int exit_refused = 3;          // nothing listens on TCP 15740 there
constexpr int exit_unreachable = 4;      // no route, or no answer to the connect
constexpr int exit_no_ack = 5;           // handshake not acknowledged
constexpr int exit_session_closed = 6;   // acks, then closed at once: no camera
constexpr int exit_camera_error = 7;     // a response code other than OK
constexpr int exit_timeout = 8;          // no answer to an operation in time
constexpr int exit_transfer_failed = 9;  // connection lost later, malformed reply, short download
constexpr int exit_local_error = 10;     // UDP 1899 not free, FILE not writable

enum class Mode { discover, summary, list, get };

struct Options {
    Mode mode = Mode::discover;
    std::string address;
    int timeout_ms = 0;  // 0: the mode's default
    uint32_t handle = 0;
    std::string output;
};

constexpr int default_discover_timeout_ms = 3000;
constexpr int default_timeout_ms = 5000;

// Parses argv into *out. exit_ok with *out set, or exit_usage with the
// reason in *error; help is set for -h/--help.
int parse_options(int argc, char** argv, Options* out, bool* help, std::string* error);
std::string usage_text();

int discover(int timeout_ms);
int summary(const std::string& address, int timeout_ms);
int list_objects(const std::string& address, int timeout_ms);
int get_object(const std::string& address, int timeout_ms, uint32_t handle,
               const std::string& path);

// The whole program: parse, run, return the exit code.
int run(int argc, char** argv);

}  // namespace check
