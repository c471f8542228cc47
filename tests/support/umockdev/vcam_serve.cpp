// vcam-serve: a virtual USB bus for another program, for system tests of the
// shipped server (which is run unmodified).
//
//   vcam-serve [OPTIONS] -- COMMAND [ARGS...]
//
// Puts virtual devices into a umockdev testbed, starts COMMAND under
// libumockdev-preload with UMOCKDEV_DIR naming the testbed (so the real
// libusb in COMMAND sees the devices), and serves the devices' usbdevfs
// requests until COMMAND exits. Then it writes the dump (--dump) and exits
// with COMMAND's status (128 + the signal when COMMAND was killed). SIGTERM,
// SIGINT and SIGHUP are passed on to COMMAND; COMMAND gets SIGTERM should
// vcam-serve die. Messages go to standard error only.
//
// Options (the camera options apply to the camera: the first still-image
// device of the layout, or the one --device names):
//   --layout NAME        still (default): one camera; none: an empty bus;
//                        other-class: a mass-storage stick only;
//                        two-cameras; other-then-still; still-third (the
//                        still-image interface third of three);
//                        bulk-in-only (a camera without bulk OUT)
//   --behaviour NAME     ptp (default): the PTP camera model;
//                        scripted: answers only what --script gives
//   --device N           the camera is device N of the layout (0-based)
//   --kernel-driver K    none (default), detachable, stuck
//   --open-errno E       opening the camera fails: EACCES, ENOENT, EISDIR
//   --claim-errno E      claiming fails: EBUSY, or any errno name or number
//   --session ID         ptp: a session left open by an earlier client
//   --object SIZE        ptp: one more object of SIZE bytes (deterministic
//                        content, "EXTRA_N.JPG"); repeatable
//   --no-zero-length-packets  no zero-length packet after a container of
//                        whole packets: the next one follows in the same transfer
//   --handles-after-listing  ptp: objects are known in a session only once
//                        GetObjectHandles has listed them (as MTP cameras)
//   --late-reply CODE    ptp: the reply to the first operation with this
//                        code arrives after the host's time-out, then waits
//                        in the pipe; repeatable
//   --generated-object SIZE  ptp: one more object of SIZE bytes (up to
//                        4294967282) made from vcam::fill_pattern (seed 200
//                        + N, "BIG_N.MOV") as GetObject sends it, never held
//   --pace RATE          the camera's IN pipe sends at most RATE bytes/s
//   --cancel HOW         the still-image class's Cancel Request: honoured
//                        (default: the transaction ends, status busy twice
//                        then OK), refused (it stalls), busy (accepted, and
//                        the status stays Device_Busy)
//   --digest-uploads     ptp: an object SendObject brings is kept as its size
//                        and digest only (vcam::Digest), and each OUT
//                        transfer's record as its first 64 bytes: for
//                        uploads of gigabytes
//   --script FILE        IN pipe items queued before COMMAND starts, one a
//                        line ("#" starts a comment):
//                          container HEX   a whole container, packetised
//                          transfer [HEX]  exactly one IN transfer
//                          zlp             a zero-length packet
//                          response CODE TID [PARAM...]   numbers 123 or 0x7B
//                          fault io|stall|vanished|timeout
//                        and for the event (interrupt IN) pipe:
//                          event CODE TID [PARAM...]   an event container
//                          interrupt-transfer [HEX]    exactly one request
//                          interrupt-fault io|stall|vanished|timeout
//   --fault SPEC         repeatable:
//                          out:N:KIND   OUT transfer N (0-based) fails;
//                                       KIND io, stall, vanished, timeout
//                          in:KIND      the next IN transfer fails (after
//                                       what --script queued)
//                          in:N:KIND    bulk IN request N (0-based, every
//                                       request counted) fails; what it
//                                       would have brought stays queued
//                          unplug:MS    the camera is pulled out MS ms
//                                       after COMMAND starts
//                          clear:N:vanished  the camera is pulled out at
//                                       CLEAR_HALT request N (0-based)
//   Timed events. With --behaviour ptp a camera sends events only in a
//   session: each timed item below then waits, past its time, until the
//   camera has a session open; scripted: at its time.
//   --events-per-second N  a steady stream of ObjectInfoChanged (0x4007)
//                        events, transaction ID 0, numbered by their one
//                        parameter from 1 (ptp: only while a session is
//                        open, the count going on in the next session)
//   --event-timestamps   with --events-per-second: each event's parameter
//                        is the monotonic clock in microseconds (its low 32
//                        bits) when the camera sent it, for latency figures
//   --event-after-ms MS:CODE[:PARAM...]  one event (transaction ID 0) MS ms
//                        after COMMAND starts; repeatable
//   --live-object-after-ms MS:NAME:SIZE  ptp: an object of SIZE bytes
//                        appears on the camera (vcam::ptp_add_object_live:
//                        ObjectAdded is sent) MS ms after COMMAND starts;
//                        repeatable
//   --dump DIR           after COMMAND exits, write what the camera saw:
//                          DIR/summary.txt  "key value" lines: devices,
//                            out_transfers, in_transfers, open_count,
//                            session_open, objects, events_queued (over the
//                            camera's life), events_pending (interrupt
//                            packets still queued at the end),
//                            events_dropped, interrupt_requests, status
//                          DIR/out/000000.bin ...  every OUT transfer that
//                            succeeded, raw, in order
//                          DIR/objects.txt  one line per object at the end:
//                            "HANDLE SIZE NAME" (bytes below 0x21 and above
//                            0x7E, and "\", as \xNN), then " DIGEST" (16
//                            hex digits) for one kept as a digest only
//                          DIR/objects/HANDLE  each object's content, raw
//                          DIR/control.txt  every class request, in order:
//                            "TYPE REQUEST VALUE INDEX DATA" (hex; DATA
//                            what came, or what was answered, "-" for none)
//                          DIR/events.txt  one line per event queued (up to
//                            vcam::event_log_limit), in order: "CODE TID
//                            QUEUED_NS COMPLETED_NS [PARAM...]", codes and
//                            numbers in decimal, times in CLOCK_MONOTONIC
//                            nanoseconds (COMPLETED_NS: the completion of
//                            the request that took its last packet; 0: never)
//   --help
//
// SIGUSR1 switches the camera off and on (vcam::power_cycle): what its IN
// pipe still held is gone and its session is closed. For tests that go on
// after a fault, between two clients.
//
// Example: vcam-serve --dump /tmp/cam --fault out:1:stall -- ./vornaktetherix-server
//
// Built a second time as vcam-fuse (VCAM_SERVE_FUSE), with the same options:
// the devices are then usbfs nodes of a FUSE file system in a private mount
// namespace that COMMAND inherits (fuse_usbfs/vcam_fuse.h), so the real
// libusb of any COMMAND reaches them: a static binary, or one under qemu.
// And a third time as vcam-redir (VCAM_SERVE_REDIR): each device is served
// over the usbredir protocol on a Unix socket, whose paths COMMAND finds in
// VCAM_REDIR_SOCKETS (usbredir/vcam_redir.h), for QEMU's usb-redir device
// to put on a guest's USB bus. There opening and claiming are the guest
// kernel's: --claim-errno EBUSY sets VCAM_REDIR_HOLD=1 and --open-errno
// EACCES sets VCAM_REDIR_UNPRIVILEGED=1 for COMMAND, which makes the guest
// refuse them (another process holds the interface; the server runs
// unprivileged); other errnos and --kernel-driver are refused.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#if defined(VCAM_SERVE_FUSE)
#include "fuse_usbfs/vcam_fuse.h"
#elif defined(VCAM_SERVE_REDIR)
#include "usbredir/vcam_redir.h"
#else
#include "umockdev/vcam_umockdev.h"
#endif
#include "vcam/bus.h"
#include "vcam/vcam.h"

