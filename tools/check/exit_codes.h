// The check tool's exit codes: one per kind of finding, so that a script can
// tell what failed. The table in --help (command_line.cpp) and the README say
// the same.
#pragma once

namespace check {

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

}  // namespace check
