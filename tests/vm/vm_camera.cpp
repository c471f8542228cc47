/*
 * Builds a temporary folder of reproducible bytes, boots a guest with that folder attached as a
 * USB camera, and runs host clients against the guest's server. The folder must exist before the
 * device spec is built, since the spec carries its path. Clients run inside the VM's network
 * namespace and hand back plain text, which the parsers here turn into maps by file name. The
 * bytes kept in memory beside the path let a test compare a download with what was written.
 */
#include "vm_camera.h"

#include <cstdlib>
#include <sstream>
#include <utility>

#include "system_support.h"

namespace vmcam {

namespace {

// A 64 MiB download through the emulated guest takes a few seconds; this
// only bounds a hang.
constexpr int client_bound_ms = 180000;
// The check tool's own discovery window: the server answers one search per
// 3-second pass, and the tool searches every second.
constexpr const char* discovery_window_s = "4";
// A camera plugged in at boot is on the guest's bus within a second or two.
constexpr int enumerate_ms = 30000;

}  // namespace

// path starts out empty here, so the assignment finds no tree of its own to remove.
Folder::Folder(Folder&& other) noexcept { *this = std::move(other); }

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        if (!path.empty()) netproc::remove_tree(path);
        // Emptying the source's path hands over ownership: its destructor then skips remove_tree,
        // which would otherwise delete the directory now owned here.
        path = std::exchange(other.path, "");
        files = std::move(other.files);
    }
    return *this;
}

Folder::~Folder() {
    if (!path.empty()) netproc::remove_tree(path);
}

std::string pattern(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    // A xorshift state of zero stays zero forever. The added 1 makes seed 0 start from 1 instead
    // of yielding nothing but zero bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        // xorshift32: cheap, and no two files or offsets alike.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

// Seeds count up from 1 in list order, so the same list gives the same bytes on each run. If a
// write fails, the local folder's destructor removes the partial directory and *out is left
// untouched.
bool make_folder(const std::vector<std::pair<std::string, size_t>>& files, Folder* out) {
    Folder folder;
    folder.path = netproc::make_temp_dir("vmcam");
    if (folder.path.empty()) return false;
    uint32_t seed = 1;
    for (const auto& [name, size] : files) {
        folder.files[name] = pattern(size, seed++);
        if (!netproc::write_file(folder.path + "/" + name, folder.files[name])) return false;
    }
    *out = std::move(folder);
    return true;
}

std::string mtp_spec(const Folder& folder, const std::string& id) {
    return "usb-mtp,bus=ehci.0,rootdir=" + folder.path + ",readonly=off,id=" + id;
}

// home goes first, then the members in reverse order of declaration: vm is destroyed before
// folder, so the directory the camera serves outlasts it.
Guest::~Guest() {
    if (!home.empty()) netproc::remove_tree(home);
}

void start_guest(const std::vector<std::pair<std::string, size_t>>& files,
                 const std::string& camera_id, vmrig::Config config, Guest* out) {
    if (!make_folder(files, &out->folder)) {
        out->error = "cannot make the camera folder";
        return;
    }
    out->home = netproc::make_temp_dir("vmhome");
    if (!camera_id.empty()) {
        config.qemu_args.insert(config.qemu_args.end(),
                                {"-device", mtp_spec(out->folder, camera_id)});
    }
    if (out->home.empty() || !vmrig::boot(config, &out->vm, &out->error)) return;
    if (!camera_id.empty() && !vmrig::wait_usb_devices(out->vm, 1, enumerate_ms)) {
        out->error = "the camera did not enumerate\n" + vmrig::console_tail(out->vm);
        return;
    }
    // Reached only after boot and, with a camera, after enumeration; each earlier return leaves up
    // false.
    out->up = true;
}

int gphoto2(const Guest& guest, const std::vector<std::string>& args, std::string* output) {
    return gphoto2(guest.vm, guest.home + "/home", args, output);
}

int gphoto2(const vmrig::Vm& vm, const std::string& home_dir, const std::vector<std::string>& args,
            std::string* output) {
    const std::vector<std::string> env = systest::gphoto2_env(home_dir);
    return netproc::run_argv_in(vm.netns, systest::gphoto2_argv(vmrig::guest_address, args),
                                client_bound_ms, output, env);
}

// Unlike the blocking calls, no time limit applies here: the caller has to wait for the process or
// stop it.
netproc::Process spawn_gphoto2(const vmrig::Vm& vm, const std::string& home_dir,
                               const std::vector<std::string>& args, const std::string& log) {
    const std::vector<std::string> env = systest::gphoto2_env(home_dir);
    return netproc::spawn_in(vm.netns, systest::gphoto2_argv(vmrig::guest_address, args), log,
                             env);
}

std::map<std::string, int> gphoto2_numbers(const std::string& listing) {
    // "#1     NAME.JPG   rd   100 KB image/jpeg"
    std::map<std::string, int> numbers;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] != '#') continue;
        std::istringstream fields(line.substr(1));
        int number = 0;
        std::string name;
        // For the sample row, the text after '#' yields 1 and then NAME.JPG. Extraction stops at
        // whitespace, and a name listed twice keeps its last number.
        if (fields >> number >> name) numbers[name] = number;
    }
    return numbers;
}

std::string gphoto2_folder(const std::string& listing) {
    // "There is no file in folder '/'." comes first; the storage holds them.
    std::string marker = "files in folder '";
    size_t at = listing.find(marker);
    if (at == std::string::npos) {
        // The singular form is matched from its start, because a shorter "file in folder '" would
        // also hit the "There is no file" line and return '/'.
        marker = "There is 1 file in folder '";
        at = listing.find(marker);
    }
    if (at == std::string::npos) return "";
    at += marker.size();
    size_t end = listing.find('\'', at);
    return end == std::string::npos ? "" : listing.substr(at, end - at);
}

int check(const vmrig::Vm& vm, const std::vector<std::string>& args, std::string* output) {
    std::vector<std::string> argv = {VX_CHECK_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return netproc::run_argv_in(vm.netns, argv, client_bound_ms, output);
}

std::map<std::string, uint32_t> check_handles(const std::string& listing) {
    // "    HANDLE          SIZE  DATE                 NAME", then one row each.
    std::map<std::string, uint32_t> handles;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string handle, size, date, time, name;
        // The heading has only four words, so the fifth extraction fails and the row is skipped. A
        // file row has five, as date and time are separate fields.
        if (!(fields >> handle >> size >> date >> time >> name)) continue;
        char* end = nullptr;
        unsigned long h = strtoul(handle.c_str(), &end, 10);
        // The handle must be decimal to its last character, which drops other lines that happen to
        // have five words.
        if (end != nullptr && *end == '\0' && !handle.empty()) handles[name] = static_cast<uint32_t>(h);
    }
    return handles;
}

uint64_t tap_received(const vmrig::Vm& vm) {
    std::string out;
    netproc::run_argv_in(vm.netns, {"cat", "/sys/class/net/vxtap/statistics/rx_bytes"}, 5000, &out);
    // The counter is cumulative, so callers compare two readings. Output that doesn't begin with a
    // number reads as 0.
    return strtoull(out.c_str(), nullptr, 10);
}

// Returns at the first run that exits 0; a false result has used up all tries, and with tries 0
// nothing is run.
bool discovery_answers(const vmrig::Vm& vm, int tries) {
    std::string output;
    for (int i = 0; i < tries; ++i) {
        if (check(vm, {"--timeout", discovery_window_s}, &output) == 0) return true;
    }
    return false;
}

}  // namespace vmcam