namespace {

constexpr const char* usage_text =
    "usage: vcam-serve [OPTIONS] -- COMMAND [ARGS...]\n"
    "Runs COMMAND under umockdev with a virtual USB camera and serves it until\n"
    "COMMAND exits; exits with COMMAND's status.\n"
    "  --layout still|none|other-class|two-cameras|other-then-still|still-third|bulk-in-only\n"
    "  --behaviour ptp|scripted     --device N (which device is the camera)\n"
    "  --kernel-driver none|detachable|stuck\n"
    "  --open-errno EACCES|ENOENT|EISDIR    --claim-errno ERRNO\n"
#ifdef VCAM_SERVE_REDIR
    "    (vcam-redir: the guest's kernel refuses: --claim-errno EBUSY, another\n"
    "     guest process holds the interface; --open-errno EACCES, the server\n"
    "     runs unprivileged; no other errno, and --kernel-driver none only)\n"
#endif
    "  --session ID (ptp: a session left open)\n"
    "  --object SIZE (ptp: one more object of SIZE bytes; repeatable)\n"
    "  --handles-after-listing (ptp: objects known only once listed in the session)\n"
    "  --no-zero-length-packets (the next container follows one of whole packets)\n"
    "  --late-reply CODE (ptp: that operation's reply comes after the time-out)\n"
    "  --generated-object SIZE (ptp: one more object, made as it is sent)\n"
    "  --pace RATE (the IN pipe sends at most RATE bytes per second)\n"
    "  --cancel honoured|refused|busy (the class Cancel Request)\n"
    "  --digest-uploads (ptp: uploads kept as size and digest only)\n"
    "  --script FILE (lines: container HEX | transfer [HEX] | zlp |\n"
    "                 response CODE TID [PARAM...] | fault KIND)\n"
    "  --fault out:N:KIND | in:KIND | in:N:KIND | unplug:MS | clear:N:vanished\n"
    "          (KIND: io|stall|vanished|timeout)\n"
    "  --events-per-second N (numbered ObjectInfoChanged events; ptp: in a session)\n"
    "  --event-timestamps (the stream's parameter: monotonic microseconds at sending)\n"
    "  --event-after-ms MS:CODE[:PARAM...] (one event; repeatable)\n"
    "  --live-object-after-ms MS:NAME:SIZE (ptp: an object appears; repeatable)\n"
    "  script lines for the event pipe: event CODE TID [PARAM...] |\n"
    "                 interrupt-transfer [HEX] | interrupt-fault KIND\n"
    "  SIGUSR1: the camera is switched off and on (its pending replies are gone)\n"
    "  --dump DIR (summary.txt, out/NNNNNN.bin, objects.txt, objects/HANDLE, control.txt,\n"
    "             events.txt)\n";

// How often the wait for COMMAND wakes up to run timed faults.
constexpr int wait_step_ms = 20;

struct TimedEvent {
    long long at_ms;
    uint16_t code;
    std::vector<uint32_t> params;
    bool done = false;
};

struct TimedObject {
    long long at_ms;
    std::string name;
    size_t size;
    bool done = false;
};

struct Options {
    std::string layout = "still";
    vcam::Behaviour behaviour = vcam::Behaviour::ptp_camera;
    int device = -1;  // -1: the first still-image device
    bool has_driver = false;
    vcam::KernelDriver driver = vcam::KernelDriver::none;
    int open_errno = 0;
    int claim_errno = 0;
    uint32_t session = 0;
    std::vector<size_t> objects;  // sizes of the extra objects
    std::vector<uint16_t> late_replies;  // operation codes
    bool handles_after_listing = false;
    bool no_zero_length_packets = false;
    std::vector<uint64_t> generated_objects;
    uint64_t pace = 0;
    bool has_cancel = false;
    vcam::CancelHandling cancel = vcam::CancelHandling::honoured;
    bool digest_uploads = false;
    std::string script;
    std::vector<std::pair<int, vcam::Fault>> out_faults;
    std::vector<vcam::Fault> in_faults;
    std::vector<std::pair<int, vcam::Fault>> in_index_faults;
    std::vector<int> clear_unplugs;  // CLEAR_HALT request indexes
    int unplug_after_ms = -1;
    uint64_t events_per_second = 0;
    bool event_timestamps = false;
    std::vector<TimedEvent> timed_events;
    std::vector<TimedObject> live_objects;
    std::string dump;
    std::vector<std::string> command;
};

[[noreturn]] void die(const std::string& message) {
    fprintf(stderr, "vcam-serve: %s\n", message.c_str());
    exit(2);
}

bool parse_number(const std::string& text, long long* value) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    *value = strtoll(text.c_str(), &end, 0);
    return errno == 0 && end != nullptr && *end == '\0';
}

