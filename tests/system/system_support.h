// The system tests' view of the namespaces and processes (netproc): the same
// helpers under systest::, and a network whose names start with "vxsys-".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "netproc.h"
#include "ptpip_client/ptpip_client.h"

namespace systest {

using namespace netproc;

// A fresh network for one test (netproc::create_network).
bool create_network(const std::string& tag, Network* out, std::string* error);

// Sends the discovery search from send_fd to `to` up to `searches` times,
// after each waiting up to wait_ms for a hello on listen_fd. true at the
// first hello (in *hello); false when none came. A search that cannot be
// sent fails the test.
bool search_answered(int send_fd, int listen_fd, const char* to, int searches, int wait_ms,
                     ptpip_client::Datagram* hello);

// gphoto2 as the admitted client of the server at address: argv (the
// client's host name set in a UTS namespace of its own, then gphoto2 with
// the PTP/IP port and args) and environment (HOME=home, where its settings
// file with the admitted GUID is written afresh: gphoto2 adds lines to it).
// Run both with run_argv_in or spawn_in in the client's namespace.
std::vector<std::string> gphoto2_argv(const std::string& address,
                                      const std::vector<std::string>& args);
std::vector<std::string> gphoto2_env(const std::string& home);

// What the server answers a client that passes the handshake, byte for byte:
// the Init Command Ack (connection number 0x1234, the responder's GUID and
// name) and the Init Event Ack.
extern const std::vector<uint8_t> expected_command_ack;
extern const std::vector<uint8_t> expected_event_ack;

}  // namespace systest
