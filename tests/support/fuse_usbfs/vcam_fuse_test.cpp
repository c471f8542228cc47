// The FUSE camera as a kernel's usbfs would show it, driven with raw usbdevfs
// ioctls (no libusb), so every answer is seen as it comes: the bus tree and
// descriptors, URBs in flight, discards, poll wake-ups, the pending-bytes
// bound; and that nothing stays mounted outside.
//
// Inside.* run as vcam-fuse's command (ctest starts `vcam-fuse -- this
// --gtest_filter=Inside.*`): the default layout, one PTP camera.
// InsideEvents.* run as the command of a vcam-fuse with timed events.
// Outside.* start vcam-fuse themselves.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuse_usbfs/vcam_fuse.h"
#include "vcam/vcam.h"

namespace {

constexpr const char* camera_node = "/dev/bus/usb/001/002";
constexpr uint8_t bulk_in = vcam::still_image_bulk_in;
constexpr uint8_t bulk_out = vcam::still_image_bulk_out;
// Bounds a wait for a reply that comes at once; no speed requirement.
constexpr int reply_bound_ms = 5000;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One URB with its own buffer, kept at a fixed address until reaped.
struct Transfer {
    std::unique_ptr<usbdevfs_urb> urb = std::make_unique<usbdevfs_urb>();
    std::vector<uint8_t> buffer;
};

std::unique_ptr<Transfer> bulk(uint8_t endpoint, std::vector<uint8_t> bytes) {
    auto t = std::make_unique<Transfer>();
    t->buffer = std::move(bytes);
    t->urb->type = USBDEVFS_URB_TYPE_BULK;
    t->urb->endpoint = endpoint;
    t->urb->buffer = t->buffer.data();
    t->urb->buffer_length = static_cast<int>(t->buffer.size());
    return t;
}

class Inside : public ::testing::Test {
protected:
    void SetUp() override {
        fd_ = open(camera_node, O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd_, 0) << camera_node << ": " << strerror(errno)
                          << " (run as vcam-fuse's command)";
        unsigned int interface = 0;
        ASSERT_EQ(ioctl(fd_, USBDEVFS_CLAIMINTERFACE, &interface), 0) << strerror(errno);
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
    }

    int submit(Transfer& t) { return ioctl(fd_, USBDEVFS_SUBMITURB, t.urb.get()) == 0 ? 0 : errno; }

    // The next reaped URB, or null (EAGAIN) when none is complete.
    usbdevfs_urb* reap() {
        usbdevfs_urb* urb = nullptr;
        if (ioctl(fd_, USBDEVFS_REAPURBNDELAY, &urb) != 0) {
            EXPECT_EQ(errno, EAGAIN);
            return nullptr;
        }
        return urb;
    }

    // poll() as libusb waits: true when POLLOUT came within ms.
    bool reapable_within(int ms) {
        pollfd p{fd_, POLLOUT, 0};
        return poll(&p, 1, ms) == 1 && (p.revents & POLLOUT);
    }

    std::unique_ptr<Transfer> close_session_command() {
        return bulk(bulk_out, vcam::container(vcam::container_command, ptp::op_close_session, 7));
    }

    int fd_ = -1;
};

TEST_F(Inside, BusShowsTheCameraBehindARootHub) {
    DIR* dir = opendir("/dev/bus/usb/001");
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
        dirent* entry = readdir(dir);
        if (entry == nullptr) break;
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(dir);
    EXPECT_EQ(names, (std::vector<std::string>{"001", "002"}));
    // libusb must take the usbfs scan: no sysfs here.
    EXPECT_EQ(read_text("/sys/bus/usb/devices/uevent"), "");
}

// read(): the device descriptor (16-bit fields in this CPU's order, which
// is little-endian here) and the configuration descriptors.
TEST_F(Inside, ReadGivesTheDescriptors) {
    std::vector<uint8_t> bytes(4096);
    ssize_t n = pread(fd_, bytes.data(), bytes.size(), 0);
    ASSERT_GT(n, 18);
    bytes.resize(static_cast<size_t>(n));
    auto device = vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::scripted);
    EXPECT_EQ(bytes, vcam::descriptors(*device));
    uint16_t vendor = 0;
    memcpy(&vendor, bytes.data() + 8, sizeof vendor);
    EXPECT_EQ(vendor, vcam::still_image_layout().vendor_id);
}