long long number(const std::string& text, long long low, long long high, const char* what) {
    long long value = 0;
    if (!parse_number(text, &value) || value < low || value > high) {
        die(std::string("bad ") + what + ": " + text);
    }
    return value;
}

vcam::Fault fault_named(const std::string& name) {
    if (name == "io") return vcam::Fault::io;
    if (name == "stall") return vcam::Fault::stall;
    if (name == "vanished") return vcam::Fault::vanished;
    if (name == "timeout") return vcam::Fault::timeout;
    die("unknown fault kind: " + name);
}

int errno_named(const std::string& name) {
    static const std::pair<const char*, int> names[] = {
        {"EACCES", EACCES}, {"ENOENT", ENOENT}, {"EISDIR", EISDIR}, {"EBUSY", EBUSY},
        {"EPERM", EPERM},   {"ENODEV", ENODEV}, {"EINVAL", EINVAL}, {"EIO", EIO},
    };
    for (const auto& [text, value] : names) {
        if (name == text) {
            return value;
        }
    }
    return static_cast<int>(number(name, 1, 4095, "errno"));
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    return parts;
}

constexpr long long max_delay_ms = 24LL * 3600 * 1000;

// MS:CODE[:PARAM...]
TimedEvent parse_timed_event(const std::string& spec) {
    std::vector<std::string> parts = split(spec, ':');
    if (parts.size() < 2 || parts.size() > 5) {
        die("bad --event-after-ms (MS:CODE[:PARAM...], at most 3 parameters): " + spec);
    }
    TimedEvent event{number(parts[0], 0, max_delay_ms, "delay"),
                     static_cast<uint16_t>(number(parts[1], 0, 0xFFFF, "event code")),
                     {}};
    for (size_t i = 2; i < parts.size(); ++i) {
        event.params.push_back(static_cast<uint32_t>(number(parts[i], 0, 0xFFFFFFFF, "parameter")));
    }
    return event;
}

// MS:NAME:SIZE
TimedObject parse_live_object(const std::string& spec) {
    std::vector<std::string> parts = split(spec, ':');
    if (parts.size() != 3 || parts[1].empty()) {
        die("bad --live-object-after-ms (MS:NAME:SIZE): " + spec);
    }
    // Held in memory by this process, as --object.
    return {number(parts[0], 0, max_delay_ms, "delay"), parts[1],
            static_cast<size_t>(number(parts[2], 0, 1 << 30, "object size"))};
}

