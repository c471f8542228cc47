// The check tool's readers of camera datasets, its texts and its command
// line, without any network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/check.h"
#include "check/progress.h"
#include "check/ptp_data.h"
#include "vcam/vcam.h"

namespace {

// ---- Datasets ------------------------------------------------------------------

TEST(CheckDatasets, DeviceInfoOfTheVirtualCamera) {
    check::DeviceInfo info;
    // A failed parse ends the test here, since the fields below would then hold nothing worth
    // comparing. Both the dataset and the expected values come from the virtual camera.
    ASSERT_TRUE(check::parse_device_info(vcam::ptp_device_info_dataset(), &info));
    EXPECT_EQ(info.manufacturer, vcam::ptp_manufacturer);
    EXPECT_EQ(info.model, vcam::ptp_model);
    EXPECT_EQ(info.device_version, vcam::ptp_device_version);
    EXPECT_EQ(info.serial_number, vcam::ptp_serial_number);
}

TEST(CheckDatasets, StorageInfoOfTheVirtualCamera) {
    check::StorageInfo info;
    ASSERT_TRUE(check::parse_storage_info(vcam::ptp_storage_info_dataset(), &info));
    EXPECT_EQ(info.max_capacity, vcam::ptp_max_capacity);
    EXPECT_EQ(info.free_space, vcam::ptp_free_space);
    EXPECT_EQ(info.description, vcam::ptp_storage_description);
    // The label is an empty string in the dataset, and it must come out as one rather than make
    // the parser refuse the whole dataset.
    EXPECT_EQ(info.volume_label, "");
}

TEST(CheckDatasets, ObjectInfoOfTheVirtualCamera) {
    auto camera = vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::ptp_camera);
    check::ObjectInfo info;
    ASSERT_TRUE(check::parse_object_info(
        vcam::ptp_object_info_dataset(*camera, vcam::ptp_big_object), &info));
    EXPECT_EQ(info.storage_id, vcam::ptp_storage_id);
    EXPECT_EQ(info.format, ptp::format_jpeg);
    EXPECT_EQ(info.compressed_size, vcam::ptp_big_object_size);
    EXPECT_EQ(info.filename, "IMG_0002.JPG");
    // The capture date stays in the camera's own text form in the parsed info; only
    // format_ptp_date makes it readable.
    EXPECT_EQ(check::format_ptp_date(info.capture_date), "2025-01-01 12:00:00");
}

// A camera's dataset cut short anywhere before its last needed field is
// refused, never read past its end (ASan watches the reads).
TEST(CheckDatasets, EveryTruncationIsRefused) {
    auto camera = vcam::make_device(vcam::still_image_layout(), vcam::Behaviour::ptp_camera);
    std::vector<uint8_t> object = vcam::ptp_object_info_dataset(*camera, vcam::ptp_first_object);
    // ObjectInfo's last field read is the modification date; the keywords
    // after it (one byte: empty) are not needed.
    object.pop_back();
    // Each lambda hides its own info type behind one signature. They capture nothing, so they
    // convert to the plain function pointer and one loop can serve all three parsers.
    struct Case {
        const char* name;
        std::vector<uint8_t> full;
        bool (*parse)(const std::vector<uint8_t>&);
    };
    const Case cases[] = {
        {"DeviceInfo", vcam::ptp_device_info_dataset(),
         [](const std::vector<uint8_t>& d) {
             check::DeviceInfo i;
             return check::parse_device_info(d, &i);
         }},
        {"StorageInfo", vcam::ptp_storage_info_dataset(),
         [](const std::vector<uint8_t>& d) {
             check::StorageInfo i;
             return check::parse_storage_info(d, &i);
         }},
        {"ObjectInfo", object,
         [](const std::vector<uint8_t>& d) {
             check::ObjectInfo i;
             return check::parse_object_info(d, &i);
         }},
    };
    for (const Case& c : cases) {
        // The uncut dataset must parse first: without this, a parser that refuses everything would
        // pass the loop below.
        EXPECT_TRUE(c.parse(c.full)) << c.name;
        // The cuts run from no bytes at all to one byte short of the full dataset. For ObjectInfo,
        // which already lost its keywords byte, the longest cut breaks into the modification date.
        for (size_t n = 0; n < c.full.size(); ++n) {
            // The cut gets a vector of its own instead of a shorter view into the full data, where
            // a read past the cut would still land on valid bytes and go unnoticed.
            std::vector<uint8_t> cut(c.full.begin(), c.full.begin() + static_cast<long>(n));
            EXPECT_FALSE(c.parse(cut)) << c.name << " cut to " << n << " bytes";
        }
    }
}

