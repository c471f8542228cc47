#include "rig.h"

namespace systest {

std::vector<std::string> server_argv() {
#ifdef VX_BOX_SERVER_PATH
    return {VX_QEMU_MIPS, "-cpu", VX_QEMU_CPU, VX_BOX_SERVER_PATH};
#else
    return {VX_SERVER_PATH};
#endif
}

std::string camera_program() {
#ifdef VX_CAMERA_PROGRAM
    return VX_CAMERA_PROGRAM;
#else
    return "";
#endif
}

bool box_rig() {
#ifdef VX_BOX_SERVER_PATH
    return true;
#else
    return false;
#endif
}

}  // namespace systest