void parse_fault(const std::string& spec, Options* options) {
    std::vector<std::string> parts = split(spec, ':');
    if (parts.size() == 3 && parts[0] == "out") {
        options->out_faults.push_back(
            {static_cast<int>(number(parts[1], 0, 1 << 30, "OUT transfer index")),
             fault_named(parts[2])});
    } else if (parts.size() == 3 && parts[0] == "in") {
        options->in_index_faults.push_back(
            {static_cast<int>(number(parts[1], 0, 1 << 30, "IN request index")),
             fault_named(parts[2])});
    } else if (parts.size() == 2 && parts[0] == "in") {
        options->in_faults.push_back(fault_named(parts[1]));
    } else if (parts.size() == 3 && parts[0] == "clear" && parts[2] == "vanished") {
        options->clear_unplugs.push_back(
            static_cast<int>(number(parts[1], 0, 1 << 30, "CLEAR_HALT index")));
    } else if (parts.size() == 2 && parts[0] == "unplug") {
        options->unplug_after_ms = static_cast<int>(number(parts[1], 0, 24 * 3600 * 1000, "delay"));
    } else {
        die("bad --fault: " + spec);
    }
}

Options parse_options(int argc, char** argv) {
    Options options;
    int i = 1;
    auto value = [&](const char* option) -> std::string {
        if (i + 1 >= argc) {
            die(std::string(option) + " needs a value");
        }
        return argv[++i];
    };
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            for (++i; i < argc; ++i) {
                options.command.push_back(argv[i]);
            }
            break;
        }
        if (arg == "--help" || arg == "-h") {
            fputs(usage_text, stdout);
            exit(0);
        } else if (arg == "--layout") {
            options.layout = value("--layout");
        } else if (arg == "--behaviour" || arg == "--behavior") {
            std::string name = value("--behaviour");
            if (name == "ptp") {
                options.behaviour = vcam::Behaviour::ptp_camera;
            } else if (name == "scripted") {
                options.behaviour = vcam::Behaviour::scripted;
            } else {
                die("unknown behaviour: " + name);
            }
        } else if (arg == "--device") {
            options.device = static_cast<int>(number(value("--device"), 0, 8, "device"));
        } else if (arg == "--kernel-driver") {
            std::string name = value("--kernel-driver");
            options.has_driver = true;
            if (name == "none") {
                options.driver = vcam::KernelDriver::none;
            } else if (name == "detachable") {
                options.driver = vcam::KernelDriver::detachable;
            } else if (name == "stuck") {
                options.driver = vcam::KernelDriver::stuck;
            } else {
                die("unknown kernel driver: " + name);
            }
        } else if (arg == "--open-errno") {
            options.open_errno = errno_named(value("--open-errno"));
        } else if (arg == "--claim-errno") {
            options.claim_errno = errno_named(value("--claim-errno"));
        } else if (arg == "--session") {
            options.session = static_cast<uint32_t>(number(value("--session"), 1, 0xFFFFFFFF, "session"));
        } else if (arg == "--object") {
            // Held in memory by this process, and once more while a client reads it.
            options.objects.push_back(
                static_cast<size_t>(number(value("--object"), 0, 1 << 30, "object size")));
        } else if (arg == "--handles-after-listing") {
            options.handles_after_listing = true;
        } else if (arg == "--no-zero-length-packets") {
            options.no_zero_length_packets = true;
        } else if (arg == "--late-reply") {
            options.late_replies.push_back(
                static_cast<uint16_t>(number(value("--late-reply"), 0, 0xFFFF, "operation code")));
        } else if (arg == "--generated-object") {
            options.generated_objects.push_back(static_cast<uint64_t>(
                number(value("--generated-object"), 0, 4294967282LL, "object size")));
        } else if (arg == "--pace") {
            options.pace = static_cast<uint64_t>(number(value("--pace"), 1, 1LL << 40, "pace"));
        } else if (arg == "--cancel") {
            std::string name = value("--cancel");
            options.has_cancel = true;
            if (name == "honoured" || name == "honored") {
                options.cancel = vcam::CancelHandling::honoured;
            } else if (name == "refused") {
                options.cancel = vcam::CancelHandling::refused;
            } else if (name == "busy") {
                options.cancel = vcam::CancelHandling::busy_forever;
            } else {
                die("unknown cancel handling: " + name);
            }
        } else if (arg == "--digest-uploads") {
            options.digest_uploads = true;
        } else if (arg == "--script") {
            options.script = value("--script");
        } else if (arg == "--fault") {
            parse_fault(value("--fault"), &options);
        } else if (arg == "--events-per-second") {
            // Bounded by what the camera's pipe holds, not by this rate.
            options.events_per_second =
                static_cast<uint64_t>(number(value("--events-per-second"), 1, 1000000, "rate"));
        } else if (arg == "--event-timestamps") {
            options.event_timestamps = true;
        } else if (arg == "--event-after-ms") {
            options.timed_events.push_back(parse_timed_event(value("--event-after-ms")));
        } else if (arg == "--live-object-after-ms") {
            options.live_objects.push_back(parse_live_object(value("--live-object-after-ms")));
        } else if (arg == "--dump") {
            options.dump = value("--dump");
        } else {
            die("unknown option: " + arg + " (see --help)");
        }
    }
    if (options.command.empty()) {
        die("no command (vcam-serve [OPTIONS] -- COMMAND [ARGS...])");
    }
    return options;
}