TEST_F(Inside, SeveralInUrbsInFlightCompleteInOrderAndDiscardsComeBackAsEnoent) {
    auto first = bulk(bulk_in, std::vector<uint8_t>(512));
    auto second = bulk(bulk_in, std::vector<uint8_t>(512));
    auto third = bulk(bulk_in, std::vector<uint8_t>(512));
    for (Transfer* t : {first.get(), second.get(), third.get()}) ASSERT_EQ(submit(*t), 0);
    EXPECT_EQ(reap(), nullptr) << "nothing is complete before the camera has a reply";
    EXPECT_FALSE(reapable_within(50));

    auto command = close_session_command();
    ASSERT_EQ(submit(*command), 0);
    ASSERT_TRUE(reapable_within(reply_bound_ms));
    // The OUT URB and the oldest IN URB, which took the 12-byte response.
    std::vector<usbdevfs_urb*> reaped;
    for (int i = 0; i < 10; ++i) {
        usbdevfs_urb* urb = reap();
        if (urb == nullptr) break;
        reaped.push_back(urb);
    }
    ASSERT_EQ(reaped.size(), 2u);
    EXPECT_TRUE(std::find(reaped.begin(), reaped.end(), command->urb.get()) != reaped.end());
    ASSERT_TRUE(std::find(reaped.begin(), reaped.end(), first->urb.get()) != reaped.end());
    EXPECT_EQ(first->urb->status, 0);
    ASSERT_EQ(first->urb->actual_length, 12);
    vcam::ParsedContainer response;
    ASSERT_TRUE(vcam::parse_container(
        std::vector<uint8_t>(first->buffer.begin(), first->buffer.begin() + 12), &response));
    EXPECT_EQ(response.type, vcam::container_response);
    EXPECT_EQ(response.transaction_id, 7u);
    EXPECT_EQ(command->urb->actual_length, 12);

    // The two still waiting are discarded; each is reaped with -ENOENT.
    EXPECT_EQ(ioctl(fd_, USBDEVFS_DISCARDURB, third->urb.get()), 0);
    EXPECT_EQ(ioctl(fd_, USBDEVFS_DISCARDURB, second->urb.get()), 0);
    ASSERT_TRUE(reapable_within(reply_bound_ms));
    usbdevfs_urb* a = reap();
    usbdevfs_urb* b = reap();
    EXPECT_EQ(a, third->urb.get());
    EXPECT_EQ(b, second->urb.get());
    EXPECT_EQ(third->urb->status, -ENOENT);
    EXPECT_EQ(second->urb->status, -ENOENT);
    EXPECT_EQ(reap(), nullptr);
    // A URB already reaped cannot be discarded.
    EXPECT_NE(ioctl(fd_, USBDEVFS_DISCARDURB, first->urb.get()), 0);
    EXPECT_EQ(errno, EINVAL);
}

// usbfs_memory_mb: the buffers of URBs not yet reaped stay within 16 MiB.
TEST_F(Inside, SubmitsAboveTheMemoryBoundFailWithEnomemUntilReaped) {
    const size_t half = vcam::usbfs_memory_limit / 2;
    auto a = bulk(bulk_in, std::vector<uint8_t>(half));
    auto b = bulk(bulk_in, std::vector<uint8_t>(half));
    auto c = bulk(bulk_in, std::vector<uint8_t>(1));
    ASSERT_EQ(submit(*a), 0);
    ASSERT_EQ(submit(*b), 0) << "exactly the bound is allowed";
    EXPECT_EQ(submit(*c), ENOMEM);
    // Discarded but not reaped: still counted, as usbfs counts it.
    ASSERT_EQ(ioctl(fd_, USBDEVFS_DISCARDURB, a->urb.get()), 0);
    EXPECT_EQ(submit(*c), ENOMEM);
    ASSERT_EQ(reap(), a->urb.get());
    EXPECT_EQ(submit(*c), 0);
    ASSERT_EQ(ioctl(fd_, USBDEVFS_DISCARDURB, b->urb.get()), 0);
    ASSERT_EQ(ioctl(fd_, USBDEVFS_DISCARDURB, c->urb.get()), 0);
    EXPECT_EQ(reap(), b->urb.get());
    EXPECT_EQ(reap(), c->urb.get());
}

