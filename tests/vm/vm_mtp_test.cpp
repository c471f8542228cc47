// A camera nobody on this project wrote: QEMU's usb-mtp on the guest's EHCI,
// driven by the shipped server through the guest kernel's usbfs, with
// gphoto2 and the check tool as clients on the host. One boot for all cases;
// they run in order (the upload before the delete that removes it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "check/exit_codes.h"
#include "vm_camera.h"
#include "vm_rig.h"

namespace {

vmcam::Guest* suite = nullptr;

// Three files up to 64 MiB; sizes not multiples of the 512-byte packet.
const std::vector<std::pair<std::string, size_t>> camera_files = {
    {"SMALL.JPG", 100000}, {"MIDDLE.JPG", (5u << 20) + 333}, {"BIG.JPG", 64u << 20}};

class VmMtp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        suite = new vmcam::Guest;
        vmcam::start_guest(camera_files, "cam", vmrig::default_config(), suite);
    }
    static void TearDownTestSuite() {
        delete suite;
        suite = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(suite->up) << suite->error; }
    void TearDown() override {
        if (HasFailure()) fprintf(stderr, "%s\n", vmrig::console_tail(suite->vm).c_str());
    }

    static int gphoto2(const std::vector<std::string>& args, std::string* output) {
        return vmcam::gphoto2(*suite, args, output);
    }
    // gphoto2's numbers for the files, and the folder they are in.
    static std::map<std::string, int> listing(std::string* folder) {
        std::string output;
        EXPECT_EQ(gphoto2({"--list-files"}, &output), 0) << output;
        if (folder != nullptr) *folder = vmcam::gphoto2_folder(output);
        return vmcam::gphoto2_numbers(output);
    }
};

TEST_F(VmMtp, GphotoSummaryDescribesTheCamera) {
    std::string output;
    ASSERT_EQ(gphoto2({"--summary"}, &output), 0) << output;
    EXPECT_NE(output.find("Manufacturer: QEMU"), std::string::npos) << output;
    EXPECT_NE(output.find("Storage Devices Summary"), std::string::npos) << output;
}

TEST_F(VmMtp, GphotoListsEveryFile) {
    std::string folder;
    const std::map<std::string, int> numbers = listing(&folder);
    EXPECT_EQ(folder.rfind("/store_", 0), 0u) << folder;
    for (const auto& [name, size] : camera_files) {
        EXPECT_EQ(numbers.count(name), 1u) << name;
    }
    EXPECT_EQ(numbers.size(), camera_files.size());
}

TEST_F(VmMtp, GphotoDownloadsAreByteIdentical) {
    const std::map<std::string, int> numbers = listing(nullptr);
    for (const auto& [name, size] : camera_files) {
        SCOPED_TRACE(name);
        ASSERT_EQ(numbers.count(name), 1u);
        const std::string path = suite->home + "/got-" + name;
        std::string output;
        ASSERT_EQ(gphoto2({"--get-file", std::to_string(numbers.at(name)), "--filename", path},
                          &output),
                  0)
            << output;
        const std::string got = netproc::read_file(path);
        EXPECT_EQ(got.size(), size);
        EXPECT_TRUE(got == suite->folder.files.at(name));
    }
}

// SendObjectInfo's response parameters (the new object's handle) reach
// gphoto2, which needs them; the file lands in the camera's folder.
TEST_F(VmMtp, GphotoUploadLandsByteIdentical) {
    std::string folder;
    listing(&folder);
    ASSERT_FALSE(folder.empty());
    const std::string name = "UPLOAD.JPG";
    const std::string bytes = vmcam::pattern(300001, 77);
    const std::string source = suite->home + "/" + name;
    ASSERT_TRUE(netproc::write_file(source, bytes));
    std::string output;
    EXPECT_EQ(gphoto2({"--upload-file", source, "--folder", folder}, &output), 0) << output;
    const std::string landed = netproc::read_file(suite->folder.path + "/" + name);
    EXPECT_EQ(landed.size(), bytes.size());
    EXPECT_TRUE(landed == bytes);
    suite->folder.files[name] = bytes;
}

TEST_F(VmMtp, GphotoDeletesAFile) {
    std::string folder;
    std::map<std::string, int> numbers = listing(&folder);
    const std::string victim = numbers.count("UPLOAD.JPG") ? "UPLOAD.JPG" : "SMALL.JPG";
    ASSERT_EQ(numbers.count(victim), 1u);
    std::string output;
    EXPECT_EQ(gphoto2({"--folder", folder, "--delete-file", std::to_string(numbers.at(victim))},
                      &output),
              0)
        << output;
    EXPECT_NE(access((suite->folder.path + "/" + victim).c_str(), F_OK), 0) << victim;
    numbers = listing(nullptr);
    EXPECT_EQ(numbers.count(victim), 0u);
    suite->folder.files.erase(victim);
}

// A file that appears in usb-mtp's folder during a session is an object
// added by the camera: its ObjectAdded reaches the client through the
// shipped server on the real kernel, by the interrupt endpoint.
TEST_F(VmMtp, AFileAppearingIsReportedAsObjectAdded) {
    std::string output;
    int rc = -1;
    std::thread watch([&] {
        rc = vmcam::check(suite->vm, {vmrig::guest_address, "--events", "8"}, &output);
    });
    // Once the watch has listed the folder (a few seconds at most here).
    sleep(4);
    const std::string name = "APPEARED.JPG";
    const std::string bytes = vmcam::pattern(5000, 77);
    const bool written = netproc::write_file(suite->folder.path + "/" + name, bytes);
    watch.join();
    ASSERT_TRUE(written);
    suite->folder.files[name] = bytes;
    ASSERT_EQ(rc, check::exit_ok) << output;
    EXPECT_NE(output.find("0x4002 ObjectAdded"), std::string::npos) << output;
}

TEST_F(VmMtp, CheckToolSummaryListingAndDownload) {
    std::string output;
    ASSERT_EQ(vmcam::check(suite->vm, {vmrig::guest_address}, &output), check::exit_ok) << output;
    EXPECT_NE(output.find("handshake passed, PTP session open"), std::string::npos) << output;
    EXPECT_NE(output.find("  manufacturer   QEMU"), std::string::npos) << output;
    EXPECT_NE(output.find("Session closed: the box works."), std::string::npos) << output;

    std::string list;
    ASSERT_EQ(vmcam::check(suite->vm, {vmrig::guest_address, "--list"}, &list), check::exit_ok)
        << list;
    const std::map<std::string, uint32_t> handles = vmcam::check_handles(list);
    for (const auto& [name, size] : camera_files) {
        if (suite->folder.files.count(name) == 0) continue;  // deleted above
        SCOPED_TRACE(name);
        ASSERT_EQ(handles.count(name), 1u) << list;
        char size_column[32];
        snprintf(size_column, sizeof size_column, "%12zu  ", size);
        EXPECT_NE(list.find(size_column), std::string::npos) << list;
        const std::string path = suite->home + "/check-" + name;
        ASSERT_EQ(vmcam::check(suite->vm,
                               {vmrig::guest_address, "--get", std::to_string(handles.at(name)),
                                "-o", path},
                               &output),
                  check::exit_ok)
            << output;
        EXPECT_TRUE(netproc::read_file(path) == suite->folder.files.at(name));
    }
}

}  // namespace