// ---- Layouts ------------------------------------------------------------------

std::vector<vcam::DeviceLayout> layouts_named(const std::string& name) {
    if (name == "still") return {vcam::still_image_layout()};
    if (name == "none") return {};
    if (name == "other-class") return {vcam::other_class_layout()};
    if (name == "two-cameras") return {vcam::still_image_layout(), vcam::still_image_layout()};
    if (name == "other-then-still") return {vcam::other_class_layout(), vcam::still_image_layout()};
    if (name == "still-third") {
        using vcam::bulk_in, vcam::bulk_out, vcam::interface_of, vcam::interrupt_in;
        return {vcam::layout_of({
            interface_of(0, 8, {bulk_in(0x84), bulk_out(0x05)}),
            interface_of(1, 3, {interrupt_in(0x86)}),
            interface_of(2, 6, {bulk_in(0x81), bulk_out(0x02), interrupt_in(0x83)}),
        })};
    }
    if (name == "bulk-in-only") {
        return {vcam::layout_of({vcam::interface_of(0, 6, {vcam::bulk_in(0x81)})})};
    }
    die("unknown layout: " + name);
}

bool is_still_image(const vcam::DeviceLayout& layout) {
    for (const auto& interface : layout.interfaces) {
        for (const auto& setting : interface.alt_settings) {
            if (setting.interface_class == 6) {
                return true;
            }
        }
    }
    return false;
}

// ---- Script -------------------------------------------------------------------

std::vector<uint8_t> hex_bytes(const std::string& text, int line) {
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ':') continue;
        digits += c;
    }
    if (digits.size() % 2 != 0) {
        die("script line " + std::to_string(line) + ": odd number of hex digits");
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
        long long value = 0;
        if (!parse_number("0x" + digits.substr(i, 2), &value)) {
            die("script line " + std::to_string(line) + ": not hex: " + digits.substr(i, 2));
        }
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

std::string first_word(const std::string& text) {
    std::istringstream words(text);
    std::string word;
    words >> word;
    return word;
}

// A script line's "CODE TID [PARAM...]" (response, event).
struct Block {
    uint16_t code;
    uint32_t transaction_id;
    std::vector<uint32_t> params;
};

Block block_of(const std::string& verb, const std::string& rest, int line) {
    std::istringstream fields(rest);
    std::vector<uint32_t> values;
    std::string field;
    while (fields >> field) {
        values.push_back(static_cast<uint32_t>(number(field, 0, 0xFFFFFFFF, "number")));
    }
    if (values.size() < 2 || values[0] > 0xFFFF) {
        die("script line " + std::to_string(line) + ": " + verb + " CODE TID [PARAM...]");
    }
    return {static_cast<uint16_t>(values[0]), values[1],
            std::vector<uint32_t>(values.begin() + 2, values.end())};
}

void run_script(const std::string& path, vcam::Device& camera) {
    std::ifstream in(path);
    if (!in) {
        die("cannot read script " + path);
    }
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        ++line;
        text = text.substr(0, text.find('#'));
        std::istringstream words(text);
        std::string verb;
        if (!(words >> verb)) {
            continue;
        }
        std::string rest;
        std::getline(words, rest);
        if (verb == "container") {
            vcam::push_container(camera, hex_bytes(rest, line));
        } else if (verb == "transfer") {
            vcam::push_transfer(camera, hex_bytes(rest, line));
        } else if (verb == "zlp") {
            vcam::push_zero_length(camera);
        } else if (verb == "fault") {
            vcam::push_fault(camera, fault_named(first_word(rest)));
        } else if (verb == "response") {
            Block block = block_of(verb, rest, line);
            vcam::push_response(camera, block.code, block.transaction_id, block.params);
        } else if (verb == "event") {
            Block block = block_of(verb, rest, line);
            vcam::push_event(camera, block.code, block.transaction_id, block.params);
        } else if (verb == "interrupt-transfer") {
            vcam::push_interrupt_transfer(camera, hex_bytes(rest, line));
        } else if (verb == "interrupt-fault") {
            vcam::push_interrupt_fault(camera, fault_named(first_word(rest)));
        } else {
            die("script line " + std::to_string(line) + ": unknown item " + verb);
        }
    }
}

// ---- Dump ---------------------------------------------------------------------

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && ok;
}

