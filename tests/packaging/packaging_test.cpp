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
    // it into dir_/x the way opkg reads it: gunzip, then tar, then each
    // inner tar.gz.
    void build_and_unpack() {
        std::string output;
        ASSERT_EQ(run({"sh", "-c", "cd \"$0\" && \"$1\" \"$2\" out", dir_, source("scripts/ipk.sh"),
                       VX_BOX_BINARY},
                      &output),
                  0)
            << output;
        package_ = dir_ + "/out/" + ipk_name;
        outer_ = dir_ + "/outer.tar";
        ASSERT_EQ(run({"sh", "-c", "gzip -dc \"$0\" > \"$1\"", package_, outer_}, &output), 0)
            << output;
        ASSERT_EQ(run({"mkdir", "-p", dir_ + "/x/control", dir_ + "/x/data"}), 0);
        ASSERT_EQ(run({"tar", "-xf", outer_, "-C", dir_ + "/x"}, &output), 0) << output;
        for (const char* part : {"control", "data"}) {
            ASSERT_EQ(run({"tar", "-xzf", dir_ + "/x/" + part + ".tar.gz", "-C",
                           dir_ + "/x/" + part}, &output),
                      0)
                << output;
        }
    }
    std::string package_;
    std::string outer_;  // the package, gunzipped
};

// opkg takes a package only as a gzip-compressed tar whose members are named
// as OpenWrt's ipkg-build names them; an ar archive is malformed to it.
TEST_F(Ipk, IsAGzippedTarOfTheThreeMembersAsIpkgBuildWritesIt) {
    ASSERT_NO_FATAL_FAILURE(build_and_unpack());
    std::vector<uint8_t> bytes = read_bytes(package_);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0x1f) << "gzip magic";
    EXPECT_EQ(bytes[1], 0x8b) << "gzip magic";
    std::string members;
    ASSERT_EQ(run({"tar", "-tf", outer_}, &members), 0) << members;
    EXPECT_EQ(members, "./debian-binary\n./data.tar.gz\n./control.tar.gz\n");
    EXPECT_EQ(read_file(dir_ + "/x/debian-binary"), "2.0\n");
    for (const Member& m : tar_listing(package_)) {
        EXPECT_EQ(m.owner, "0/0") << m.path;
        EXPECT_EQ(m.mode, "-rw-r--r--") << m.path;
    }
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

// ---- the maintainer scripts against a model of OpenWrt's rc.common ----------

// enable, disable and enabled as OpenWrt's /etc/rc.common does them (boot
// links S<START>name and K<STOP>name in $IPKG_INSTROOT/etc/rc.d); start and
// stop as procd's: start runs the init script's start_service. Every action
// is logged to $RC_LOG as "<root> <action>" (root: box or image), procd's
// calls to $RC_PROCD_LOG; the action named by $RC_FAIL fails.
constexpr const char* rc_common_model = R"sh(#!/bin/sh
initscript=$1
action=${2:-help}
shift 2
log() { echo "$ROOT_TAG $1" >> "$RC_LOG"; }
procd_open_instance() { echo "open_instance" >> "$RC_PROCD_LOG"; }
procd_set_param() { echo "set_param $*" >> "$RC_PROCD_LOG"; }
procd_close_instance() { echo "close_instance" >> "$RC_PROCD_LOG"; }
fails() { [ "$RC_FAIL" = "$1" ]; }
start() { log start; fails start && return 1; start_service; }
stop() { log stop; fails stop && return 1; return 0; }
disable() {
	log disable
	fails disable && return 1
	name="$(basename "${initscript}")"
	rm -f "$IPKG_INSTROOT"/etc/rc.d/S??$name
	rm -f "$IPKG_INSTROOT"/etc/rc.d/K??$name
}
enable() {
	log enable
	fails enable && return 1
	err=1
	name="$(basename "${initscript}")"
	[ "$START" ] && ln -sf "../init.d/$name" "$IPKG_INSTROOT/etc/rc.d/S${START}${name}" && err=0
	[ "$STOP" ] && ln -sf "../init.d/$name" "$IPKG_INSTROOT/etc/rc.d/K${STOP}${name}" && err=0
	return $err
}
enabled() {
	name="$(basename "${initscript}")"
	[ -x "$IPKG_INSTROOT/etc/rc.d/S${START}${name}" ]
}
. "$initscript"
$action "$@"
)sh";

