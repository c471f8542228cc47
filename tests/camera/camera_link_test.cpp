// Finding, opening and claiming the camera, against libusb over the virtual
// bus: which device and interface are chosen, the endpoints, kernel drivers,
// refused opens and claims, probes, and that nothing is left held.
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "camera/camera_link.h"
#include "camera/container.h"
#include "camera_fixture.h"
#include "vcam/bus.h"
#include "vcam/vcam.h"

namespace camera_test {
namespace {

using vcam::class_hid;
using vcam::class_mass_storage;
using vcam::class_still_image;
using vcam::class_vendor;

// Keeps the order of the layouts, so an index into a case's device list also names the device made
// from it. The expected held device is looked up that way.
std::vector<std::shared_ptr<vcam::Device>> make_devices(const std::vector<vcam::DeviceLayout>& layouts) {
    std::vector<std::shared_ptr<vcam::Device>> devices;
    for (const auto& layout : layouts) {
        devices.push_back(vcam::make_device(layout, vcam::Behaviour::scripted));
    }
    return devices;
}

// An empty list counts as none open, which lets the case without devices go through the same
// checks as the others.
bool none_open(const std::vector<std::shared_ptr<vcam::Device>>& devices) {
    for (const auto& device : devices) {
        if (vcam::open_count(*device) != 0) {
            return false;
        }
    }
    return true;
}

// Asks by the number each interface carries in the layout, not by its position, because that is
// how the virtual bus records a claim.
bool any_claimed(const vcam::Device& device) {
    for (const auto& interface : vcam::layout(device).interfaces) {
        if (vcam::claimed(device, interface.number)) {
            return true;
        }
    }
    return false;
}

// A single still image interface numbered 0, with its endpoints listed in the order given. The
// cases with two bulk endpoints of one direction depend on that order.
vcam::DeviceLayout still_image_with(std::vector<vcam::Endpoint> endpoints) {
    return layout_of({interface_of(0, class_still_image, std::move(endpoints))});
}

// Differs from the plain still image camera in the configuration alone, so if it is passed over,
// that is the reason.
vcam::DeviceLayout without_configuration() {
    vcam::DeviceLayout layout = vcam::still_image_layout();
    layout.has_configuration = false;
    return layout;
}

// Interfaces 0 (mass storage), 1 (HID), 2 (still image): the camera stands
// third, and its bInterfaceNumber is its position.
vcam::DeviceLayout still_image_third() {
    // No endpoint address is shared between the interfaces. Had the mass storage interface been
    // chosen by mistake, the link would show 0x81 and 0x02 instead of 0x84 and 0x05.
    return layout_of({interface_of(0, class_mass_storage, {bulk_in(0x81), bulk_out(0x02)}),
                      interface_of(1, class_hid, {interrupt_in(0x83)}),
                      interface_of(2, class_still_image,
                                   {bulk_in(0x84), bulk_out(0x05), interrupt_in(0x86)})});
}

// Alternate setting 0 of another class, alternate setting 1 a still image one.
vcam::DeviceLayout still_image_alt_setting_1() {
    // The two settings have different bulk addresses, so the result tells which one was read: 0x85
    // and 0x06 from setting 0, 0x81 and 0x02 from setting 1.
    vcam::Interface interface = interface_of(0, class_vendor, {bulk_in(0x85), bulk_out(0x06)});
    vcam::AltSetting still;
    still.interface_class = class_still_image;
    still.endpoints = {bulk_in(0x81), bulk_out(0x02), interrupt_in(0x83)};
    interface.alt_settings.push_back(still);
    return layout_of({interface});
}

// ---- Which device, interface and endpoints --------------------------------------

struct ChoiceCase {
    const char* name;
    std::vector<vcam::DeviceLayout> devices;  // bus order
    int probe;                                // probe mode's result
    // An index into devices. With -1 the fields after it are not compared and the table fills them
    // with 0.
    int held;                                 // device held after open mode, -1: result 0
    int32_t interface_number;
    uint8_t bulk_in_endpoint;
    uint8_t bulk_out_endpoint;
    // Checked against the virtual bus, while interface_number is checked against what the link
    // recorded; a link could hold the right number and still have claimed another interface.
    int claimed_number;  // bInterfaceNumber claimed on the held device
};

// Names the case in test listings instead of its bytes.
void PrintTo(const ChoiceCase& c, std::ostream* out) { *out << c.name; }

class CameraChoiceTest : public CameraTest, public ::testing::WithParamInterface<ChoiceCase> {};

// Runs the probe first and the real open second on the same bus, since the two may differ: a still
// image interface lacking a bulk endpoint is seen by the probe (1) but cannot be opened (0).
// Afterwards no handle and no claim may remain, whatever the result was.
TEST_P(CameraChoiceTest, ProbeAndOpenChooseTheFirstStillImageSetting) {
    const ChoiceCase& c = GetParam();
    auto devices = make_devices(c.devices);
    ASSERT_NO_FATAL_FAILURE(attach(devices));

    // A null link asks for a probe: it reports whether a camera is there and gives the caller
    // nothing to close.
    EXPECT_EQ(camera::open_camera(nullptr), c.probe);
    EXPECT_TRUE(none_open(devices)) << "a probe opens nothing";

    HeldCamera camera;
    EXPECT_EQ(camera.open(), c.held >= 0 ? 1 : 0);
    if (c.held >= 0) {
        const vcam::Device& held = *devices[c.held];
        EXPECT_EQ(camera.link.interface_number, c.interface_number);
        EXPECT_EQ(camera.link.bulk_in_endpoint, c.bulk_in_endpoint);
        EXPECT_EQ(camera.link.bulk_out_endpoint, c.bulk_out_endpoint);
        EXPECT_EQ(vcam::open_count(held), 1);
        EXPECT_TRUE(vcam::claimed(held, c.claimed_number));
        // The other devices must have no handle on them. With two cameras, device 0 is held and
        // device 1 has to stay at 0.
        for (size_t i = 0; i < devices.size(); ++i) {
            if (static_cast<int>(i) != c.held) {
                EXPECT_EQ(vcam::open_count(*devices[i]), 0) << "device " << i;
            }
        }
    }
    // Closed here and not left to the destructor, which would run after the checks below. It does
    // nothing if the open failed, so those cases show that open_camera() cleaned up by itself.
    camera.close();
    // The close may arrive late, so the handles are waited for first; the claims are then read
    // once, without waiting.
    EXPECT_TRUE(settles([&] { return none_open(devices); }));
    for (const auto& device : devices) {
        EXPECT_FALSE(any_claimed(*device));
    }
}

// After the name and the devices come the probe's result, the index of the held device, the link's
// interface number, bulk IN and bulk OUT, and the claimed number. In CameraAfterOtherClass, for
// example, "1, 1, 0, 0x81, 0x02, 0" means that the probe finds a camera and device 1 is held
// through interface 0. The last three rows pair a probe of 1 with a held index of -1.
const ChoiceCase choice_cases[] = {
    {"NoDevice", {}, 0, -1, 0, 0, 0, 0},
    {"OtherClassOnly", {vcam::other_class_layout()}, 0, -1, 0, 0, 0, 0},
    {"StillImage", {vcam::still_image_layout()}, 1, 0, 0, 0x81, 0x02, 0},
    {"CameraAfterOtherClass", {vcam::other_class_layout(), vcam::still_image_layout()}, 1, 1, 0,
     0x81, 0x02, 0},
    {"FirstOfTwoCameras", {vcam::still_image_layout(), vcam::still_image_layout()}, 1, 0, 0, 0x81,
     0x02, 0},
    {"DeviceWithoutConfigurationPassedOver", {without_configuration(), vcam::still_image_layout()},
     1, 1, 0, 0x81, 0x02, 0},
    {"OnlyDeviceWithoutConfiguration", {without_configuration()}, 0, -1, 0, 0, 0, 0},
    {"StillImageThirdInterface", {still_image_third()}, 1, 0, 2, 0x84, 0x05, 2},
    {"StillImageAltSetting1", {still_image_alt_setting_1()}, 1, 0, 0, 0x81, 0x02, 0},
    {"InterruptEndpointIgnored", {still_image_with({interrupt_in(0x83), bulk_in(0x81), bulk_out(0x02)})},
     1, 0, 0, 0x81, 0x02, 0},
    {"LastBulkInWins", {still_image_with({bulk_in(0x81), bulk_in(0x84), bulk_out(0x02)})}, 1, 0, 0,
     0x84, 0x02, 0},
    {"LastBulkOutWins", {still_image_with({bulk_out(0x02), bulk_in(0x81), bulk_out(0x06)})}, 1, 0,
     0, 0x81, 0x06, 0},
    {"BulkInOnly", {still_image_with({bulk_in(0x81), interrupt_in(0x83)})}, 1, -1, 0, 0, 0, 0},
    {"BulkOutOnly", {still_image_with({bulk_out(0x02)})}, 1, -1, 0, 0, 0, 0},
    {"NoEndpoints", {still_image_with({})}, 1, -1, 0, 0, 0, 0},
};

// The row's name becomes the last part of the test's name. GoogleTest needs these names to be
// unique and without spaces, so a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(Layouts, CameraChoiceTest, ::testing::ValuesIn(choice_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The first match ends the search ----------------------------------------------

struct FirstMatchCase {
    const char* name;
    vcam::DeviceLayout first;  // a still-image device that cannot serve
};

// Names the case in test listings instead of its bytes.
void PrintTo(const FirstMatchCase& c, std::ostream* out) { *out << c.name; }

// Takes a plain function pointer, so a lambda passed here must not capture anything. The change is
// made to a fresh still image layout, which leaves the other rows unaffected.
vcam::DeviceLayout still_image_where(void (*change)(vcam::DeviceLayout&)) {
    vcam::DeviceLayout layout = vcam::still_image_layout();
    change(layout);
    return layout;
}

class FirstMatchTest : public CameraTest, public ::testing::WithParamInterface<FirstMatchCase> {};

// The second camera is in full working order, so a search that went on after a failure would
// return 1. A result of 0 with the second device unopened and unclaimed shows that the first match
// settles the outcome, even when it cannot be used.
TEST_P(FirstMatchTest, SecondCameraIsNeverTried) {
    auto first = vcam::make_device(GetParam().first, vcam::Behaviour::scripted);
    auto second = vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::scripted);
    ASSERT_NO_FATAL_FAILURE(attach({first, second}));

