// What installs the server on a box: the OpenWrt package (unpacked and read
// back the way opkg would), and the systemd unit, its system user and the
// udev rule that lets that user reach a camera.
#include <fnmatch.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "system_support.h"

namespace {

using systest::read_bytes;
using systest::read_file;

constexpr int command_bound_ms = 60000;

int run(const std::vector<std::string>& argv, std::string* output = nullptr,
        const std::vector<std::string>& env = {}) {
    std::string ignored;
    return systest::run_argv_in("", argv, command_bound_ms, output != nullptr ? output : &ignored,
                                env);
}

std::string source(const std::string& path) { return std::string(VX_SOURCE_DIR) + "/" + path; }

class Packaging : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = systest::make_temp_dir("packaging");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        if (HasFailure()) {
            fprintf(stderr, "test files kept in %s\n", dir_.c_str());
        } else {
            systest::remove_tree(dir_);
        }
    }
    std::string dir_;
};

// ---- OpenWrt package ----------------------------------------------------------

constexpr const char* ipk_name = "vornaktetherix_1.0-1_mips_24kc.ipk";

// "Key: value" lines; continuation lines (leading space) join the previous value.
std::map<std::string, std::string> control_fields(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::istringstream in(text);
    std::string line, last;
    for (int i = 0; i < 1000 && std::getline(in, line); ++i) {
        if (!line.empty() && line[0] == ' ' && !last.empty()) {
            fields[last] += "\n" + line;
            continue;
        }
        size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        last = line.substr(0, colon);
        fields[last] = line.substr(colon + 2);
    }
    return fields;
}

// One line of `tar tv`: mode, owner, size, path.
struct Member {
    std::string mode;
    std::string owner;
    std::string path;
};

std::vector<Member> tar_listing(const std::string& archive) {
    std::string text;
    EXPECT_EQ(run({"tar", "--numeric-owner", "-tvzf", archive}, &text), 0) << text;
    std::vector<Member> members;
    std::istringstream in(text);
    std::string line;
    for (int i = 0; i < 1000 && std::getline(in, line); ++i) {
        std::istringstream fields(line);
        Member m;
        std::string size, date, time;
        if (fields >> m.mode >> m.owner >> size >> date >> time >> m.path) members.push_back(m);
    }
    return members;
}

class Ipk : public Packaging {
protected:
    // Builds the package from the box binary, into a directory named
    // relative to the working directory as make ipk names it, and unpacks
    // it into dir_/x.
    void build_and_unpack() {
        std::string output;
        ASSERT_EQ(run({"sh", "-c", "cd \"$0\" && \"$1\" \"$2\" out", dir_, source("scripts/ipk.sh"),
                       VX_BOX_BINARY},
                      &output),
                  0)
            << output;
        package_ = dir_ + "/out/" + ipk_name;
        ASSERT_EQ(run({"mkdir", "-p", dir_ + "/x/control", dir_ + "/x/data"}), 0);
        ASSERT_EQ(run({"sh", "-c", "cd \"$0\" && ar x \"$1\"", dir_ + "/x", package_}, &output), 0)
            << output;
        for (const char* part : {"control", "data"}) {
            ASSERT_EQ(run({"tar", "-xzf", dir_ + "/x/" + part + ".tar.gz", "-C",
                           dir_ + "/x/" + part}, &output),
                      0)
                << output;
        }
    }
    std::string package_;
};

TEST_F(Ipk, IsAnArchiveOfTheThreeMembersInOpkgsOrder) {
    ASSERT_NO_FATAL_FAILURE(build_and_unpack());
    std::string members;
    ASSERT_EQ(run({"ar", "t", package_}, &members), 0) << members;
    EXPECT_EQ(members, "debian-binary\ncontrol.tar.gz\ndata.tar.gz\n");
    EXPECT_EQ(read_file(dir_ + "/x/debian-binary"), "2.0\n");
    // Another reader of the same format takes it whole: dpkg-deb, whose
    // checks of the ar layout are those opkg makes. (It warns that Debian
    // names no architecture with "_", which OpenWrt's names have.)
    std::string fields;
    ASSERT_EQ(run({"dpkg-deb", "--field", package_, "Package", "Architecture"}, &fields), 0)
        << fields;
    EXPECT_NE(("\n" + fields).find("\nPackage: vornaktetherix\nArchitecture: mips_24kc\n"),
              std::string::npos)
        << fields;
}

TEST_F(Ipk, ControlFieldsAreThoseOpkgExpects) {
    ASSERT_NO_FATAL_FAILURE(build_and_unpack());
    auto fields = control_fields(read_file(dir_ + "/x/control/control"));
    const std::pair<const char*, const char*> expected[] = {
        {"Package", "vornaktetherix"}, {"Version", "1.0-1"},        {"Architecture", "mips_24kc"},
        {"Section", "utils"},          {"Source", "vornaktetherix"}, {"Depends", "kmod-usb-core"},
    };
    for (const auto& [key, value] : expected) {
        EXPECT_EQ(fields[key], value) << key;
    }
    for (const char* key : {"Maintainer", "License", "Description"}) {
        EXPECT_FALSE(fields[key].empty()) << key;
    }
    // The bytes of what it installs.
    size_t installed = read_bytes(dir_ + "/x/data/usr/bin/vornaktetherix-server").size() +
                       read_bytes(dir_ + "/x/data/etc/init.d/vornaktetherix").size();
    EXPECT_EQ(fields["Installed-Size"], std::to_string(installed));
}