class MaintainerScripts : public Ipk {
protected:
    void SetUp() override {
        Ipk::SetUp();
        ASSERT_NO_FATAL_FAILURE(build_and_unpack());
        // Two roots: the running system's /etc (bind-mounted over /etc in a
        // private mount namespace, so the host's is never touched) and an
        // image being built.
        for (const char* root : {"box", "image"}) {
            const std::string etc = dir_ + "/" + root + "/etc";
            ASSERT_EQ(run({"mkdir", "-p", etc + "/init.d", etc + "/rc.d"}), 0);
            std::string model = rc_common_model;
            model.replace(model.find("$ROOT_TAG"), 9, root);
            ASSERT_TRUE(systest::write_file(etc + "/rc.common", model));
            ASSERT_EQ(run({"install", "-m", "755", dir_ + "/x/data/etc/init.d/vornaktetherix",
                           etc + "/init.d/vornaktetherix"}),
                      0);
        }
    }
    std::string etc(bool image) const { return dir_ + (image ? "/image/etc" : "/box/etc"); }
    bool enabled(bool image) const {
        struct stat st;
        bool start = lstat((etc(image) + "/rc.d/S95vornaktetherix").c_str(), &st) == 0;
        bool stop = lstat((etc(image) + "/rc.d/K10vornaktetherix").c_str(), &st) == 0;
        EXPECT_EQ(start, stop) << "boot links come and go together";
        return start;
    }
    void enable_by_hand(bool image) {
        for (const char* link : {"S95vornaktetherix", "K10vornaktetherix"}) {
            ASSERT_EQ(symlink("../init.d/vornaktetherix", (etc(image) + "/rc.d/" + link).c_str()), 0);
        }
    }
    // Runs control/SCRIPT as opkg does (sh, the environment), with the box
    // root over /etc; returns its exit status.
    int run_script(const std::string& script, bool image, const std::string& upgrade,
                   const std::string& fail, std::string* output) {
        std::vector<std::string> env = {"PKG_UPGRADE=" + upgrade, "RC_FAIL=" + fail,
                                        "RC_LOG=" + dir_ + "/rc.log",
                                        "RC_PROCD_LOG=" + dir_ + "/procd.log"};
        if (image) env.push_back("IPKG_INSTROOT=" + dir_ + "/image");
        return run({"unshare", "-m", "sh", "-c", "mount --bind \"$0\" /etc && exec sh \"$1\"",
                    etc(false), dir_ + "/x/control/" + script},
                   output, env);
    }
};

// Install and removal, into an image and on a box, fresh and as an upgrade,
// and with an action failing: what runs, whether the script says it failed,
// and whether the service is enabled afterwards.
TEST_F(MaintainerScripts, FollowOpenWrtsDefaultsAndKeepTheOwnersChoiceOnUpgrade) {
    struct Case {
        const char* name;
        const char* script;
        bool image;           // IPKG_INSTROOT set: an image being built
        const char* upgrade;  // PKG_UPGRADE, as opkg sets it
        bool enabled_before;
        const char* fail;     // the rc.common action that fails
        bool succeeds;
        bool enabled_after;
        const char* actions;  // rc.log: "<root> <action>" lines
    };
    const Case cases[] = {
        // An image: its own links only, nothing of the running system.
        {"image_install", "postinst", true, "0", false, "", true, true, "image enable\n"},
        {"image_removal", "prerm", true, "0", true, "", true, false, "image disable\n"},
        {"image_enable_fails", "postinst", true, "0", false, "enable", false, false,
         "image enable\n"},
        // A box, fresh install and removal.
        {"box_install", "postinst", false, "0", false, "", true, true, "box enable\nbox start\n"},
        {"box_removal", "prerm", false, "0", true, "", true, false, "box stop\nbox disable\n"},
        // An upgrade keeps what the owner chose: enabled stays enabled and
        // is started again, disabled stays disabled and is not started.
        {"upgrade_enabled_prerm", "prerm", false, "1", true, "", true, true, "box stop\n"},
        {"upgrade_enabled_postinst", "postinst", false, "1", true, "", true, true, "box start\n"},
        {"upgrade_disabled_prerm", "prerm", false, "1", false, "", true, false, "box stop\n"},
        {"upgrade_disabled_postinst", "postinst", false, "1", false, "", true, false, ""},
        // Failures are reported, not hidden behind exit 0; a server that
        // will not stop still leaves with its package.
        {"enable_fails", "postinst", false, "0", false, "enable", false, false, "box enable\n"},
        {"start_fails", "postinst", false, "0", false, "start", false, true,
         "box enable\nbox start\n"},
        {"disable_fails", "prerm", false, "0", true, "disable", false, true,
         "box stop\nbox disable\n"},
        {"stop_fails", "prerm", false, "0", true, "stop", true, false, "box stop\nbox disable\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool image : {false, true}) {
            ASSERT_EQ(run({"sh", "-c", "rm -f \"$0\"/rc.d/*", etc(image)}), 0);
        }
        if (c.enabled_before) {
            ASSERT_NO_FATAL_FAILURE(enable_by_hand(c.image));
        }
        ASSERT_EQ(run({"rm", "-f", dir_ + "/rc.log"}), 0);
        std::string output;
        int status = run_script(c.script, c.image, c.upgrade, c.fail, &output);
        EXPECT_EQ(status == 0, c.succeeds) << "exit " << status << ": " << output;
        if (!c.succeeds || std::string(c.fail) == "stop") {
            EXPECT_NE(output.find("could not"), std::string::npos) << "reported: " << output;
        }
        EXPECT_EQ(enabled(c.image), c.enabled_after);
        EXPECT_EQ(read_file(dir_ + "/rc.log"), c.actions);
        if (c.image) {
            EXPECT_FALSE(enabled(false)) << "the running system was touched";
        }
    }
}

// procd runs the server with respawn, its output going to the system log
// (the banner and a crash show in logread).
TEST_F(MaintainerScripts, InitScriptRunsTheServerUnderProcdWithItsOutputLogged) {
    std::string output;
    ASSERT_EQ(run_script("postinst", false, "0", "", &output), 0) << output;
    EXPECT_EQ(read_file(dir_ + "/procd.log"),
              "open_instance\n"
              "set_param command /usr/bin/vornaktetherix-server\n"
              "set_param respawn\n"
              "set_param stdout 1\n"
              "set_param stderr 1\n"
              "close_instance\n");
    const std::string init = read_file(dir_ + "/x/data/etc/init.d/vornaktetherix");
    EXPECT_EQ(init.rfind("#!/bin/sh /etc/rc.common\n", 0), 0u);
    EXPECT_NE(init.find("USE_PROCD=1"), std::string::npos);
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