// An array count larger than its bytes (a count a camera may send to make a
// reader allocate or read without bound) is refused, as are ragged sizes.
TEST(CheckDatasets, U32Arrays) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool ok;
        std::vector<uint32_t> values;
    };
    // The size must be exactly 4 + 4 * count bytes, little-endian: 2,0,0,0 announces two values,
    // and 1,0,1,0 is 0x00010001. The count 0xFFFFFFFF also guards against 32-bit arithmetic, where
    // 4 + 4 * count would wrap to 0 and seem to fit. The last two rows carry bytes beyond what
    // their count covers.
    const Case cases[] = {
        {{0, 0, 0, 0}, true, {}},
        {{2, 0, 0, 0, 1, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF}, true, {0x00010001, 0xFFFFFFFF}},
        {{}, false, {}},
        {{1, 0, 0}, false, {}},
        {{1, 0, 0, 0}, false, {}},
        {{0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}, false, {}},
        {{1, 0, 0, 0, 1, 0, 0, 0, 9}, false, {}},
        {{0, 0, 0, 0, 1, 0, 0, 0}, false, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> values;
        EXPECT_EQ(check::parse_u32_array(c.bytes, &values), c.ok) << c.bytes.size() << " bytes";
        // The output is compared only after a success; what a refused array leaves in it is not
        // part of the contract tested here.
        if (c.ok) {
            EXPECT_EQ(values, c.values);
        }
    }
}

