#include "system_support.h"

namespace systest {

bool create_network(const std::string& tag, Network* out, std::string* error) {
    return netproc::create_network("vxsys-", tag, out, error);
}

}  // namespace systest