TEST_F(Ipk, InstallsTheBoxBinaryAndTheInitScriptOwnedByRoot) {
    ASSERT_NO_FATAL_FAILURE(build_and_unpack());
    EXPECT_TRUE(read_bytes(dir_ + "/x/data/usr/bin/vornaktetherix-server") ==
                read_bytes(VX_BOX_BINARY))
        << "the packaged binary is not the box binary";
    EXPECT_EQ(read_file(dir_ + "/x/data/etc/init.d/vornaktetherix"),
              read_file(source("packaging/openwrt/vornaktetherix")));

    struct Expected {
        const char* archive;
        std::vector<std::pair<std::string, std::string>> files;  // path, mode
    };
    const Expected archives[] = {
        {"data.tar.gz",
         {{"./usr/bin/vornaktetherix-server", "-rwxr-xr-x"},
          {"./etc/init.d/vornaktetherix", "-rwxr-xr-x"}}},
        {"control.tar.gz",
         {{"./control", "-rw-r--r--"}, {"./postinst", "-rwxr-xr-x"}, {"./prerm", "-rwxr-xr-x"}}},
    };
    for (const Expected& archive : archives) {
        SCOPED_TRACE(archive.archive);
        std::vector<Member> members = tar_listing(dir_ + "/x/" + archive.archive);
        size_t files = 0;
        for (const Member& m : members) {
            EXPECT_EQ(m.owner, "0/0") << m.path;
            if (m.mode[0] == '-') ++files;
        }
        EXPECT_EQ(files, archive.files.size()) << "no other files";
        for (const auto& [path, mode] : archive.files) {
            bool found = false;
            for (const Member& m : members) {
                if (m.path == path) {
                    found = true;
                    EXPECT_EQ(m.mode, mode) << path;
                }
            }
            EXPECT_TRUE(found) << path;
        }
    }
}

// Into an image being built (IPKG_INSTROOT): postinst enables the init
// script, prerm disables it again. On a box the scripts call the init
// script's enable/start and stop/disable.
TEST_F(Ipk, InstallEnablesTheInitScriptAndRemovalDisablesIt) {
    ASSERT_NO_FATAL_FAILURE(build_and_unpack());
    const std::string image = dir_ + "/image";
    const std::vector<std::string> env = {"IPKG_INSTROOT=" + image};
    std::string output;
    ASSERT_EQ(run({"sh", dir_ + "/x/control/postinst"}, &output, env), 0) << output;
    for (const char* link : {"S95vornaktetherix", "K10vornaktetherix"}) {
        char target[256] = {};
        ASSERT_GT(readlink((image + "/etc/rc.d/" + link).c_str(), target, sizeof target - 1), 0)
            << link;
        EXPECT_STREQ(target, "../init.d/vornaktetherix");
    }
    ASSERT_EQ(run({"sh", dir_ + "/x/control/prerm"}, &output, env), 0) << output;
    struct stat st;
    EXPECT_NE(lstat((image + "/etc/rc.d/S95vornaktetherix").c_str(), &st), 0);
    EXPECT_NE(lstat((image + "/etc/rc.d/K10vornaktetherix").c_str(), &st), 0);

    const std::string postinst = read_file(dir_ + "/x/control/postinst");
    const std::string prerm = read_file(dir_ + "/x/control/prerm");
    EXPECT_NE(postinst.find("/etc/init.d/vornaktetherix enable"), std::string::npos);
    EXPECT_NE(prerm.find("/etc/init.d/vornaktetherix stop"), std::string::npos);
    EXPECT_NE(prerm.find("/etc/init.d/vornaktetherix disable"), std::string::npos);
    // The init script the package enables is the one OpenWrt numbers S95/K10.
    const std::string init = read_file(dir_ + "/x/data/etc/init.d/vornaktetherix");
    EXPECT_NE(init.find("START=95"), std::string::npos);
    EXPECT_NE(init.find("STOP=10"), std::string::npos);
}

TEST_F(Ipk, SameInputsGiveTheSameBytes) {
    ASSERT_NO_FATAL_FAILURE(build_and_unpack());
    std::vector<uint8_t> first = read_bytes(package_);
    std::string output;
    ASSERT_EQ(run({source("scripts/ipk.sh"), VX_BOX_BINARY, dir_ + "/again"}, &output), 0)
        << output;
    EXPECT_TRUE(first == read_bytes(dir_ + "/again/" + ipk_name));
}

// ---- systemd and udev -------------------------------------------------------

using Systemd = Packaging;

std::string unit_value(const std::string& unit, const std::string& key) {
    std::istringstream in(unit);
    std::string line;
    for (int i = 0; i < 1000 && std::getline(in, line); ++i) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return "";
}