// Builds a PTP string: one count byte that includes the terminator, the UTF-16 units low byte
// first, then a zero unit. "Nice" gives 5, then 4 * 2 + 2 bytes, 11 in all. The count is a single
// byte, so at most 254 units fit.
std::vector<uint8_t> ptp_units(const std::vector<uint16_t>& units) {
    std::vector<uint8_t> out{static_cast<uint8_t>(units.size() + 1)};
    for (uint16_t u : units) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// What a camera names itself is printed on the owner's terminal: control
// characters (an escape sequence, a newline) never get through; other text
// comes out as UTF-8.
TEST(CheckDatasets, CameraStringsArePrintable) {
    // The text is given as raw UTF-16 units, not as a string literal, so that a case can hold half
    // of a surrogate pair.
    struct Case {
        std::vector<uint16_t> units;
        std::string shown;
    };
    // In the second row 0x1B, the newline, 0x7F and 0x9B each become '?', while the harmless "[2J"
    // between them stays. The pair 0xD83D 0xDCF7 joins to U+1F4F7, four bytes in UTF-8. Half a
    // pair becomes U+FFFD (EF BF BD), and the 'x' after it must not be swallowed.
    const Case cases[] = {
        {{'N', 'i', 'c', 'e'}, "Nice"},
        {{0x1B, '[', '2', 'J', '\n', 0x7F, 0x9B}, "?[2J???"},
        {{0x00E9, 0x20AC}, "\xC3\xA9\xE2\x82\xAC"},
        {{0xD83D, 0xDCF7}, "\xF0\x9F\x93\xB7"},
        {{0xD83D, 'x'}, "\xEF\xBF\xBDx"},
        {{0xDCF7}, "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        // Storage description: the first string of a StorageInfo.
        std::vector<uint8_t> d(26, 0);
        std::vector<uint8_t> text = ptp_units(c.units);
        // The string starts at offset 26, behind the fixed fields of a StorageInfo: three 16-bit,
        // two 64-bit and one 32-bit number, 6 + 16 + 4 bytes. Their zeros do not matter here.
        d.insert(d.end(), text.begin(), text.end());
        d.push_back(0);  // empty volume label
        check::StorageInfo info;
        ASSERT_TRUE(check::parse_storage_info(d, &info));
        EXPECT_EQ(info.description, c.shown);
    }
}

// ---- Texts ----------------------------------------------------------------------

TEST(CheckTexts, ResponseCodes) {
    EXPECT_EQ(check::describe_response(0x2009), "0x2009 (Invalid ObjectHandle)");
    EXPECT_EQ(check::describe_response(0x2001), "0x2001 (OK)");
    EXPECT_EQ(check::describe_response(0x201E), "0x201E (Session Already Open)");
    EXPECT_EQ(check::describe_response(0x2019), "0x2019 (Device Busy)");
    // A code without a known name is shown as its number alone, with no empty brackets, whether it
    // lies outside the 0x20xx codes or among them.
    EXPECT_EQ(check::describe_response(0xA001), "0xA001");
    EXPECT_EQ(check::describe_response(0x2FFF), "0x2FFF");
}

TEST(CheckTexts, Dates) {
    // A fraction or a zone after the seconds is dropped without converting the time, so +0100
    // still shows 23:59:59. Text that lacks the full date and time form, such as one without
    // seconds, is passed through unchanged, and an empty date becomes "-".
    const std::pair<const char*, const char*> cases[] = {
        {"20250101T120000", "2025-01-01 12:00:00"},
        {"20241231T235959.5", "2024-12-31 23:59:59"},
        {"20241231T235959Z", "2024-12-31 23:59:59"},
        {"20241231T235959+0100", "2024-12-31 23:59:59"},
        {"", "-"},
        {"2024-12-31", "2024-12-31"},
        {"20241231T2359", "20241231T2359"},
    };
    for (const auto& [ptp, shown] : cases) EXPECT_EQ(check::format_ptp_date(ptp), shown) << ptp;
}

TEST(CheckTexts, Sizes) {
    // Units step by 1024, and one decimal appears from KiB on, so 1023 stays in bytes. The 333
    // extra bytes vanish in rounding, and the largest 64-bit value, one byte short of 16 EiB,
    // rounds up to 16.0.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {5 * 1024 * 1024 + 333, "5.0 MiB"},
        {8ull << 30, "8.0 GiB"},
        {~uint64_t{0}, "16.0 EiB"},
    };
    for (const auto& [bytes, shown] : cases) EXPECT_EQ(check::human_bytes(bytes), shown) << bytes;
}

TEST(CheckTexts, Durations) {
    // Fractions of a second are cut from 7.4 to 7, and hours appear only when there are some: 3723
    // is 3600 + 2 * 60 + 3. A negative or absurdly long estimate gives "?" instead of a made-up
    // time.
    const std::pair<double, const char*> cases[] = {
        {0, "0:00"}, {7.4, "0:07"}, {754, "12:34"}, {3723, "1:02:03"}, {-1, "?"}, {1e12, "?"},
    };
    for (const auto& [s, shown] : cases) EXPECT_EQ(check::format_duration(s), shown) << s;
}

TEST(CheckTexts, ProgressLine) {
    const uint64_t mib = 1024 * 1024;
    // Half of 4 MiB in 2 s: 1 MiB/s, 2 s left.
    std::string line = check::progress_line(2 * mib, 4 * mib, 2.0, 80);
    // With a bar, the line fills the given width exactly.
    EXPECT_EQ(line.size(), 80u) << line;
    EXPECT_NE(line.find(" 50%  2.0 MiB / 4.0 MiB  1.0 MiB/s  0:02 left"), std::string::npos)
        << line;
    EXPECT_EQ(line.rfind('['), 0u);
    // Empty cells of the bar are dots and the bar comes first, so the first dot in the line marks
    // where the filled part ends. The '[' is at 0, so filled - 1 counts the filled cells and end -
    // 1 all cells; at half done they may differ from a half by one cell of rounding.
    size_t filled = line.find('.');
    size_t end = line.find(']');
    ASSERT_NE(end, std::string::npos);
    EXPECT_NEAR(static_cast<double>(filled - 1), (end - 1) / 2.0, 1.0) << line;

    line = check::progress_line(4 * mib, 4 * mib, 2.0, 80);
    EXPECT_NE(line.find("100%  4.0 MiB / 4.0 MiB  2.0 MiB/s"), std::string::npos) << line;
    EXPECT_EQ(line.find("left"), std::string::npos) << line;
    // The search stops at ']' because the sizes after the bar, such as "4.0 MiB", contain dots
    // too.
    EXPECT_EQ(line.substr(0, line.find(']')).find('.'), std::string::npos) << line;  // full bar

    // Too early for a rate; too narrow for a bar; total unknown.
    EXPECT_EQ(check::progress_line(0, 4 * mib, 0.0, 80).find("/s"), std::string::npos);
    // The text alone is longer than 20 columns: the bar is left out, but the text is not cut. The
    // remaining 3 MiB at 1 MiB/s give 0:03.
    EXPECT_EQ(check::progress_line(mib, 4 * mib, 1.0, 20),
              " 25%  1.0 MiB / 4.0 MiB  1.0 MiB/s  0:03 left");
    // A total of 0 means unknown, so there is no percentage, bar or time left, only the amount and
    // the rate.
    EXPECT_EQ(check::progress_line(mib, 0, 1.0, 80), "1.0 MiB  1.0 MiB/s");
    // More than announced: never past 100%.
    EXPECT_NE(check::progress_line(5 * mib, 4 * mib, 1.0, 80).find("100%"), std::string::npos);
}

// ---- Command line ------------------------------------------------------------------

struct ParseCase {
    std::vector<std::string> args;
    int rc;
    check::Mode mode;
    std::string address;
    int timeout_ms;
    uint32_t handle;
    std::string output;
};

// Lays the arguments out as main receives them: program name first, writable strings, and a null
// pointer that argc does not count. The pointers lead into the local strings, so they are valid
// only during this call.
int parse(const std::vector<std::string>& args, check::Options* o, bool* help, std::string* error) {
    std::vector<std::string> all = {"vornaktetherix-check"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once the vector has its final size; adding a string later could move
    // the others and leave these dangling.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    return check::parse_options(static_cast<int>(all.size()), argv.data(), o, help, error);
}

TEST(CheckOptions, CommandLines) {
    using check::Mode;
    const int ok = check::exit_ok;
    const int usage = check::exit_usage;
    // Without an address the mode is discover, which has its own default time-out. Seconds become
    // milliseconds: 0.5 is 500. The rows with a bare 5000 and no -t rely on default_timeout_ms and
    // must change with it. Handles may be hex (0x10 is 16) and go up to 4294967295; one more is
    // refused. In the usage rows the fields after rc are mere fillers.
    const ParseCase cases[] = {
        {{}, ok, Mode::discover, "", check::default_discover_timeout_ms, 0, ""},
        {{"--timeout", "0.5"}, ok, Mode::discover, "", 500, 0, ""},
        {{"-t", "7"}, ok, Mode::discover, "", 7000, 0, ""},
        {{"198.51.100.1"}, ok, Mode::summary, "198.51.100.1", check::default_timeout_ms, 0, ""},
        {{"198.51.100.1", "--timeout=2"}, ok, Mode::summary, "198.51.100.1", 2000, 0, ""},
        {{"box", "--list"}, ok, Mode::list, "box", check::default_timeout_ms, 0, ""},
        {{"--get", "0x10", "box", "-o", "f.jpg"}, ok, Mode::get, "box", 5000, 16, "f.jpg"},
        {{"box", "--get=4294967295", "--output=x"}, ok, Mode::get, "box", 5000, 0xFFFFFFFF, "x"},
        {{"--bogus"}, usage, Mode::discover, "", 0, 0, ""},
        {{"a", "b"}, usage, Mode::discover, "", 0, 0, ""},
        {{"--list"}, usage, Mode::discover, "", 0, 0, ""},
        {{"box", "--get", "3"}, usage, Mode::discover, "", 0, 0, ""},
        {{"box", "-o", "f"}, usage, Mode::discover, "", 0, 0, ""},
        {{"box", "--list", "--get", "3", "-o", "f"}, usage, Mode::discover, "", 0, 0, ""},
        {{"box", "--get", "-3", "-o", "f"}, usage, Mode::discover, "", 0, 0, ""},
        {{"box", "--get", "4294967296", "-o", "f"}, usage, Mode::discover, "", 0, 0, ""},
        {{"box", "--get", "12x", "-o", "f"}, usage, Mode::discover, "", 0, 0, ""},
        {{"box", "--get"}, usage, Mode::discover, "", 0, 0, ""},
        {{"--timeout", "0"}, usage, Mode::discover, "", 0, 0, ""},
        {{"--timeout", "-1"}, usage, Mode::discover, "", 0, 0, ""},
        {{"--timeout", "nan"}, usage, Mode::discover, "", 0, 0, ""},
        {{"--timeout", "3601"}, usage, Mode::discover, "", 0, 0, ""},
        {{"--timeout"}, usage, Mode::discover, "", 0, 0, ""},
        {{"--list=yes", "box"}, usage, Mode::discover, "", 0, 0, ""},
        {{"box", "--events", "10"}, ok, Mode::events, "box", 5000, 0, ""},
        {{"--events=0.5", "box", "-t", "2"}, ok, Mode::events, "box", 2000, 0, ""},
        {{"--events", "10"}, usage, Mode::discover, "", 0, 0, ""},
        {{"box", "--events"}, usage, Mode::discover, "", 0, 0, ""},
        {{"box", "--events", "0"}, usage, Mode::discover, "", 0, 0, ""},
        {{"box", "--events", "5", "--list"}, usage, Mode::discover, "", 0, 0, ""},
    };
    for (const ParseCase& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        check::Options o;
        // Starts as true so that the check below proves the parser clears it itself.
        bool help = true;
        std::string error;
        ASSERT_EQ(parse(c.args, &o, &help, &error), c.rc) << line << error;
        EXPECT_FALSE(help) << line;
        // A refused command line must come with a message, but its options are not looked at.
        if (c.rc != ok) {
            EXPECT_FALSE(error.empty()) << line;
            continue;
        }
        EXPECT_EQ(o.mode, c.mode) << line;
        EXPECT_EQ(o.address, c.address) << line;
        EXPECT_EQ(o.timeout_ms, c.timeout_ms) << line;
        EXPECT_EQ(o.handle, c.handle) << line;
        EXPECT_EQ(o.output, c.output) << line;
    }
}

TEST(CheckOptions, HelpWinsAndExplainsEveryExitCode) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"box", "-h"}, {"--bogus-after", "-h"}}) {
        check::Options o;
        bool help = false;
        std::string error;
        // An unknown option before -h is an error; -h first or after valid ones wins.
        int rc = parse(args, &o, &help, &error);
        if (args[0] == "--bogus-after") {
            EXPECT_EQ(rc, check::exit_usage);
            continue;
        }
        EXPECT_EQ(rc, check::exit_ok);
        EXPECT_TRUE(help);
    }
    std::string text = check::usage_text();
    // Expects the exit codes to run without gaps from 0 to exit_local_error as the highest; a code
    // added above that one would not be checked here.
    for (int code = 0; code <= check::exit_local_error; ++code) {
        char line[16];
        // The code is right-aligned in two columns at the start of a line, so 3 is sought as a
        // newline, three spaces, "3" and two spaces. This keeps a digit elsewhere in the text from
        // matching.
        snprintf(line, sizeof line, "\n  %2d  ", code);
        EXPECT_NE(text.find(line), std::string::npos) << "exit code " << code;
    }
}

}  // namespace
