// The discovery responder's datagram handling. The first input byte picks
// what is fed: a received datagram (is the text a search?) or a host text and
// buffer size for the hello. Both work on heap blocks of exactly the size
// handed over, so any look past them is caught by the address sanitizer, and
// both are compared with a plain reference.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "net/discovery.h"
#include "net/ptpip_server.h"

namespace {

// A host text longer than any address text, so the bound is exercised.
constexpr size_t max_host_text = 600;
// Buffer sizes handed to format_hello: around and beyond the real 512.
constexpr int max_hello_buffer = 1024;

bool contains(const std::string& text, const char* part) {
    return memmem(text.data(), text.size(), part, strlen(part)) != nullptr;
}

void check_search(const uint8_t* data, size_t size) {
    // As the responder receives it: at most one buffer's worth.
    if (size > static_cast<size_t>(net::discovery_buffer_size)) {
        size = static_cast<size_t>(net::discovery_buffer_size);
    }
    std::unique_ptr<uint8_t[]> datagram(new uint8_t[size == 0 ? 1 : size]);
    if (size > 0) memcpy(datagram.get(), data, size);
    int got = net::is_search(datagram.get(), static_cast<int>(size));

    const uint8_t* zero = static_cast<const uint8_t*>(memchr(data, 0, size));
    std::string text(reinterpret_cast<const char*>(data),
                     zero != nullptr ? static_cast<size_t>(zero - data) : size);
    int expected = contains(text, "VORNAKTETHERIX/") && contains(text, "STATUS:SEARCH");
    if (got != expected) {
        fuzzing::fail("is_search differs from the reference");
    }
}

void check_hello(const uint8_t* data, size_t size) {
    if (size < 2) return;
    int buffer_size = static_cast<int>(fuzzing::le16(data) % (max_hello_buffer + 1));
    data += 2;
    size -= 2;
    if (size > max_host_text) size = max_host_text;
    // The host text stops at its first zero byte, as a C text does.
    std::string host(reinterpret_cast<const char*>(data), size);
    host = host.c_str();

    std::unique_ptr<char[]> buffer(new char[buffer_size == 0 ? 1 : buffer_size]);
    int length = net::format_hello(host.c_str(), buffer.get(), buffer_size);

    std::string expected = "VORNAKTETHERIX/1.0\r\nHOST:" + host + "\r\nDEVICE:" +
                           net::device_identifier +
                           "\r\nSTATUS:HELLO\r\nMANUFACTURER:Unknown\r\nMODEL:Unknown\r\n\r\n";
    if (static_cast<int>(expected.size()) < buffer_size) {
        if (length != static_cast<int>(expected.size()) ||
            std::string(buffer.get(), static_cast<size_t>(length)) != expected ||
            buffer[length] != '\0') {
            fuzzing::fail("hello differs from the format");
        }
    } else if (length != 0) {
        fuzzing::fail("hello that does not fit was not refused");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        check_hello(data + 1, size - 1);
    } else {
        check_search(data + 1, size - 1);
    }
    return 0;
}