std::string escaped(const std::string& name) {
    std::string text;
    for (unsigned char c : name) {
        if (c < 0x21 || c > 0x7E || c == '\\') {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            text += hex;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

bool write_dump(const std::string& dir, const std::vector<std::shared_ptr<vcam::Device>>& devices,
                const vcam::Device* camera, int status) {
    mkdir(dir.c_str(), 0755);
    if (mkdir((dir + "/out").c_str(), 0755) != 0 && errno != EEXIST) {
        return false;
    }
    if (mkdir((dir + "/objects").c_str(), 0755) != 0 && errno != EEXIST) {
        return false;
    }
    bool ok = true;
    std::string summary = "devices " + std::to_string(devices.size()) + "\n";
    if (camera != nullptr) {
        auto out = vcam::out_transfers(*camera);
        for (size_t i = 0; i < out.size(); ++i) {
            char name[32];
            snprintf(name, sizeof name, "/out/%06zu.bin", i);
            ok = write_file(dir + name, out[i]) && ok;
        }
        auto objects = vcam::ptp_objects(*camera);
        std::string index;
        for (const auto& object : objects) {
            const uint64_t size = object.digest_only ? object.digest_size : object.content.size();
            index += std::to_string(object.handle) + " " + std::to_string(size) + " " +
                     escaped(object.name);
            if (object.digest_only) {
                char digest[24];
                snprintf(digest, sizeof digest, " %016llx",
                         static_cast<unsigned long long>(object.digest));
                index += digest;
            }
            index += "\n";
            ok = write_file(dir + "/objects/" + std::to_string(object.handle), object.content) && ok;
        }
        ok = write_file(dir + "/objects.txt", std::vector<uint8_t>(index.begin(), index.end())) && ok;
        std::string control;
        for (const vcam::ControlRequest& request : vcam::control_requests(*camera)) {
            char fields[40];
            snprintf(fields, sizeof fields, "%02x %02x %04x %04x ", request.request_type,
                     request.request, request.value, request.index);
            control += fields;
            for (uint8_t byte : request.data) {
                char hex[4];
                snprintf(hex, sizeof hex, "%02x", byte);
                control += hex;
            }
            control += request.data.empty() ? "-\n" : "\n";
        }
        ok = write_file(dir + "/control.txt", std::vector<uint8_t>(control.begin(), control.end())) &&
             ok;
        std::string events;
        for (const vcam::EventRecord& event : vcam::event_log(*camera)) {
            auto ns = [](std::chrono::steady_clock::time_point at) {
                return static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
            };
            char line[128];
            snprintf(line, sizeof line, "%u %u %lld %lld", static_cast<unsigned>(event.code),
                     static_cast<unsigned>(event.transaction_id), ns(event.queued), ns(event.completed));
            events += line;
            for (uint32_t param : event.params) {
                snprintf(line, sizeof line, " %u", static_cast<unsigned>(param));
                events += line;
            }
            events += '\n';
        }
        ok = write_file(dir + "/events.txt", std::vector<uint8_t>(events.begin(), events.end())) && ok;
        summary += "out_transfers " + std::to_string(out.size()) + "\n";
        summary += "in_transfers " + std::to_string(vcam::in_transfer_count(*camera)) + "\n";
        summary += "open_count " + std::to_string(vcam::open_count(*camera)) + "\n";
        summary += std::string("session_open ") + (vcam::ptp_session_open(*camera) ? "1" : "0") + "\n";
        summary += "objects " + std::to_string(objects.size()) + "\n";
        summary += "control_requests " + std::to_string(vcam::control_requests(*camera).size()) + "\n";
        summary += "events_queued " + std::to_string(vcam::events_queued(*camera)) + "\n";
        summary += "events_pending " + std::to_string(vcam::events_pending(*camera)) + "\n";
        summary += "events_dropped " + std::to_string(vcam::events_dropped(*camera)) + "\n";
        summary += "interrupt_requests " + std::to_string(vcam::interrupt_request_count(*camera)) + "\n";
    }
    summary += "status " + std::to_string(status) + "\n";
    return write_file(dir + "/summary.txt", std::vector<uint8_t>(summary.begin(), summary.end())) && ok;
}

// ---- Timed events ---------------------------------------------------------------

// The stream of --events-per-second: its time runs only while the camera
// may send (ptp: a session is open).
struct EventClock {
    std::chrono::steady_clock::time_point last;  // the previous look
    std::chrono::nanoseconds active{0};          // time the stream has run
    uint64_t sent;                               // numbered events sent so far
};

void run_timed_events(Options* options, vcam::Device& camera,
                      std::chrono::steady_clock::time_point started, EventClock* clock) {
    const auto now = std::chrono::steady_clock::now();
    const long long elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
    const bool may_send = options->behaviour != vcam::Behaviour::ptp_camera ||
                          vcam::ptp_session_open(camera);
    if (may_send) {
        clock->active += now - clock->last;
    }
    clock->last = now;
    if (!may_send) {
        return;
    }
    for (TimedEvent& event : options->timed_events) {
        if (!event.done && elapsed_ms >= event.at_ms) {
            vcam::push_event(camera, event.code, 0, event.params);
            event.done = true;
        }
    }
    for (size_t i = 0; i < options->live_objects.size(); ++i) {
        TimedObject& object = options->live_objects[i];
        if (!object.done && elapsed_ms >= object.at_ms) {
            uint32_t handle = vcam::ptp_add_object_live(
                camera, object.name,
                vcam::ptp_object_content(static_cast<uint32_t>(300 + i), object.size));
            fprintf(stderr, "vcam-serve: object %u (%s) appeared\n", static_cast<unsigned>(handle),
                    object.name.c_str());
            object.done = true;
        }
    }
    if (options->events_per_second > 0) {
        const uint64_t due = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(clock->active).count()) *
            options->events_per_second / 1000000;
        for (; clock->sent < due; ++clock->sent) {
            const uint32_t stamp = static_cast<uint32_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count());
            vcam::push_event(camera, vcam::ptp_event_object_info_changed, 0,
                             {options->event_timestamps ? stamp
                                                        : static_cast<uint32_t>(clock->sent + 1)});
        }
    }
}

// ---- Child ----------------------------------------------------------------------

#ifdef VCAM_SERVE_REDIR
// What COMMAND (vx-vm-box) reads to set the guest up: "1" when another
// guest process is to hold the camera's still-image interface before the
// server starts (its claim then meets the kernel's EBUSY), and "1" when the
// server is to run as an unprivileged user (its open of the root-only usbfs
// node then meets the kernel's EACCES).
constexpr const char* redir_hold_variable = "VCAM_REDIR_HOLD";
constexpr const char* redir_unprivileged_variable = "VCAM_REDIR_UNPRIVILEGED";

// --claim-errno EBUSY and --open-errno EACCES become wishes for the guest
// (the camera itself stays willing); every other refusal, and a kernel
// driver, has no real-kernel way to be asked for from here.
void pass_refusals_to_guest(Options* options) {
    if (options->claim_errno != 0 && options->claim_errno != EBUSY) {
        die("--claim-errno: only EBUSY (the guest kernel's answer while another process holds "
            "the interface) can be had on the guest's bus");
    }
    if (options->open_errno != 0 && options->open_errno != EACCES) {
        die("--open-errno: only EACCES (the guest kernel's answer to an unprivileged server) "
            "can be had on the guest's bus");
    }
    if (options->has_driver && options->driver != vcam::KernelDriver::none) {
        die("--kernel-driver: the guest kernel binds no driver to a still-image interface, and "
            "no device can make it");
    }
    if (options->claim_errno == EBUSY) setenv(redir_hold_variable, "1", 1);
    if (options->open_errno == EACCES) setenv(redir_unprivileged_variable, "1", 1);
    options->claim_errno = 0;
    options->open_errno = 0;
}
#endif

// The program's path, looked up in PATH before fork (the child only execs).
std::string resolve(const std::string& command) {
    if (command.find('/') != std::string::npos) {
        return command;
    }
    const char* path = getenv("PATH");
    for (const std::string& dir : split(path != nullptr ? path : "/usr/bin:/bin", ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + command;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return command;
}

pid_t start_child(const std::vector<std::string>& command, const sigset_t& old_mask) {
    std::string program = resolve(command[0]);
    std::vector<char*> args;
    for (const auto& arg : command) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        // Gone with us, should we be killed outright.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127);
        }
        signal(SIGPIPE, SIG_DFL);
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
        execv(program.c_str(), args.data());
        fprintf(stderr, "vcam-serve: cannot run %s: %s\n", program.c_str(), strerror(errno));
        _exit(127);
    }
    return child;
}

int exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse_options(argc, argv);

    // Blocked in every thread from here (umockdev's start later and inherit
    // the mask); the main thread takes them with sigtimedwait.
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1}) {
        sigaddset(&handled, sig);
    }
    sigset_t old_mask;
    sigprocmask(SIG_BLOCK, &handled, &old_mask);
    // A client of umockdev's sockets that goes away must not end us.
    signal(SIGPIPE, SIG_IGN);