TEST_F(Inside, PollerWaitingForAReplyIsWokenWhenItCompletes) {
    auto in = bulk(bulk_in, std::vector<uint8_t>(512));
    ASSERT_EQ(submit(*in), 0);
    bool woken = false;
    // A poller already waiting when the command goes out.
    std::thread waiter([&] { woken = reapable_within(reply_bound_ms); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto command = close_session_command();
    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(submit(*command), 0);
    waiter.join();
    EXPECT_TRUE(woken);
    // Woken by the notification, long before the bound.
    EXPECT_LT(std::chrono::steady_clock::now() - sent,
              std::chrono::milliseconds(reply_bound_ms / 2));
    EXPECT_NE(reap(), nullptr);
    EXPECT_NE(reap(), nullptr);
}

TEST_F(Inside, InterfaceRequestsReachTheCamera) {
    unsigned int missing = 5;
    EXPECT_NE(ioctl(fd_, USBDEVFS_CLAIMINTERFACE, &missing), 0);
    EXPECT_EQ(errno, ENOENT);
    usbdevfs_getdriver driver{};
    driver.interface = 0;
    ASSERT_EQ(ioctl(fd_, USBDEVFS_GETDRIVER, &driver), 0) << strerror(errno);
    EXPECT_STREQ(driver.driver, "usbfs") << "claimed by this file";
    unsigned int interface = 0;
    ASSERT_EQ(ioctl(fd_, USBDEVFS_RELEASEINTERFACE, &interface), 0);
    EXPECT_NE(ioctl(fd_, USBDEVFS_GETDRIVER, &driver), 0);
    EXPECT_EQ(errno, ENODATA);
    uint32_t caps = 0;
    ASSERT_EQ(ioctl(fd_, USBDEVFS_GET_CAPABILITIES, &caps), 0);
    EXPECT_TRUE(caps & USBDEVFS_CAP_BULK_SCATTER_GATHER);
    // GET_CONFIGURATION, as libusb asks it while enumerating.
    uint8_t configuration = 0;
    usbdevfs_ctrltransfer control{};
    control.bRequestType = 0x80;
    control.bRequest = 0x08;
    control.wLength = 1;
    control.timeout = 1000;
    control.data = &configuration;
    EXPECT_EQ(ioctl(fd_, USBDEVFS_CONTROL, &control), 1);
    EXPECT_EQ(configuration, 1);
}

// ---- InsideEvents ------------------------------------------------------------
// Run as the command of vcam-fuse with a stalled event pipe, an object that
// appears and a stream of numbered events (see CMakeLists.txt): the model
// sends events only in a session.

constexpr uint8_t interrupt_in = vcam::still_image_interrupt_in;
// The most URBs one wait reaps; bounds the loops below.
constexpr int reap_limit = 1000;

std::unique_ptr<Transfer> interrupt(size_t length) {
    auto t = bulk(interrupt_in, std::vector<uint8_t>(length));
    t->urb->type = USBDEVFS_URB_TYPE_INTERRUPT;
    return t;
}

class InsideEvents : public Inside {
protected:
    // Reaps until t's URB is among the reaped ones; false when it does not
    // complete within reply_bound_ms.
    bool reaped(const Transfer& t) {
        for (int i = 0; i < reap_limit; ++i) {
            // Taken out once seen: a later URB may get the same address.
            auto found = std::find(done_.begin(), done_.end(), t.urb.get());
            if (found != done_.end()) {
                done_.erase(found);
                return true;
            }
            if (!reapable_within(reply_bound_ms)) {
                return false;
            }
            while (usbdevfs_urb* urb = reap()) {
                done_.push_back(urb);
            }
        }
        return false;
    }

    // One operation on the bulk pipes; its response container.
    vcam::ParsedContainer operation(uint16_t code, uint32_t tid, const std::vector<uint32_t>& params) {
        auto command = bulk(bulk_out, vcam::container(vcam::container_command, code, tid, params));
        auto response = bulk(bulk_in, std::vector<uint8_t>(512));
        vcam::ParsedContainer parsed{};
        EXPECT_EQ(submit(*command), 0);
        EXPECT_EQ(submit(*response), 0);
        EXPECT_TRUE(reaped(*command) && reaped(*response));
        EXPECT_TRUE(vcam::parse_container(
            std::vector<uint8_t>(response->buffer.begin(),
                                 response->buffer.begin() + response->urb->actual_length),
            &parsed));
        return parsed;
    }

    // The next event, by one interrupt URB that takes it whole.
    vcam::ParsedContainer event() {
        auto t = interrupt(64);
        vcam::ParsedContainer parsed{};
        EXPECT_EQ(submit(*t), 0);
        EXPECT_TRUE(reaped(*t));
        EXPECT_EQ(t->urb->status, 0);
        EXPECT_TRUE(vcam::parse_container(
            std::vector<uint8_t>(t->buffer.begin(), t->buffer.begin() + t->urb->actual_length), &parsed));
        EXPECT_EQ(parsed.type, vcam::container_event);
        EXPECT_EQ(parsed.length, static_cast<uint32_t>(t->urb->actual_length));
        return parsed;
    }

    std::vector<usbdevfs_urb*> done_;
};

TEST_F(InsideEvents, StallThenNothingOutsideASessionThenTheModelsEventsInOrder) {
    // The script's stall holds until CLEAR_HALT.
    for (int i = 0; i < 2; ++i) {
        auto stalled = interrupt(64);
        ASSERT_EQ(submit(*stalled), 0);
        ASSERT_TRUE(reaped(*stalled));
        EXPECT_EQ(stalled->urb->status, -EPIPE) << i;
    }
    unsigned int endpoint = interrupt_in;
    ASSERT_EQ(ioctl(fd_, USBDEVFS_CLEAR_HALT, &endpoint), 0) << strerror(errno);

    // No session: nothing comes, and a discard brings the URB back.
    auto waiting = interrupt(64);
    ASSERT_EQ(submit(*waiting), 0);
    EXPECT_FALSE(reapable_within(300));
    ASSERT_EQ(ioctl(fd_, USBDEVFS_DISCARDURB, waiting->urb.get()), 0);
    ASSERT_TRUE(reaped(*waiting));
    EXPECT_EQ(waiting->urb->status, -ENOENT);

    ASSERT_EQ(operation(ptp::op_open_session, 0, {1}).code, ptp::rc_ok);
    vcam::ParsedContainer added = event();
    EXPECT_EQ(added.code, vcam::ptp_event_object_added);
    const uint32_t live = vcam::ptp_initial_object_count + 1;
    EXPECT_EQ(added.params, std::vector<uint32_t>{live});

    // The stream, numbered from 1, with the capture's two events among it
    // after the capture's response.
    ASSERT_EQ(operation(ptp::op_initiate_capture, 4, {0, 0}).code, ptp::rc_ok);
    uint32_t next_number = 1;
    bool object_added = false;
    bool complete = false;
    for (int i = 0; i < reap_limit && !complete; ++i) {
        vcam::ParsedContainer e = event();
        if (e.code == vcam::ptp_event_object_info_changed) {
            ASSERT_EQ(e.params, std::vector<uint32_t>{next_number});
            ++next_number;
        } else if (e.code == vcam::ptp_event_object_added) {
            EXPECT_EQ(e.params, std::vector<uint32_t>{live + 1});
            EXPECT_EQ(e.transaction_id, 0u);
            object_added = true;
        } else {
            ASSERT_EQ(e.code, vcam::ptp_event_capture_complete);
            EXPECT_TRUE(object_added) << "CaptureComplete before ObjectAdded";
            EXPECT_EQ(e.transaction_id, 4u);
            EXPECT_TRUE(e.params.empty());
            complete = true;
        }
    }
    EXPECT_TRUE(complete);
    EXPECT_GT(next_number, 1u) << "no event of the stream";
    EXPECT_EQ(operation(ptp::op_close_session, 5, {}).code, ptp::rc_ok);
}

// ---- Outside ---------------------------------------------------------------

// Whether any process is still in the mount namespace ns ("mnt:[N]").
bool namespace_in_use(const std::string& ns) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return true;
    bool found = false;
    for (int i = 0; i < 100000 && !found; ++i) {
        dirent* entry = readdir(proc);
        if (entry == nullptr) break;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char link[64] = {};
        std::string path = std::string("/proc/") + entry->d_name + "/ns/mnt";
        found = readlink(path.c_str(), link, sizeof link - 1) > 0 && ns == link;
    }
    closedir(proc);
    return found;
}

// Killed outright, vcam-fuse takes its command with it, and its mount
// namespace (the only place the camera was ever mounted) goes with the last
// process in it.
TEST(Outside, NothingStaysMountedWhenVcamFuseIsKilled) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        execl(VCAM_FUSE_PATH, VCAM_FUSE_PATH, "--", "/bin/sh", "-c",
              "readlink /proc/self/ns/mnt; grep -c ' vcam-usbfs ' /proc/self/mountinfo; "
              "exec sleep 60",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string seen;
    for (int i = 0; i < 100 && std::count(seen.begin(), seen.end(), '\n') < 2; ++i) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) break;
        char chunk[128];
        ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        seen.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    std::istringstream lines(seen);
    std::string ns, mounts;
    std::getline(lines, ns);
    std::getline(lines, mounts);
    ASSERT_EQ(ns.rfind("mnt:[", 0), 0u) << seen;
    EXPECT_EQ(mounts, "1") << "the command sees the camera mounted";
    char own[64] = {};
    ASSERT_GT(readlink("/proc/self/ns/mnt", own, sizeof own - 1), 0);
    EXPECT_NE(ns, own) << "the command runs in a namespace of its own";
    EXPECT_TRUE(namespace_in_use(ns));

    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    // The command gets SIGTERM from the kernel as vcam-fuse dies; bounded wait.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !namespace_in_use(ns);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "a process is left in " << ns;
}

}  // namespace
