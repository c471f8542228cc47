/* The VM benchmark's baseline, run in the guest beside the server: a plain
 * read-then-send loop with no PTP/IP and no relay logic. It opens the first
 * USB device with a still-image interface, as the server does, opens a PTP
 * session, lists the objects and reads the first one with GetObject in the
 * server's piece sizes (a first read of 16384 bytes, then pieces of up to
 * 256 KiB, each bounded by what the container still owes rounded up to the
 * 512-byte packet), each piece written to a TCP connection as soon as it is
 * read, synchronously, one at a time. Test-only.
 *
 *   vx-vm-loop HOST PORT [COUNT]
 *       GetObject COUNT times (default 1), all to one connection; one line
 *       "bytes N ms M ticks T": the data blocks' bytes sent, the guest's wall
 *       time and this process's utime + stime (/proc/self/stat, in USER_HZ
 *       ticks) for the GetObjects alone.
 * Exit 0 when every data block came whole with a response. */
#include <arpa/inet.h>
#include <libusb.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define FIRST_READ 16384
#define PIECE_MAX (256 * 1024)
#define PACKET 512
#define TIMEOUT_MS 12500
/* Handle lists and responses collected in memory: a folder of a few files. */
#define SMALL_PHASE_MAX (64 * 1024)
/* A busy camera's claim: tried this often, this far apart (5 s in all). */
#define CLAIM_TRIES 50
#define CLAIM_PAUSE_US 100000
/* GetObjects in one run: a bound on the guest's time. */
#define COUNT_MAX 64

static libusb_device_handle *handle;
static int interface_number = -1;
static unsigned char ep_in, ep_out;
static uint32_t tid;

static void put32(unsigned char *p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}

static uint32_t get32(const unsigned char *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static long self_ticks(void) {
  char buf[1024];
  FILE *f = fopen("/proc/self/stat", "r");
  if (!f) return -1;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  char *p = strrchr(buf, ')');
  if (!p) return -1;
  /* Field 3 (state) follows ") "; utime and stime are fields 14 and 15. */
  long ut = 0, st = 0;
  p += 2;
  for (int field = 3; field < 14 && p; ++field) p = strchr(p, ' ') ? strchr(p, ' ') + 1 : NULL;
  if (!p || sscanf(p, "%ld %ld", &ut, &st) != 2) return -1;
  return ut + st;
}

static long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int open_camera(void) {
  libusb_device **list;
  ssize_t count = libusb_get_device_list(NULL, &list);
  for (ssize_t i = 0; i < count && !handle; ++i) {
    struct libusb_config_descriptor *config;
    if (libusb_get_config_descriptor(list[i], 0, &config) != 0) continue;
    for (int j = 0; j < config->bNumInterfaces && !handle; ++j) {
      const struct libusb_interface_descriptor *s = &config->interface[j].altsetting[0];
      if (s->bInterfaceClass != 6) continue;
      if (libusb_open(list[i], &handle) != 0) break;
      interface_number = s->bInterfaceNumber;
      for (int e = 0; e < s->bNumEndpoints; ++e) {
        const struct libusb_endpoint_descriptor *ep = &s->endpoint[e];
        if ((ep->bmAttributes & 3) != 2) continue;
        if (ep->bEndpointAddress & 0x80)
          ep_in = ep->bEndpointAddress;
        else
          ep_out = ep->bEndpointAddress;
      }
    }
    libusb_free_config_descriptor(config);
  }
  libusb_free_device_list(list, 1);
  /* The server gives the camera back a moment after its client has gone:
   * a claim refused as busy is tried again, CLAIM_TRIES times at most. */
  int claimed = handle && ep_in && ep_out ? libusb_claim_interface(handle, interface_number) : 1;
  for (int i = 1; i < CLAIM_TRIES && claimed == LIBUSB_ERROR_BUSY; ++i) {
    usleep(CLAIM_PAUSE_US);
    claimed = libusb_claim_interface(handle, interface_number);
  }
  if (claimed != 0) {
    fprintf(stderr, "vx-vm-loop: %s\n",
            handle ? (claimed == 1 ? "no bulk pipes" : libusb_error_name(claimed)) : "no camera found");
    return -1;
  }
  return 0;
}

static int command(uint16_t code, int nparams, uint32_t p0, uint32_t p1, uint32_t p2) {
  unsigned char c[24];
  uint32_t params[3] = {p0, p1, p2};
  uint32_t len = 12 + 4 * (uint32_t)nparams;
  put32(c, len);
  c[4] = 1;
  c[5] = 0;
  c[6] = (unsigned char)code;
  c[7] = (unsigned char)(code >> 8);
  put32(c + 8, ++tid);
  for (int i = 0; i < nparams; ++i) put32(c + 12 + 4 * i, params[i]);
  int done = 0;
  return libusb_bulk_transfer(handle, ep_out, c, (int)len, &done, TIMEOUT_MS) == 0 &&
                 done == (int)len
             ? 0
             : -1;
}

/* Reads one container (data or response) whole into buf; its length. */
static long small_phase(unsigned char *buf) {
  long got = 0;
  long want = -1;
  while (want < 0 || got < want) {
    int n = 0;
    if (libusb_bulk_transfer(handle, ep_in, buf + got, SMALL_PHASE_MAX - (int)got, &n,
                             TIMEOUT_MS) != 0)
      return -1;
    got += n;
    if (want < 0 && got >= 12) want = get32(buf);
    if (want > SMALL_PHASE_MAX || (n == 0 && got == 0 && want < 0)) return -1;
  }
  return got;
}

static int connect_to(const char *host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, host, &a.sin_addr);
  if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a) != 0) return -1;
  return fd;
}

