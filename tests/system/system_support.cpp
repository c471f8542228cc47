/*
 * Builds the command line and environment for running gphoto2 as a client, sends discovery
 * searches, and holds the expected handshake answers. The host name in the arguments and the GUID
 * in the settings file both come from admitted_identity(), so a run needs gphoto2_argv and
 * gphoto2_env together.
 */
#include "system_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

namespace systest {

namespace {

// "56:6f:...": the GUID line of gphoto2's settings file.
std::string guid_setting(const ptpip_client::Identity& identity) {
    std::string text;
    for (size_t i = 0; i < identity.guid.size(); ++i) {
        char hex[4];
        snprintf(hex, sizeof hex, "%02x", identity.guid[i]);
        if (i > 0) text += ":";
        text += hex;
    }
    return text;
}

std::string name_of(const ptpip_client::Identity& identity) {
    std::string name;
    // Keeps only the low byte of each 16-bit unit, so the name must be plain ASCII to survive.
    for (uint16_t unit : identity.name) name.push_back(static_cast<char>(unit));
    return name;
}

}  // namespace

std::vector<std::string> gphoto2_argv(const std::string& address,
                                      const std::vector<std::string>& args) {
    // After the script, sh takes the client's name as $0 and args as "$@", so neither is parsed as
    // shell text; address is pasted into the script and is.
    std::vector<std::string> argv = {
        "unshare", "--uts", "/bin/sh", "-c",
        "hostname \"$0\" && exec gphoto2 --port ptpip:" + address +
            " --camera 'PTP/IP Camera' \"$@\"",
        name_of(ptpip_client::admitted_identity())};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> gphoto2_env(const std::string& home) {
    // An existing directory is fine; a directory that could not be made shows up when the settings
    // file is written.
    mkdir(home.c_str(), 0700);
    mkdir((home + "/.gphoto").c_str(), 0700);
    // Without the final newline gphoto2 would make up a random GUID instead.
    EXPECT_TRUE(write_file(home + "/.gphoto/settings",
                           "ptp2_ip=guid=" + guid_setting(ptpip_client::admitted_identity()) +
                               "\n"));
    return {"HOME=" + home, "LC_ALL=C"};
}

const std::vector<uint8_t> expected_command_ack = {
    0x30, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x11, 0x11, 0x11, 0x11, 0x30, 0x40,
    0x55, 0x00, 0x6E, 0x00, 0x6B, 0x00, 0x6E, 0x00, 0x6F, 0x00, 0x77, 0x00, 0x6E, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};
const std::vector<uint8_t> expected_event_ack = {0x08, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00};

bool search_answered(int send_fd, int listen_fd, const char* to, int searches, int wait_ms,
                     ptpip_client::Datagram* hello) {
    // Three searches of 1000 ms give up after about 3 s. Silence only returns false, so a test may
    // expect it.
    for (int i = 0; i < searches; ++i) {
        if (!ptpip_client::send_datagram(send_fd, to, ptpip_client::discovery_port,
                                         ptpip_client::bytes_of(ptpip_client::search_text()))) {
            ADD_FAILURE() << "the search could not be sent";
            return false;
        }
        if (ptpip_client::wait_hello(listen_fd, wait_ms, hello)) return true;
    }
    return false;
}

bool create_network(const std::string& tag, Network* out, std::string* error) {
    // Unqualified, the name would find only the three-argument function above, which hides
    // netproc's.
    return netproc::create_network("vxsys-", tag, out, error);
}

}  // namespace systest
