/*
 * Ends a camera test's server and turns the dump left on disk into a CameraRecord, and runs
 * gphoto2 against the box from the client namespace. The record is read only after the process has
 * ended, since the dump is written at that point. It comes from three places under camera_dump_:
 * the out directory, objects.txt with its objects directory, and control.txt.
 * start_server_with_camera() has to come first, as it sets both camera_ and camera_dump_.
 */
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
        // Needs all four characters of an escape; a cut-off one at the end is copied as it stands.
        // For "a\x20b", i is 1 at the backslash, "20" becomes one space, and i moves to 4 so that
        // the loop goes on at "b".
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
    // Only the manner of ending counts here: a non-zero exit status still lets the dump be read.
    if (status == -1 || !WIFEXITED(status)) {
        record.error = "vcam-serve did not end by itself; log: " + read_file(camera_->log);
        return record;
    }
    std::vector<std::string> names;
    if (!directory_names(camera_dump_ + "/out", &names)) {
        record.error = "no dump in " + camera_dump_ + "; log: " + read_file(camera_->log);
        return record;
    }
    // Directory order is unspecified, and record.out must follow the order of the transfers.
    std::sort(names.begin(), names.end());  // zero-padded numbers
    for (const std::string& name : names) record.out.push_back(read_bytes(camera_dump_ + "/out/" + name));

    std::istringstream objects(read_file(camera_dump_ + "/objects.txt"));
    std::string line;
    for (int i = 0; i < 100000 && std::getline(objects, line); ++i) {
        std::istringstream fields(line);
        std::string handle, size, name;
        // Extraction stops at white space, so a space in a name has to arrive escaped. If a name
        // occurs twice, the later line wins.
        if (!(fields >> handle >> size >> name)) continue;
        record.objects[unescape(name)] = read_bytes(camera_dump_ + "/objects/" + handle);
    }
    // "TYPE REQUEST VALUE INDEX DATA" in hex, DATA "-" when there is none.
    std::istringstream control(read_file(camera_dump_ + "/control.txt"));
    for (int i = 0; i < 100000 && std::getline(control, line); ++i) {
        std::istringstream fields(line);
        std::string type, request, value, index, data;
        if (!(fields >> type >> request >> value >> index >> data)) continue;
        ClassRequest r;
        r.request_type = static_cast<uint8_t>(strtoul(type.c_str(), nullptr, 16));
        r.request = static_cast<uint8_t>(strtoul(request.c_str(), nullptr, 16));
        r.value = static_cast<uint16_t>(strtoul(value.c_str(), nullptr, 16));
        r.index = static_cast<uint16_t>(strtoul(index.c_str(), nullptr, 16));
        // Two digits make a byte: "0a1b" gives 0x0a, 0x1b.
        for (size_t at = 0; data != "-" && at + 1 < data.size(); at += 2) {
            r.data.push_back(static_cast<uint8_t>(strtoul(data.substr(at, 2).c_str(), nullptr, 16)));
        }
        record.class_requests.push_back(std::move(r));
    }
    // Set last, so every early return leaves ok false with error filled in.
    record.ok = true;
    return record;
}

int CameraTest::gphoto2(const std::vector<std::string>& args, std::string* output) {
    const std::vector<std::string> env = gphoto2_env(dir_ + "/home");
    return run_argv_in(net_.client, gphoto2_argv(box_address, args), gphoto2_timeout_ms, output,
                       env);
}

}  // namespace systest
