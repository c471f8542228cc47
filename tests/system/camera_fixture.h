// BoxTest with the virtual PTP camera attached: the server runs under
// vcam-serve, which holds the camera in its own process and reports what the
// camera received when it is stopped.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "box_fixture.h"

namespace systest {

// What the camera received, read back after vcam-serve has ended.
struct CameraRecord {
    bool ok = false;
    std::string error;
    std::vector<std::vector<uint8_t>> out;  // every OUT transfer, in order
    std::map<std::string, std::vector<uint8_t>> objects;  // name -> content, at the end
};

class CameraTest : public BoxTest {
protected:
    // Returns once the server listens (clients such as gphoto2 do not wait
    // for a listener that is not there yet).
    void start_server_with_camera() {
        camera_dump_ = dir_ + "/camera";
        camera_ = &start({VX_VCAM_SERVE_PATH, "--dump", camera_dump_, "--", VX_SERVER_PATH},
                         "vcam-serve.log");
        ASSERT_TRUE(wait_for_listener(box_address)) << read_file(camera_->log);
    }

    // Stops vcam-serve (and with it the server) and reads the camera's record.
    CameraRecord stop_camera();

    // Sends the search to the broadcast address until a hello comes (bounded
    // in tries): the first search of a test may reach the responder between
    // two passes, or before it has started.
    bool search_until_hello(int fd, const char* broadcast, ptpip_client::Datagram* hello) {
        for (int i = 0; i < 8; ++i) {
            if (!ptpip_client::send_datagram(fd, broadcast, ptpip_client::discovery_port,
                                             ptpip_client::bytes_of(ptpip_client::search_text()))) {
                return false;
            }
            if (ptpip_client::wait_hello(fd, 1500, hello)) return true;
        }
        return false;
    }

    // gphoto2 in the client namespace as the admitted client: its GUID from
    // a fresh settings file in a private HOME, its friendly name from its own
    // host name (a private UTS namespace). Returns its exit status.
    int gphoto2(const std::vector<std::string>& args, std::string* output);

    Process* camera_ = nullptr;
    std::string camera_dump_;
};

}  // namespace systest