#ifdef VCAM_SERVE_REDIR
    // Opening and claiming are the guest kernel's own on a real USB bus: no
    // device can make them fail. Two refusals a real kernel gives are asked
    // of the guest instead (pass_refusals_to_guest).
    pass_refusals_to_guest(&options);
#endif
    std::vector<vcam::DeviceLayout> layouts = layouts_named(options.layout);
    int camera_index = options.device;
    if (camera_index < 0) {
        for (size_t i = 0; i < layouts.size() && camera_index < 0; ++i) {
            if (is_still_image(layouts[i])) {
                camera_index = static_cast<int>(i);
            }
        }
    }
    if (camera_index >= static_cast<int>(layouts.size())) {
        die("--device " + std::to_string(camera_index) + ": the layout has " +
            std::to_string(layouts.size()) + " device(s)");
    }
    if (camera_index >= 0) {
        vcam::DeviceLayout& camera = layouts[camera_index];
        if (options.has_driver) camera.kernel_driver = options.driver;
        if (options.open_errno != 0) camera.open_errno = options.open_errno;
        if (options.claim_errno != 0) camera.claim_errno = options.claim_errno;
    }
    std::vector<std::shared_ptr<vcam::Device>> devices;
    for (const auto& layout : layouts) {
        devices.push_back(vcam::make_device(layout, options.behaviour));
    }
    vcam::Device* camera = camera_index >= 0 ? devices[camera_index].get() : nullptr;
    if (camera != nullptr) {
        if (options.session != 0) vcam::ptp_set_session(*camera, options.session);
        for (size_t i = 0; i < options.objects.size(); ++i) {
            vcam::ptp_add_object(*camera, "EXTRA_" + std::to_string(i + 1) + ".JPG",
                                 vcam::ptp_object_content(static_cast<uint32_t>(100 + i),
                                                          options.objects[i]));
        }
        for (uint16_t code : options.late_replies) vcam::ptp_late_reply(*camera, code);
        if (options.handles_after_listing) vcam::ptp_handles_after_listing(*camera);
        if (options.no_zero_length_packets) vcam::set_zero_length_packets(*camera, false);
        for (size_t i = 0; i < options.generated_objects.size(); ++i) {
            vcam::ptp_add_generated_object(*camera, "BIG_" + std::to_string(i + 1) + ".MOV",
                                           options.generated_objects[i],
                                           static_cast<uint32_t>(200 + i));
        }
        if (options.pace > 0) vcam::set_in_pace(*camera, options.pace);
        if (options.has_cancel) {
            vcam::ClassRequestModel model;
            model.cancel = options.cancel;
            vcam::set_class_requests(*camera, model);
        }
        if (options.digest_uploads) vcam::ptp_digest_uploads(*camera);
        if (!options.script.empty()) run_script(options.script, *camera);
        for (vcam::Fault fault : options.in_faults) vcam::push_fault(*camera, fault);
        for (const auto& [index, fault] : options.out_faults) vcam::fail_out(*camera, index, fault);
        for (const auto& [index, fault] : options.in_index_faults) {
            vcam::fail_in(*camera, index, fault);
        }
        for (int index : options.clear_unplugs) vcam::unplug_at_clear_halt(*camera, index);
    } else if (!options.script.empty() || !options.in_faults.empty() || !options.out_faults.empty() ||
               !options.in_index_faults.empty() || !options.clear_unplugs.empty() ||
               options.unplug_after_ms >= 0 || options.session != 0 ||
               !options.objects.empty() || !options.late_replies.empty() || options.has_cancel ||
               options.digest_uploads || options.events_per_second > 0 ||
               !options.timed_events.empty() || !options.live_objects.empty()) {
        die("the layout has no camera for the camera options");
    }

