/* vx-vm-net: what the system tests do to the box's network, done inside the
 * VM rig's guest, which has no iproute2 (tests/system/rig.h). Test-only,
 * built static for the box with the project's MIPS toolchain.
 *
 *   vx-vm-net ip addr flush dev IF
 *   vx-vm-net ip addr add|del ADDRESS/PREFIX [brd BROADCAST] dev IF
 *   vx-vm-net ip route del local|broadcast ADDRESS dev IF table local
 *       the same requests iproute2's ip makes of the kernel (IPv4 only:
 *       the guest has no other family), one netlink request each;
 *   vx-vm-net hold ADDRESS PORT
 *       another program's listener on ADDRESS:PORT: exits 0 once it
 *       listens, leaving a process that holds it until released;
 *   vx-vm-net release
 *       ends that process, and returns once it is gone.
 * Exit 0 on success; 1 with the kernel's answer on stderr; 2 for a command
 * line it does not know. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define HOLD_PID_PATH "/tmp/vx-vm-net-hold.pid"
/* One request: a header, its message and a few IPv4 attributes. */
#define REQUEST_MAX 256
/* An address dump of a guest with a handful of addresses fits many times. */
#define DUMP_BUFFER 16384
/* Addresses one flush deletes: a test gives a link one or two. */
#define FLUSH_MAX 64
/* How long release waits for the holder to be gone. */
#define RELEASE_WAIT_MS 5000

struct request {
  struct nlmsghdr h;
  char body[REQUEST_MAX];
};

static int usage(void) {
  fprintf(stderr, "vx-vm-net: unknown command line\n");
  return 2;
}

static void put_attr(struct request *r, unsigned short type, const void *data, size_t len) {
  struct rtattr *a = (struct rtattr *)((char *)&r->h + NLMSG_ALIGN(r->h.nlmsg_len));
  a->rta_type = type;
  a->rta_len = (unsigned short)RTA_LENGTH(len);
  memcpy(RTA_DATA(a), data, len);
  r->h.nlmsg_len = NLMSG_ALIGN(r->h.nlmsg_len) + RTA_ALIGN(a->rta_len);
}

/* Sends one request and reads its acknowledgement: 0, or the kernel's errno. */
static int transact(int nl, struct request *r) {
  static uint32_t seq;
  r->h.nlmsg_seq = ++seq;
  r->h.nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  if (send(nl, r, r->h.nlmsg_len, 0) != (ssize_t)r->h.nlmsg_len) return errno;
  char answer[1024];
  for (int i = 0; i < 16; ++i) {
    ssize_t n = recv(nl, answer, sizeof answer, 0);
    if (n < 0) return errno;
    for (struct nlmsghdr *h = (struct nlmsghdr *)answer; NLMSG_OK(h, (size_t)n);
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_seq != r->h.nlmsg_seq || h->nlmsg_type != NLMSG_ERROR) continue;
      const struct nlmsgerr *e = NLMSG_DATA(h);
      return -e->error;
    }
  }
  return EPROTO;
}

static int parse_prefix(const char *text, struct in_addr *address, int *prefix) {
  char copy[64];
  snprintf(copy, sizeof copy, "%s", text);
  char *slash = strchr(copy, '/');
  *prefix = 32;
  if (slash) {
    *slash = 0;
    *prefix = atoi(slash + 1);
  }
  return inet_pton(AF_INET, copy, address) == 1 && *prefix >= 0 && *prefix <= 32 ? 0 : -1;
}

static void address_request(struct request *r, int type, int index, int prefix) {
  memset(r, 0, sizeof *r);
  r->h.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifaddrmsg));
  r->h.nlmsg_type = (unsigned short)type;
  if (type == RTM_NEWADDR) r->h.nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
  struct ifaddrmsg *m = NLMSG_DATA(&r->h);
  m->ifa_family = AF_INET;
  m->ifa_prefixlen = (unsigned char)prefix;
  m->ifa_index = (unsigned)index;
}

static int fail(const char *what, int error) {
  fprintf(stderr, "vx-vm-net: %s: %s\n", what, strerror(error));
  return 1;
}

