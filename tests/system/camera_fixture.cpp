#include "camera_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace systest {

namespace {

// gphoto2 can take a while under the sanitizers; this only bounds a hang.
constexpr int gphoto2_timeout_ms = 120000;

// Undoes the dump's escaping of names: "\xNN" stands for one byte.
std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            std::string hex = text.substr(i + 2, 2);
            out.push_back(static_cast<char>(strtol(hex.c_str(), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

CameraRecord CameraTest::stop_camera() {
    CameraRecord record;
    if (camera_ == nullptr) {
        record.error = "no camera was started";
        return record;
    }
    // vcam-serve passes SIGTERM on to the server and writes its dump once
    // the server has ended.
    int status = stop(*camera_, 10000);
    if (status == -1 || !WIFEXITED(status)) {
        record.error = "vcam-serve did not end by itself; log: " + read_file(camera_->log);
        return record;
    }
    std::vector<std::string> names;
    if (!directory_names(camera_dump_ + "/out", &names)) {
        record.error = "no dump in " + camera_dump_ + "; log: " + read_file(camera_->log);
        return record;
    }
    std::sort(names.begin(), names.end());  // zero-padded numbers
    for (const std::string& name : names) record.out.push_back(read_bytes(camera_dump_ + "/out/" + name));

    std::istringstream objects(read_file(camera_dump_ + "/objects.txt"));
    std::string line;
    for (int i = 0; i < 100000 && std::getline(objects, line); ++i) {
        std::istringstream fields(line);
        std::string handle, size, name;
        if (!(fields >> handle >> size >> name)) continue;
        record.objects[unescape(name)] = read_bytes(camera_dump_ + "/objects/" + handle);
    }
    record.ok = true;
    return record;
}

int CameraTest::gphoto2(const std::vector<std::string>& args, std::string* output) {
    const std::vector<std::string> env = gphoto2_env(dir_ + "/home");
    return run_argv_in(net_.client, gphoto2_argv(box_address, args), gphoto2_timeout_ms, output,
                       env);
}

}  // namespace systest
