// main() of GoogleTest binaries that reach the virtual camera through
// umockdev: the binary first re-executes itself under the preload.
#include <gtest/gtest.h>

#include "vcam/bus.h"

int main(int argc, char** argv) {
    vcam::prepare_process(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