// systemd-analyze verify against a root of its own (the host's unit files,
// the unit, the host build of the server at its ExecStart path), so it needs
// no running systemd and touches nothing of the host's.
TEST_F(Systemd, UnitVerifies) {
    const std::string root = dir_ + "/root";
    ASSERT_EQ(run({"mkdir", "-p", root + "/usr/lib/systemd", root + "/etc/systemd/system",
                   root + "/usr/bin"}),
              0);
    ASSERT_EQ(run({"cp", "-a", "/usr/lib/systemd/system", root + "/usr/lib/systemd/"}), 0);
    ASSERT_EQ(run({"cp", source("packaging/systemd/vornaktetherix.service"),
                   root + "/etc/systemd/system/"}),
              0);
    ASSERT_EQ(run({"cp", VX_SERVER_PATH, root + "/usr/bin/vornaktetherix-server"}), 0);
    std::string output;
    EXPECT_EQ(run({"systemd-analyze", "verify", "--root=" + root, "vornaktetherix.service"},
                  &output),
              0)
        << output;
    // Unknown keys and bad values are only warnings to verify, yet faults.
    EXPECT_EQ(output, "");
}

TEST_F(Systemd, ServiceRunsAsTheSystemUserThatSysusersCreates) {
    const std::string unit = read_file(source("packaging/systemd/vornaktetherix.service"));
    EXPECT_EQ(unit_value(unit, "User"), "vornaktetherix");
    EXPECT_EQ(unit_value(unit, "Group"), "vornaktetherix");
    EXPECT_EQ(unit_value(unit, "ExecStart"), "/usr/bin/vornaktetherix-server");

    const std::string root = dir_ + "/root";
    ASSERT_EQ(run({"mkdir", "-p", root + "/etc"}), 0);
    std::string output;
    ASSERT_EQ(run({"systemd-sysusers", "--root=" + root,
                   source("packaging/systemd/vornaktetherix.sysusers")},
                  &output),
              0)
        << output;
    const std::string passwd = read_file(root + "/etc/passwd");
    const std::string group = read_file(root + "/etc/group");
    size_t at = passwd.find("\nvornaktetherix:");
    if (passwd.rfind("vornaktetherix:", 0) == 0) at = 0;
    ASSERT_NE(at, std::string::npos) << passwd;
    // A system user (uid below 1000) without a login shell.
    std::string entry = passwd.substr(at == 0 ? 0 : at + 1);
    entry = entry.substr(0, entry.find('\n'));
    std::vector<std::string> fields;
    std::istringstream in(entry);
    for (std::string f; std::getline(in, f, ':');) fields.push_back(f);
    ASSERT_EQ(fields.size(), 7u) << entry;
    EXPECT_LT(std::stoi(fields[2]), 1000) << entry;
    EXPECT_EQ(fields[6], "/usr/sbin/nologin");
    EXPECT_NE(group.find("vornaktetherix:"), std::string::npos) << group;
}

// The rule's pattern, matched the way udev matches it (fnmatch), against
// ID_USB_INTERFACES as udev's usb_id builtin writes it.
TEST_F(Systemd, UdevRuleGivesTheGroupStillImageDevicesOnly) {
    const std::string rules = read_file(source("packaging/udev/70-vornaktetherix.rules"));
    // Every device but a usb_device (the whole device, not its interfaces)
    // leaves before the rule that grants access.
    EXPECT_NE(rules.find("SUBSYSTEM!=\"usb\", GOTO=\"vornaktetherix_end\""), std::string::npos);
    EXPECT_NE(rules.find("ENV{DEVTYPE}!=\"usb_device\", GOTO=\"vornaktetherix_end\""),
              std::string::npos);
    EXPECT_NE(rules.find("LABEL=\"vornaktetherix_end\""), std::string::npos);
    std::string rule;  // the one that grants access
    std::istringstream in(rules);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#' && line.find("GROUP=") != std::string::npos) rule = line;
    }
    ASSERT_FALSE(rule.empty());
    EXPECT_NE(rule.find("GROUP=\"vornaktetherix\""), std::string::npos);
    EXPECT_NE(rule.find("MODE=\"0660\""), std::string::npos);
    const std::string key = "ENV{ID_USB_INTERFACES}==\"";
    size_t at = rule.find(key);
    ASSERT_NE(at, std::string::npos) << rule;
    at += key.size();
    const std::string pattern = rule.substr(at, rule.find('"', at) - at);

    const std::pair<const char*, bool> cases[] = {
        {":060101:", true},                // a PTP camera
        {":ff0000:060101:", true},         // still-image interface second
        {":060101:ff0000:", true},         // and first of two
        {":080650:", false},               // a memory stick
        {":0e0100:0e0200:", false},        // a webcam (video)
        {":ff0601:", false},               // vendor class with 06 inside
        {":030101:", false},               // a keyboard
    };
    for (const auto& [interfaces, matches] : cases) {
        EXPECT_EQ(fnmatch(pattern.c_str(), interfaces, 0) == 0, matches) << interfaces;
    }
}

}  // namespace