    HeldCamera camera;
    EXPECT_EQ(camera.open(), 0);
    EXPECT_EQ(vcam::open_count(*second), 0);
    EXPECT_FALSE(any_claimed(*second));
    // Some refusals come after the device has been opened, as with a failed claim. The handle must
    // then be given back inside open_camera(), because the fixture closes nothing after a failed
    // open.
    EXPECT_TRUE(settles([&] { return vcam::open_count(*first) == 0; })) << "handle left open";
    EXPECT_FALSE(any_claimed(*first));
    // A probe does not depend on the open succeeding, so it still answers 1 for a camera that has
    // just refused.
    EXPECT_EQ(camera::open_camera(nullptr), 1) << "the probe still sees a camera";
}

// Each row makes the first camera unusable for a different reason: the open, the claim, the kernel
// driver, or a missing bulk OUT endpoint.
const FirstMatchCase first_match_cases[] = {
    {"OpenRefused", still_image_where([](vcam::DeviceLayout& l) { l.open_errno = EACCES; })},
    {"ClaimRefused", still_image_where([](vcam::DeviceLayout& l) { l.claim_errno = EBUSY; })},
    {"DriverStuck",
     still_image_where([](vcam::DeviceLayout& l) { l.kernel_driver = vcam::KernelDriver::stuck; })},
    {"BulkInOnly", still_image_with({bulk_in(0x81)})},
};

INSTANTIATE_TEST_SUITE_P(Refusals, FirstMatchTest, ::testing::ValuesIn(first_match_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Kernel drivers, refused opens and claims ---------------------------------------

struct ClaimCase {
    const char* name;
    vcam::KernelDriver driver;
    // This and claim_errno are the errors the virtual device answers with; 0 lets the call
    // succeed.
    int open_errno;
    int claim_errno;
    int result;
    // Expected both right after the open and after the close, so one value covers the whole case.
    bool bound_after_open;  // a kernel driver is bound after open_camera
};

// Names the case in test listings instead of its bytes.
void PrintTo(const ClaimCase& c, std::ostream* out) { *out << c.name; }

class ClaimTest : public CameraTest, public ::testing::WithParamInterface<ClaimCase> {};

// Combines a kernel driver's state with refusals of the open and the claim, and checks three
// things apart: the result, whether the driver is still bound, and whether the interface is
// claimed. A failed open can still have changed the driver's state, so the result alone would not
// show it.
TEST_P(ClaimTest, DriverAndClaimDecideTheResult) {
    const ClaimCase& c = GetParam();
    vcam::DeviceLayout layout = vcam::still_image_layout();
    layout.kernel_driver = c.driver;
    layout.open_errno = c.open_errno;
    layout.claim_errno = c.claim_errno;
    auto device = vcam::make_device(layout, vcam::Behaviour::scripted);
    ASSERT_NO_FATAL_FAILURE(attach({device}));

    HeldCamera camera;
    EXPECT_EQ(camera.open(), c.result);
    EXPECT_EQ(vcam::driver_bound(*device, 0), c.bound_after_open);
    // Read before the close: a failed open must have left no claim even at this point.
    EXPECT_EQ(vcam::claimed(*device, 0), c.result == 1);
    if (c.result == 1) {
        EXPECT_EQ(vcam::open_count(*device), 1);
    }
    camera.close();
    EXPECT_TRUE(settles([&] { return vcam::open_count(*device) == 0; }));
    EXPECT_FALSE(vcam::claimed(*device, 0));
    // A detached driver is never attached again, on success or failure.
    EXPECT_EQ(vcam::driver_bound(*device, 0), c.bound_after_open);
}

// The last two failures with a detachable driver show the order of the steps. When the claim is
// busy, the driver has already been detached and stays so (false). When the open is refused, the
// detach is not reached and the driver remains bound (true).
const ClaimCase claim_cases[] = {
    {"NoDriver", vcam::KernelDriver::none, 0, 0, 1, false},
    {"DetachableDriver", vcam::KernelDriver::detachable, 0, 0, 1, false},
    {"StuckDriver", vcam::KernelDriver::stuck, 0, 0, 0, true},
    {"ClaimBusy", vcam::KernelDriver::none, 0, EBUSY, 0, false},
    {"DetachedThenClaimBusy", vcam::KernelDriver::detachable, 0, EBUSY, 0, false},
    {"OpenNotPermitted", vcam::KernelDriver::none, EACCES, 0, 0, false},
    {"OpenNotPermittedDriverStaysBound", vcam::KernelDriver::detachable, EACCES, 0, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Drivers, ClaimTest, ::testing::ValuesIn(claim_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The interface is named by its bInterfaceNumber -------------------------------

using InterfaceNumberTest = CameraTest;

// The kernel names an interface by its bInterfaceNumber, and a configuration
// need not list its interfaces in number order: the driver checks, the
// claim and the release all use the camera's own number, whatever its
// position.
TEST_F(InterfaceNumberTest, ItsOwnNumberNotItsPositionIsClaimed) {
    // The names go to SCOPED_TRACE and not into test names, so they may contain spaces.
    struct Case {
        std::string name;
        vcam::DeviceLayout layout;
        int number;  // the camera's bInterfaceNumber
    };
    // In both layouts the camera stands at position 2 but has another number, 0 or 5. Code that
    // used the position would touch the mass storage interface in the first case and a number that
    // does not exist in the second.
    const Case cases[] = {
        // Numbers 2, 1, 0: the camera third, numbered 0; interface 2 is the
        // mass-storage one.
        {"numbered backwards",
         layout_of({interface_of(2, vcam::class_mass_storage, {bulk_in(0x85), bulk_out(0x06)}),
                    interface_of(1, vcam::class_hid, {interrupt_in(0x87)}),
                    interface_of(0, vcam::class_still_image, {bulk_in(0x81), bulk_out(0x02)})}),
         0},
        // Third, numbered 5, and no interface numbered 2.
        {"a number beyond the count",
         layout_of({interface_of(0, vcam::class_mass_storage, {bulk_in(0x85), bulk_out(0x06)}),
                    interface_of(1, vcam::class_hid, {interrupt_in(0x87)}),
                    interface_of(5, vcam::class_still_image, {bulk_in(0x81), bulk_out(0x02)})}),
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vcam::DeviceLayout layout = c.layout;
        // With drivers bound to the other interfaces too, detaching the wrong one becomes visible
        // below.
        layout.kernel_driver = vcam::KernelDriver::detachable;
        auto device = vcam::make_device(layout, vcam::Behaviour::scripted);
        ASSERT_NO_FATAL_FAILURE(attach({device}));
        {
            // The inner scope ends the hold before TearDown() stops libusb, also when an assertion
            // leaves the test early.
            HeldCamera camera;
            ASSERT_EQ(camera.open(), 1);
            EXPECT_EQ(camera.link.interface_number, c.number);
            EXPECT_EQ(camera.link.bulk_in_endpoint, 0x81);
            EXPECT_EQ(camera.link.bulk_out_endpoint, 0x02);
            EXPECT_TRUE(vcam::claimed(*device, c.number));
            EXPECT_FALSE(vcam::driver_bound(*device, c.number)) << "its own driver detached";
            // Goes through the remaining interfaces by number. For the camera numbered 0 these are
            // 2 and 1: neither may be claimed, and both must keep their drivers.
            for (const vcam::Interface& other : layout.interfaces) {
                if (other.number != c.number) {
                    EXPECT_FALSE(vcam::claimed(*device, other.number)) << +other.number;
                    EXPECT_TRUE(vcam::driver_bound(*device, other.number))
                        << "another interface's driver is left alone: " << +other.number;
                }
            }
            camera.close();
            EXPECT_FALSE(vcam::claimed(*device, c.number)) << "released by its number";
        }
        // Detaches this case's bus before the next case attaches its own. GoogleTest calls
        // TearDown() once more after the test, when the bus is already marked as detached.
        TearDown();
    }
}

// ---- Probes ----------------------------------------------------------------------

using ProbeTest = CameraTest;

// A probe during a session must neither add a handle nor disturb the claim. The counts show the
// first, and a session reset over the held link shows that transfers still get through.
TEST_F(ProbeTest, ProbeWhileHeldLeavesTheClaim) {
    auto device = vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::scripted);
    ASSERT_NO_FATAL_FAILURE(attach({device}));

    HeldCamera camera;
    ASSERT_EQ(camera.open(), 1);
    // Repeated, so that a handle left by each probe would add up in the count below.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(camera::open_camera(nullptr), 1);
    }
    EXPECT_EQ(vcam::open_count(*device), 1);
    EXPECT_TRUE(vcam::claimed(*device, 0));
    // The held camera still works.
    vcam::push_response(*device, ptp::rc_ok, 0);
    // The queued response carries transaction 0, so the reset has to use that number for the
    // response to match.
    camera.pipe.next_transaction = 0;
    camera::reset_camera_session(camera.link);
    // The reset is one exchange: a single request out and a single response in.
    EXPECT_EQ(vcam::out_transfers(*device).size(), 1u);
    EXPECT_EQ(vcam::in_transfer_count(*device), 1);
}

// libusb was never initialised in this process (start_usb not called, or
// stopped): it has no default context, and a call into it would crash.
TEST_F(ProbeTest, UsbNotStartedAnswersNoCamera) {
    // The camera is on the bus and only libusb is not started, so an answer of 0 cannot come from
    // an empty bus.
    auto device = vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::scripted);
    ASSERT_NO_FATAL_FAILURE(attach({device}, false));
    // Checks the precondition: an earlier test in the same process may have started libusb, and
    // its TearDown() must have stopped it.
    ASSERT_EQ(camera::usb_started(), 0);

    EXPECT_EQ(camera::open_camera(nullptr), 0);
    HeldCamera camera;
    EXPECT_EQ(camera.open(), 0);
    EXPECT_EQ(vcam::open_count(*device), 0);
}

// ---- Nothing is left behind --------------------------------------------------------

using ResourceTest = CameraTest;

// Repeats probes and whole sessions often enough for a small leak to show: one descriptor lost per
// session would leave 60 above the baseline. The device of another class comes first on the bus,
// so the searches meet it before the camera, and it must end without a handle.
TEST_F(ResourceTest, ManyProbesAndSessionsLeaveHandlesAndFdsFlat) {
    constexpr int probes = 300;
    constexpr int sessions = 60;
    auto other = vcam::make_device(vcam::other_class_layout(), vcam::Behaviour::scripted);
    auto device = vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::scripted);
    ASSERT_NO_FATAL_FAILURE(attach({other, device}));

    // One of each first: libusb and the attachment set up what they keep.
    {
        HeldCamera camera;
        ASSERT_EQ(camera::open_camera(nullptr), 1);
        ASSERT_EQ(camera.open(), 1);
    }
    // The baseline has to wait for the first close to finish. A descriptor still open at that
    // moment would be counted in it and could hide a later leak.
    ASSERT_TRUE(settles([&] { return vcam::open_count(*device) == 0; }));
    const int baseline = open_fd_count();

    for (int i = 0; i < probes; ++i) {
        ASSERT_EQ(camera::open_camera(nullptr), 1);
    }
    for (int i = 0; i < sessions; ++i) {
        // Declared inside the loop, so each round ends with its destructor closing the camera.
        HeldCamera camera;
        ASSERT_EQ(camera.open(), 1);
        // The previous session's close may still be on its way.
        ASSERT_TRUE(settles([&] { return vcam::open_count(*device) == 1; })) << "session " << i;
        // One response is queued per session, to be read by that session's reset.
        vcam::push_response(*device, ptp::rc_ok, 0);
        // Numbered 0 as every session's reset is: its reply is its own.
        camera.pipe.next_transaction = 0;
        camera::reset_camera_session(camera.link);
    }
    EXPECT_TRUE(settles([&] { return vcam::open_count(*device) == 0; }));
    EXPECT_EQ(vcam::open_count(*other), 0);
    // Fewer descriptors than before are accepted; what must not happen is growth.
    EXPECT_TRUE(settles([&] { return open_fd_count() <= baseline; }))
        << "fds: " << open_fd_count() << " now, " << baseline << " before";
    // The first session above made no reset, so the total is 60 and not 61. A higher count would
    // mean that some reset needed more than one read.
    EXPECT_EQ(vcam::in_transfer_count(*device), sessions);
}

}  // namespace
}  // namespace camera_test
