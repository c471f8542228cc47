// main() of a GoogleTest binary whose camera is reached through the fake
// libusb.
#include <gtest/gtest.h>

#include "vcam/bus.h"

int main(int argc, char** argv) {
    vcam::prepare_process(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
