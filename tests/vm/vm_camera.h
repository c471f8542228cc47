// QEMU's usb-mtp as the guest's camera, and the host-side clients of the
// VM rig's camera tests: gphoto2 and the check tool in the rig's namespace.
// usb-mtp is an MTP responder nobody on this project wrote; it serves the
// files of a host folder and takes uploads into it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "netproc.h"
#include "vm_rig.h"

namespace vmcam {

// A camera folder of files with known bytes, removed with its owner.
struct Folder {
    std::string path;
    std::map<std::string, std::string> files;  // name -> bytes

    Folder() = default;
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();
};

// Bytes that differ from file to file and from offset to offset.
std::string pattern(size_t size, uint32_t seed);
// A fresh folder holding name -> size files of pattern bytes. Names end in
// .JPG: gphoto2 refuses to download an object of undefined format.
bool make_folder(const std::vector<std::pair<std::string, size_t>>& files, Folder* out);

// The -device / device_add spec of usb-mtp on the rig's EHCI serving folder.
std::string mtp_spec(const Folder& folder, const std::string& id);

// One guest of a test suite or benchmark with its camera folder and a
// folder for the clients (gphoto2's HOME, downloads), removed with it.
struct Guest {
    Folder folder;
    vmrig::Vm vm;
    std::string home;
    std::string error;  // why it is not up
    bool up = false;

    Guest() = default;
    Guest(const Guest&) = delete;
    Guest& operator=(const Guest&) = delete;
    ~Guest();
};
// Makes the folder of files and boots config; with camera_id given, usb-mtp
// is plugged in at boot under that id and the guest waits until it has
// enumerated it. out->up tells, out->error why not.
void start_guest(const std::vector<std::pair<std::string, size_t>>& files,
                 const std::string& camera_id, vmrig::Config config, Guest* out);

// gphoto2 against the server in the guest, its own HOME under home_dir;
// stdout and stderr in *output. Bounded (a hang counts as -1).
int gphoto2(const vmrig::Vm& vm, const std::string& home_dir, const std::vector<std::string>& args,
            std::string* output);
// gphoto2 as above with the guest's client folder as its home.
int gphoto2(const Guest& guest, const std::vector<std::string>& args, std::string* output);
// The same, started in the background (for a case that acts meanwhile).
netproc::Process spawn_gphoto2(const vmrig::Vm& vm, const std::string& home_dir,
                               const std::vector<std::string>& args, const std::string& log);
// gphoto2 --list-files output: file name -> gphoto2's number for it.
std::map<std::string, int> gphoto2_numbers(const std::string& listing);
// The folder that holds files: "There are N files in folder '/store_...'".
std::string gphoto2_folder(const std::string& listing);

// The check tool (VX_CHECK_PATH) in the rig's namespace; its exit code.
int check(const vmrig::Vm& vm, const std::vector<std::string>& args, std::string* output);
// --list output: file name -> handle.
std::map<std::string, uint32_t> check_handles(const std::string& listing);

// Bytes the host side of the tap has received so far (the guest's sending).
uint64_t tap_received(const vmrig::Vm& vm);

// Polls the check tool's discovery until a box answers (want true) or until
// one search window passes silent (want false); bounded by tries.
bool discovery_answers(const vmrig::Vm& vm, int tries);

}  // namespace vmcam
