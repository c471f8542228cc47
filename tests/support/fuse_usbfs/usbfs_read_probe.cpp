// Reads a usbfs node's device descriptor the way libusb does without sysfs,
// taking the 16-bit fields in this CPU's byte order (usbfs gives them so),
// and prints "idVendor 0xVVVV idProduct 0xPPPP". Built for the host and for
// the box; under qemu-mips it shows whether the node answers a big-endian
// caller as a box's kernel would.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const char* node = argc > 1 ? argv[1] : "/dev/bus/usb/001/002";
    int fd = open(node, O_RDONLY);
    if (fd < 0) {
        perror(node);
        return 1;
    }
    uint8_t descriptor[18] = {};
    ssize_t n = read(fd, descriptor, sizeof descriptor);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof descriptor)) {
        fprintf(stderr, "%s: short read (%zd bytes)\n", node, n);
        return 1;
    }
    // Host order on purpose: this is what the kernel's usbfs hands over.
    uint16_t vendor = 0;
    uint16_t product = 0;
    memcpy(&vendor, descriptor + 8, sizeof vendor);
    memcpy(&product, descriptor + 10, sizeof product);
    printf("idVendor 0x%04x idProduct 0x%04x\n", vendor, product);
    return 0;
}