/* ip addr add|del ADDRESS/PREFIX [brd BROADCAST] dev IF */
static int addr_change(int nl, int add, int argc, char **argv) {
  struct in_addr address, broadcast;
  int prefix = 0, has_broadcast = 0;
  const char *dev = NULL;
  if (argc < 1 || parse_prefix(argv[0], &address, &prefix) != 0) return usage();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "brd") == 0 && inet_pton(AF_INET, argv[i + 1], &broadcast) == 1)
      has_broadcast = 1;
    else if (strcmp(argv[i], "dev") == 0)
      dev = argv[i + 1];
    else
      return usage();
  }
  const int index = dev ? (int)if_nametoindex(dev) : 0;
  if (index <= 0) return fail(dev ? dev : "no dev", ENODEV);
  struct request r;
  address_request(&r, add ? RTM_NEWADDR : RTM_DELADDR, index, prefix);
  put_attr(&r, IFA_LOCAL, &address, sizeof address);
  put_attr(&r, IFA_ADDRESS, &address, sizeof address);
  if (has_broadcast) put_attr(&r, IFA_BROADCAST, &broadcast, sizeof broadcast);
  const int error = transact(nl, &r);
  return error ? fail(add ? "addr add" : "addr del", error) : 0;
}

/* ip addr flush dev IF: every IPv4 address of the link, as a dump lists them. */
static int addr_flush(int nl, const char *dev) {
  const int index = (int)if_nametoindex(dev);
  if (index <= 0) return fail(dev, ENODEV);
  struct request r;
  memset(&r, 0, sizeof r);
  r.h.nlmsg_len = NLMSG_LENGTH(sizeof(struct ifaddrmsg));
  r.h.nlmsg_type = RTM_GETADDR;
  r.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  r.h.nlmsg_seq = 1;
  ((struct ifaddrmsg *)NLMSG_DATA(&r.h))->ifa_family = AF_INET;
  if (send(nl, &r, r.h.nlmsg_len, 0) != (ssize_t)r.h.nlmsg_len) return fail("dump", errno);
  struct in_addr found[FLUSH_MAX];
  int prefixes[FLUSH_MAX];
  int count = 0, done = 0;
  static char buf[DUMP_BUFFER];
  for (int i = 0; i < 64 && !done; ++i) {
    ssize_t n = recv(nl, buf, sizeof buf, 0);
    if (n < 0) return fail("dump", errno);
    for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, (size_t)n); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = 1;
        break;
      }
      if (h->nlmsg_type != RTM_NEWADDR) continue;
      struct ifaddrmsg *m = NLMSG_DATA(h);
      if ((int)m->ifa_index != index || count == FLUSH_MAX) continue;
      int len = (int)IFA_PAYLOAD(h);
      for (struct rtattr *a = IFA_RTA(m); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type != IFA_LOCAL || RTA_PAYLOAD(a) != sizeof(struct in_addr)) continue;
        memcpy(&found[count], RTA_DATA(a), sizeof found[count]);
        prefixes[count++] = m->ifa_prefixlen;
      }
    }
  }
  if (!done) return fail("dump", EPROTO);
  for (int i = 0; i < count; ++i) {
    address_request(&r, RTM_DELADDR, index, prefixes[i]);
    put_attr(&r, IFA_LOCAL, &found[i], sizeof found[i]);
    const int error = transact(nl, &r);
    /* A secondary address goes with its primary. */
    if (error && error != EADDRNOTAVAIL) return fail("addr del", error);
  }
  return 0;
}

