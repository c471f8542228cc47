// The discovery responder's text handling: which datagrams are searches, and
// the hello's exact bytes. Datagrams are handed over in buffers of exactly
// their length, so a search that looked past the received bytes would be
// caught by the address sanitizer.
#include "net/discovery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

int search(const std::string& datagram) {
    // A heap block of exactly the datagram's size, no terminator after it.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[datagram.size() + (datagram.empty() ? 1 : 0)]);
    memcpy(bytes.get(), datagram.data(), datagram.size());
    return net::is_search(bytes.get(), static_cast<int>(datagram.size()));
}

std::string with_zero(const std::string& before, const std::string& after) {
    return before + std::string(1, '\0') + after;
}

TEST(IsSearch, Table) {
    const std::string tag = "VORNAKTETHERIX/1.0\r\n";
    const std::string keyword = "STATUS:SEARCH\r\n";
    struct Case {
        const char* name;
        std::string datagram;
        int expected;
    };
    const Case cases[] = {
        {"search", tag + keyword + "\r\n", 1},
        {"keyword_before_tag", keyword + tag + "\r\n", 1},
        {"other_version_after_slash", "VORNAKTETHERIX/7.3\r\n" + keyword, 1},
        {"nothing_after_slash", "VORNAKTETHERIX/" + keyword, 1},
        {"extra_lines_around", "X:1\r\n" + tag + "Y:2\r\n" + keyword + "Z:3\r\n\r\n", 1},
        {"substrings_inside_other_text", "xxVORNAKTETHERIX/yySTATUS:SEARCHzz", 1},
        {"bare_substrings", "VORNAKTETHERIX/STATUS:SEARCH", 1},
        {"zero_byte_after_both", with_zero(tag + keyword, "junk"), 1},
        {"empty", "", 0},
        {"tag_only", tag + "\r\n", 0},
        {"keyword_only", keyword + "\r\n", 0},
        {"lower_case_keyword", tag + "status:search\r\n", 0},
        {"lower_case_tag", "vornaktetherix/1.0\r\n" + keyword, 0},
        {"tag_without_slash", "VORNAKTETHERIX 1.0\r\n" + keyword, 0},
        {"keyword_cut_short", tag + "STATUS:SEARC", 0},
        {"tag_cut_short", "VORNAKTETHERIX" + keyword, 0},
        {"zero_byte_ahead_of_both", with_zero("", tag + keyword), 0},
        {"zero_byte_ahead_of_keyword", with_zero(tag, keyword), 0},
        {"zero_byte_ahead_of_tag", with_zero(keyword, tag), 0},
        {"zero_byte_inside_keyword", tag + with_zero("STATUS:SEA", "RCH"), 0},
        {"hello", tag + "HOST:198.51.100.1\r\nSTATUS:HELLO\r\n\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(search(c.datagram), c.expected);
    }
}

TEST(IsSearch, LooksOnlyAtTheBytesReceived) {
    // A full 512-byte buffer without any zero byte: the text ends with the
    // last byte received.
    std::string full(net::discovery_buffer_size, 'x');
    std::string text = "VORNAKTETHERIX/1.0\r\nSTATUS:SEARCH";
    full.replace(full.size() - text.size(), text.size(), text);
    EXPECT_EQ(search(full), 1);

    // The same bytes, but the count stops one byte short of the keyword's end:
    // what lies beyond the count must not complete it.
    std::vector<uint8_t> bytes(full.begin(), full.end());
    EXPECT_EQ(net::is_search(bytes.data(), static_cast<int>(bytes.size()) - 1), 0);
    EXPECT_EQ(net::is_search(bytes.data(), 0), 0);
    EXPECT_EQ(net::is_search(bytes.data(), -1), 0);
}

TEST(Hello, ExactBytesFor192_168_1_10) {
    const std::string expected =
        "VORNAKTETHERIX/1.0\r\n"
        "HOST:198.51.100.1\r\n"
        "DEVICE:00000000-0000-0000-0001-111111113040\r\n"
        "STATUS:HELLO\r\n"
        "MANUFACTURER:Unknown\r\n"
        "MODEL:Unknown\r\n"
        "\r\n";
    ASSERT_EQ(expected.size(), 137u);
    char buffer[net::discovery_buffer_size];
    memset(buffer, 0x7F, sizeof buffer);
    int length = net::format_hello("198.51.100.1", buffer, sizeof buffer);
    ASSERT_EQ(length, 137);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), expected);
    EXPECT_EQ(buffer[length], '\0');  // terminated in the buffer, not sent
}

TEST(Hello, LengthIs125PlusTheAddress) {
    char buffer[net::discovery_buffer_size];
    for (const char* host : {"1.2.3.4", "198.51.100.1", "255.255.255.255"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(net::format_hello(host, buffer, sizeof buffer),
                  125 + static_cast<int>(strlen(host)));
        EXPECT_NE(std::string(buffer).find(std::string("\r\nHOST:") + host + "\r\n"),
                  std::string::npos);
    }
}

TEST(Hello, ThatWouldNotFitIsNotMade) {
    char buffer[net::discovery_buffer_size];
    // 137 characters need 138 bytes with the terminator.
    EXPECT_EQ(net::format_hello("198.51.100.1", buffer, 138), 137);
    EXPECT_EQ(net::format_hello("198.51.100.1", buffer, 137), 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(net::format_hello("198.51.100.1", buffer, 0), 0);
}

TEST(Hello, IsNeverASearch) {
    char buffer[net::discovery_buffer_size];
    int length = net::format_hello("198.51.100.1", buffer, sizeof buffer);
    ASSERT_GT(length, 0);
    EXPECT_EQ(net::is_search(reinterpret_cast<const uint8_t*>(buffer), length), 0);
}

}  // namespace
