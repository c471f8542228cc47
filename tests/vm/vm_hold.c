/* vx-vm-hold: another guest process that holds the camera, so that the
 * server's claim meets the guest kernel's own refusal (EBUSY), as on a box
 * where some other program took the camera first. Built static for the box
 * like init; init starts it before the server under vx.hold=1. Test-only.
 *
 *   vx-vm-hold [SECONDS [UID]]
 *       Waits up to SECONDS (default 60) for a USB device with a
 *       still-image interface (class 6) in sysfs, opens its usbfs node
 *       /dev/bus/usb/BBB/DDD, claims that interface (USBDEVFS_CLAIMINTERFACE)
 *       and says "vx-hold: holds interface N of PATH" on standard output;
 *       then holds it until killed (the kernel lets go with the descriptor).
 *       Exit 1, with one line saying why, when no camera comes in time or
 *       the node cannot be opened or claimed.
 *       With UID it first becomes that user (uid and gid, no supplementary
 *       groups), as init makes the server under vx.user=: what it meets then
 *       is what the unprivileged server meets.
 * The first still-image interface in sysfs's order is the one the server
 * would take: the rig's guests have one camera. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/usbdevice_fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#define USB_DEVICES "/sys/bus/usb/devices"
#define STILL_IMAGE_CLASS 6
#define WAIT_DEFAULT_S 60
#define WAIT_MAX_S 600
#define STEP_US 100000
/* Entries of USB_DEVICES looked at per pass: a guest has a handful. */
#define ENTRIES_MAX 4096

/* A sysfs attribute as a number in base (-1 when unreadable). */
static long attribute(const char *dir, const char *name, int base) {
  char path[512], text[32];
  snprintf(path, sizeof path, "%s/%s/%s", USB_DEVICES, dir, name);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = 0;
  return strtol(text, NULL, base);
}

/* The first still-image interface ("B-P:C.I"): its device's usbfs path and
 * its number. 0 when there is none yet. */
static int find_camera(char *path, size_t path_size, int *interface_number) {
  DIR *dir = opendir(USB_DEVICES);
  if (!dir) return 0;
  int found = 0;
  struct dirent *e;
  for (int i = 0; i < ENTRIES_MAX && !found && (e = readdir(dir)) != NULL; ++i) {
    const char *colon = strchr(e->d_name, ':');
    if (!colon || attribute(e->d_name, "bInterfaceClass", 16) != STILL_IMAGE_CLASS) continue;
    char device[256];
    snprintf(device, sizeof device, "%.*s", (int)(colon - e->d_name), e->d_name);
    long bus = attribute(device, "busnum", 10), number = attribute(device, "devnum", 10);
    long interface = attribute(e->d_name, "bInterfaceNumber", 16);
    if (bus <= 0 || number <= 0 || interface < 0) continue;
    snprintf(path, path_size, "/dev/bus/usb/%03ld/%03ld", bus, number);
    *interface_number = (int)interface;
    found = 1;
  }
  closedir(dir);
  return found;
}

static long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int main(int argc, char **argv) {
  long wait_s = argc > 1 ? atol(argv[1]) : WAIT_DEFAULT_S;
  if (wait_s <= 0 || wait_s > WAIT_MAX_S) wait_s = WAIT_DEFAULT_S;
  if (argc > 2) {
    const long uid = atol(argv[2]);
    if (uid <= 0 || uid > 65535 || setgroups(0, NULL) != 0 || setgid((gid_t)uid) != 0 ||
        setuid((uid_t)uid) != 0) {
      printf("vx-hold: cannot become uid %s: %s\n", argv[2], strerror(errno));
      return 1;
    }
  }
  const long deadline = now_ms() + wait_s * 1000;
  char path[64] = "";
  int interface = -1, fd = -1, last_errno = 0;
  /* The node appears in devtmpfs a moment after sysfs has the device; any
   * other failure to open it is the answer. */
  for (long i = 0; i <= wait_s * 1000000 / STEP_US && now_ms() < deadline; ++i) {
    if (find_camera(path, sizeof path, &interface)) {
      fd = open(path, O_RDWR | O_CLOEXEC);
      if (fd >= 0) break;
      last_errno = errno;
      if (last_errno != ENOENT) break;
    }
    usleep(STEP_US);
  }
  if (fd < 0) {
    if (path[0])
      printf("vx-hold: cannot open %s: %s\n", path, strerror(last_errno));
    else
      printf("vx-hold: no still-image interface within %ld s\n", wait_s);
    return 1;
  }
  unsigned int number = (unsigned int)interface;
  if (ioctl(fd, USBDEVFS_CLAIMINTERFACE, &number) != 0) {
    printf("vx-hold: claim of interface %d of %s: %s\n", interface, path, strerror(errno));
    return 1;
  }
  printf("vx-hold: holds interface %d of %s\n", interface, path);
  fflush(stdout);
  for (;;) pause();
}
