/*
 * Puts virtual cameras on a bus, starts libusb over it and undoes both after the test. Handles
 * must be closed before libusb stops, and libusb stops before the bus is detached. Flags record
 * what is held or attached, so close() and TearDown() can run again after a test has called them
 * itself.
 */
#include "camera_fixture.h"

#include <dirent.h>

#include <chrono>
#include <thread>
#include <utility>

#include "test_hooks.h"

namespace camera_test {

namespace {

// Far above the attachment's latency (milliseconds), far below ctest's limit.
constexpr auto settle_limit = std::chrono::seconds(5);
constexpr auto settle_step = std::chrono::milliseconds(2);

}  // namespace

bool settles(const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + settle_limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) {
            // One last look, since the condition may have come true during the final sleep.
            return done();
        }
        std::this_thread::sleep_for(settle_step);
    }
    return true;
}

int open_fd_count() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count - 1;  // the directory's own fd
}

HeldCamera::~HeldCamera() { close(); }

int HeldCamera::open() {
    int result = camera::open_camera(&link);
    // A failed open leaves nothing for close() or the destructor to release.
    held = result == 1;
    return result;
}

void HeldCamera::close() {
    if (held) {
        camera::close_camera(&link);
        held = false;
    }
}

void CameraTest::attach(const std::vector<std::shared_ptr<vcam::Device>>& devices,
                        bool start_usb) {
    ASSERT_TRUE(vcam::attach_bus(devices));
    // Set before libusb starts, so that a failed start still gets the bus detached.
    attached_ = true;
    if (start_usb) {
        ASSERT_EQ(camera::start_usb(), 1);
    }
}

void CameraTest::on_fresh_camera(
    const std::function<void(vcam::Device&, const camera::CameraLink&)>& run) {
    auto camera = vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::scripted);
    ASSERT_NO_FATAL_FAILURE(attach({camera}));
    {
        // The inner scope closes the handle before TearDown() stops libusb.
        HeldCamera held;
        ASSERT_EQ(held.open(), 1);
        run(*camera, held.link);
    }
    TearDown();
}

void CameraTest::TearDown() {
    camera::stop_usb();
    if (attached_) {
        vcam::detach_bus();
        attached_ = false;
    }
}

}  // namespace camera_test