/* ip route del local|broadcast ADDRESS dev IF table local */
static int route_del(int nl, int argc, char **argv) {
  if (argc != 6 || strcmp(argv[2], "dev") != 0 || strcmp(argv[4], "table") != 0 ||
      strcmp(argv[5], "local") != 0)
    return usage();
  unsigned char type;
  if (strcmp(argv[0], "local") == 0)
    type = RTN_LOCAL;
  else if (strcmp(argv[0], "broadcast") == 0)
    type = RTN_BROADCAST;
  else
    return usage();
  struct in_addr address;
  int prefix = 0;
  if (parse_prefix(argv[1], &address, &prefix) != 0) return usage();
  const int index = (int)if_nametoindex(argv[3]);
  if (index <= 0) return fail(argv[3], ENODEV);
  struct request r;
  memset(&r, 0, sizeof r);
  r.h.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
  r.h.nlmsg_type = RTM_DELROUTE;
  struct rtmsg *m = NLMSG_DATA(&r.h);
  m->rtm_family = AF_INET;
  m->rtm_dst_len = (unsigned char)prefix;
  m->rtm_table = RT_TABLE_LOCAL;
  m->rtm_scope = RT_SCOPE_NOWHERE;  /* any scope, as ip's delete asks */
  m->rtm_type = type;
  const uint32_t oif = (uint32_t)index;
  put_attr(&r, RTA_DST, &address, sizeof address);
  put_attr(&r, RTA_OIF, &oif, sizeof oif);
  const int error = transact(nl, &r);
  return error ? fail("route del", error) : 0;
}

static int ip(int argc, char **argv) {
  int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (nl < 0) return fail("netlink", errno);
  int rc = usage();
  if (argc == 4 && strcmp(argv[0], "addr") == 0 && strcmp(argv[1], "flush") == 0 &&
      strcmp(argv[2], "dev") == 0) {
    rc = addr_flush(nl, argv[3]);
  } else if (argc >= 3 && strcmp(argv[0], "addr") == 0 &&
             (strcmp(argv[1], "add") == 0 || strcmp(argv[1], "del") == 0)) {
    rc = addr_change(nl, strcmp(argv[1], "add") == 0, argc - 2, argv + 2);
  } else if (argc >= 2 && strcmp(argv[0], "route") == 0 && strcmp(argv[1], "del") == 0) {
    rc = route_del(nl, argc - 2, argv + 2);
  }
  close(nl);
  return rc;
}

static int hold(const char *address, const char *port) {
  struct sockaddr_in at;
  memset(&at, 0, sizeof at);
  at.sin_family = AF_INET;
  at.sin_port = htons((uint16_t)atoi(port));
  if (inet_pton(AF_INET, address, &at.sin_addr) != 1) return usage();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int reuse = 1;  /* past connections a case before left in TIME_WAIT */
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      bind(fd, (struct sockaddr *)&at, sizeof at) != 0 || listen(fd, 1) != 0)
    return fail("listen", errno);
  pid_t pid = fork();
  if (pid < 0) return fail("fork", errno);
  if (pid > 0) {
    FILE *f = fopen(HOLD_PID_PATH, "w");
    if (!f || fprintf(f, "%d\n", (int)pid) < 0 || fclose(f) != 0) {
      kill(pid, SIGKILL);
      return fail(HOLD_PID_PATH, errno);
    }
    return 0;
  }
  /* The holder lets go of its caller's output, which waits for its end. */
  setsid();
  int null = open("/dev/null", O_RDWR);
  for (int i = 0; i < 3 && null >= 0; ++i) dup2(null, i);
  for (;;) pause();
}

static int release(void) {
  FILE *f = fopen(HOLD_PID_PATH, "r");
  int pid = 0;
  if (!f || fscanf(f, "%d", &pid) != 1 || pid <= 1) {
    if (f) fclose(f);
    return fail("nothing held", ENOENT);
  }
  fclose(f);
  unlink(HOLD_PID_PATH);
  if (kill(pid, SIGKILL) != 0) return fail("kill", errno);
  /* Gone once its parent (init) has reaped it: its /proc entry goes then. */
  char path[32];
  snprintf(path, sizeof path, "/proc/%d", pid);
  struct stat st;
  for (int waited = 0; waited < RELEASE_WAIT_MS; waited += 20) {
    if (stat(path, &st) != 0) return 0;
    struct timespec step = {0, 20 * 1000 * 1000};
    nanosleep(&step, NULL);
  }
  return fail("holder still there", ETIMEDOUT);
}

int main(int argc, char **argv) {
  if (argc >= 2 && strcmp(argv[1], "ip") == 0) return ip(argc - 2, argv + 2);
  if (argc == 4 && strcmp(argv[1], "hold") == 0) return hold(argv[2], argv[3]);
  if (argc == 2 && strcmp(argv[1], "release") == 0) return release();
  return usage();
}