static int send_all(int fd, const unsigned char *p, size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n <= 0) return -1;
    p += n;
    len -= (size_t)n;
  }
  return 0;
}

/* One GetObject of object, each piece sent on as it comes; its bytes, 0 on failure. */
static uint64_t get_object(int sock, uint32_t object, unsigned char *piece, unsigned char *small) {
  if (command(0x1009, 1, object, 0, 0) != 0) return 0;
  int got = 0;
  if (libusb_bulk_transfer(handle, ep_in, piece, FIRST_READ, &got, TIMEOUT_MS) != 0 || got < 12)
    return 0;
  uint64_t total = get32(piece);
  uint64_t sent = (uint64_t)got;
  if (send_all(sock, piece, (size_t)got) != 0) return 0;
  while (sent < total) {
    uint64_t owed = (total - sent + PACKET - 1) / PACKET * PACKET;
    int len = owed < PIECE_MAX ? (int)owed : PIECE_MAX;
    if (libusb_bulk_transfer(handle, ep_in, piece, len, &got, TIMEOUT_MS) != 0) return 0;
    if (got > 0 && send_all(sock, piece, (size_t)got) != 0) return 0;
    sent += (uint64_t)got;
  }
  if (small_phase(small) < 12 || small[4] != 3) return 0; /* the response */
  return sent;
}

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: vx-vm-loop HOST PORT [COUNT]\n");
    return 2;
  }
  int count = argc == 4 ? atoi(argv[3]) : 1;
  if (count < 1 || count > COUNT_MAX) {
    fprintf(stderr, "vx-vm-loop: COUNT is 1 to %d\n", COUNT_MAX);
    return 2;
  }
  static unsigned char small[SMALL_PHASE_MAX];
  static unsigned char piece[PIECE_MAX];
  if (libusb_init(NULL) != 0 || open_camera() != 0) {
    fprintf(stderr, "vx-vm-loop: no camera\n");
    return 1;
  }
  int sock = connect_to(argv[1], atoi(argv[2]));
  if (sock < 0) {
    fprintf(stderr, "vx-vm-loop: cannot connect to %s:%s\n", argv[1], argv[2]);
    return 1;
  }
  /* OpenSession(1), then GetObjectHandles(all storages, any format, root):
   * a responder may know handles only once listed. */
  if (command(0x1002, 1, 1, 0, 0) != 0 || small_phase(small) < 12) return 1;
  if (command(0x1007, 3, 0xFFFFFFFFu, 0, 0) != 0) return 1;
  long n = small_phase(small);
  if (n < 16 || get32(small + 12) == 0 || small[4] != 2) return 1;
  uint32_t object = get32(small + 16);
  if (small_phase(small) < 12) return 1; /* its response */

  long t0 = now_ms(), c0 = self_ticks();
  uint64_t sent = 0;
  for (int i = 0; i < count; ++i) {
    uint64_t one = get_object(sock, object, piece, small);
    if (one == 0) {
      fprintf(stderr, "vx-vm-loop: GetObject %d failed\n", i + 1);
      return 1;
    }
    sent += one;
  }
  long t1 = now_ms(), c1 = self_ticks();
  close(sock);
  command(0x1003, 0, 0, 0, 0);
  small_phase(small);
  libusb_release_interface(handle, interface_number);
  libusb_close(handle);
  libusb_exit(NULL);
  printf("bytes %llu ms %ld ticks %ld\n", (unsigned long long)sent, t1 - t0, c1 - c0);
  return 0;
}