#if !defined(VCAM_SERVE_FUSE) && !defined(VCAM_SERVE_REDIR)
    // Before the bus, whose set-up starts umockdev's worker thread: that
    // thread reads the environment (getenv) while it runs, and a setenv on
    // this thread meanwhile may move the environment under it. Under load
    // that race crashed vcam-serve at start, before its first line.
    vcam::set_preload_environment();
#endif
    if (!vcam::attach_bus(devices)) {
        die("cannot set up the virtual bus");
    }
#if defined(VCAM_SERVE_FUSE)
    const std::string bus_dir = vcam::fuse_bus_dir();
#elif defined(VCAM_SERVE_REDIR)
    const std::string bus_dir = vcam::redir_bus_dir();
#else
    const std::string bus_dir = vcam::umockdev_dir();
#endif
    pid_t child = start_child(options.command, old_mask);
    if (child < 0) {
        vcam::detach_bus();
        die(std::string("fork: ") + strerror(errno));
    }
    fprintf(stderr, "vcam-serve: %zu device(s) in %s; %s runs as pid %d\n", devices.size(),
            bus_dir.c_str(), options.command[0].c_str(), static_cast<int>(child));

    auto started = std::chrono::steady_clock::now();
    EventClock events{started, {}, 0};
    bool unplugged = false;
    int wait_status = 0;
    for (;;) {
        timespec step{0, wait_step_ms * 1000000L};
        siginfo_t info{};
        int sig = sigtimedwait(&handled, &info, &step);
        if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) {
            kill(child, sig);
        }
        if (sig == SIGUSR1 && camera != nullptr) {
            vcam::power_cycle(*camera);
            fprintf(stderr, "vcam-serve: camera switched off and on\n");
        }
        pid_t done = waitpid(child, &wait_status, WNOHANG);
        if (done == child) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            wait_status = 1 << 8;
            break;
        }
        if (camera != nullptr && !unplugged && options.unplug_after_ms >= 0 &&
            std::chrono::steady_clock::now() - started >=
                std::chrono::milliseconds(options.unplug_after_ms)) {
            vcam::unplug(*camera);
            unplugged = true;
            fprintf(stderr, "vcam-serve: camera pulled out\n");
        }
        if (camera != nullptr) {
            run_timed_events(&options, *camera, started, &events);
        }
    }
    int status = exit_status(wait_status);
    vcam::detach_bus();
    if (!options.dump.empty() && !write_dump(options.dump, devices, camera, status)) {
        fprintf(stderr, "vcam-serve: cannot write the dump to %s\n", options.dump.c_str());
        return status != 0 ? status : 1;
    }
    return status;
}
