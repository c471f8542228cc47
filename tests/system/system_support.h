// The system tests' view of the namespaces and processes (netproc): the same
// helpers under systest::, and a network whose names start with "vxsys-".
#pragma once

#include <string>

#include "netproc.h"

namespace systest {

using namespace netproc;

// A fresh network for one test (netproc::create_network).
bool create_network(const std::string& tag, Network* out, std::string* error);

}  // namespace systest
