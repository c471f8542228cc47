// vornaktetherix-check: tells the owner of a box what works and what does
// not, from a laptop on the same network. Discovery search, or a session as
// the admitted client: camera summary, object list, one download.
#pragma once

#include <cstdint>
#include <string>

#include "check/exit_codes.h"

namespace check {

enum class Mode { discover, summary, list, get, events };

struct Options {
    Mode mode = Mode::discover;
    std::string address;
    int timeout_ms = 0;  // 0: the mode's default
    uint32_t handle = 0;
    std::string output;
    int watch_ms = 0;  // --events: how long to watch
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
int watch_events(const std::string& address, int timeout_ms, int watch_ms);

// The whole program: parse, run, return the exit code.
int run(int argc, char** argv);

}  // namespace check
