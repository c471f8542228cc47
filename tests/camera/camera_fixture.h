// Shared setup of the camera-link tests. Written against vcam/bus.h only, so
// the same tests run over umockdev (real libusb) and over the fake libusb.
//
// A scenario in a few lines:
//
//   TEST_F(CameraTest, Example) {
//       vcam::DeviceLayout layout = vcam::still_image_layout();
//       layout.kernel_driver = vcam::KernelDriver::detachable;
//       auto camera = vcam::make_device(layout, vcam::Behaviour::scripted);
//       ASSERT_NO_FATAL_FAILURE(attach({camera}));  // bus order; libusb started
//       vcam::push_zero_length(*camera);             // what the IN pipe brings
//       vcam::push_response(*camera, ptp::rc_ok, 0);
//       HeldCamera held;
//       ASSERT_EQ(held.open(), 1);
//       camera::reset_camera_session(held.link);
//       EXPECT_EQ(vcam::out_transfers(*camera).size(), 1u);  // what it received
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "camera/camera_link.h"
#include "vcam/bus.h"
#include "vcam/vcam.h"

namespace camera_test {

// The virtual camera's layout builders (vcam.h).
using vcam::bulk_in;
using vcam::bulk_out;
using vcam::interface_of;
using vcam::interrupt_in;
using vcam::layout_of;

// Waits (at most a few seconds) until done() holds; returns done(). Closing a
// handle reaches the umockdev attachment asynchronously, so counts of open
// handles and fds settle rather than change at once.
bool settles(const std::function<bool()>& done);

// Entries of /proc/self/fd.
int open_fd_count();

// A camera held by a test: closed at the end of its scope if still held, so
// a failed assertion leaks no handle into the next test.
struct HeldCamera {
    camera::PipeState pipe;  // the server thread's record, one per held camera here
    camera::CameraLink link{};
    bool held = false;

    HeldCamera() { link.pipe = &pipe; }
    HeldCamera(const HeldCamera&) = delete;
    HeldCamera& operator=(const HeldCamera&) = delete;
    ~HeldCamera();

    // open_camera() on link; returns its result.
    int open();
    void close();
};

// A virtual bus per test, with libusb started on it; TearDown stops libusb
// and detaches the bus, so the next test starts from nothing.
class CameraTest : public ::testing::Test {
protected:
    // Devices in bus order. Use with ASSERT_NO_FATAL_FAILURE.
    void attach(const std::vector<std::shared_ptr<vcam::Device>>& devices, bool start_usb = true);
    // One case on a scripted still-image camera of its own, attached, held
    // open for run, and detached again: whatever a case leaves behind (a
    // fault planned, a halt, bytes queued) cannot reach the next case.
    void on_fresh_camera(const std::function<void(vcam::Device&, const camera::CameraLink&)>& run);
    void TearDown() override;

private:
    bool attached_ = false;
};

}  // namespace camera_test
