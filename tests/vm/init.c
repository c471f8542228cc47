/* /init of the VM rig's guest (tests/vm/vm_rig.h packs it into the
 * initramfs): PID 1 of a Malta guest, built static for the box with the
 * project's MIPS toolchain. Test-only.
 *
 * It mounts devtmpfs, proc, sysfs and tmpfs; makes IRQ 10 and 11
 * level-triggered (QEMU's Malta leaves the PIIX4 controller edge-triggered,
 * and the NIC and EHCI share IRQ 10: a lost edge under load kills both for
 * good); brings lo and eth0 up as 198.51.100.1/24; runs the server
 * (/usr/bin/vornaktetherix-server, plus every vx.arg=X of the kernel command
 * line as one more argument) and starts it again a second after it dies, as
 * procd's respawn does. Two more words of the command line set the camera's
 * refusals up the way a box's kernel gives them: vx.hold=1 starts
 * /usr/bin/vx-vm-hold (tests/vm/vm_hold.c) before the first server and
 * waits until it holds the camera's still-image interface, so that the
 * server's claim meets EBUSY; vx.user=UID runs the server as uid and gid
 * UID, without supplementary groups, so that its open of the root-only
 * usbfs node (devtmpfs's 0600) meets EACCES.
 *
 * Control channel, for the host side of a test only (the guest's network is
 * a tap inside the test's own namespace): TCP port 1789 on a second NIC of
 * its own (the one with MAC 52:54:00:17:89:01, as ctl0, 198.51.100.254/30),
 * moved into a network namespace of its own, so that the server sees only
 * lo and eth0, as on a box, and the channel stays reachable whatever a test
 * does to eth0's addresses. Without that NIC the channel is on eth0. One
 * connection carries one command line (at most 4096 bytes, ended by '\n');
 * the answer is "ok ...\n" or "err ...\n", maybe a payload, then the
 * connection is closed. Commands are served one at a time.
 *   pid                      the server's pid now (0 while none runs)
 *   starts                   how many times the server was started
 *   kill SIGNUM              signals the server; "ok PID"
 *   cat PATH                 the file's bytes (at most 4 MiB): "ok N\n" + N bytes
 *   ls DIR                   the entry names, one a line ('.' ones left out)
 *   run SECONDS PROG ARG...  runs PROG (killed after SECONDS), its stdout and
 *                            stderr together (at most 1 MiB) as the payload:
 *                            "ok STATUS UTIME_US STIME_US N\n" + N bytes;
 *                            STATUS is the wait status, the times its rusage.
 * Before the server's first start, each line of /etc/vx-boot (when the
 * initramfs has one: the box's network as a test set it up before boot) is
 * run as a program and its arguments, one after the other, each bounded.
 * The console (ttyS0) gets the server's output and one line per start and
 * death of the server. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define SERVER_PATH "/usr/bin/vornaktetherix-server"
#define CONTROL_PORT 1789
/* The control NIC (tests/vm/vm_rig.cpp gives qemu the same MAC and the host
 * side of the link 198.51.100.253/30). */
#define CONTROL_MAC "52:54:00:17:89:01"
#define CONTROL_IF "ctl0"
#define CONTROL_ADDRESS "198.51.100.254"
#define CONTROL_NETMASK "255.255.255.252"
#define BOX_IF "eth0"
/* A command line from the host: one word and a few arguments. */
#define COMMAND_MAX 4096
#define ARGS_MAX 64
/* Server arguments from the kernel command line (itself at most 4 KiB on MIPS). */
#define SERVER_ARGS_MAX 32
/* Payload bounds: the largest file a test reads back (the server binary is
 * about 250 KB; /proc files are small) and a guest program's output. */
#define CAT_MAX (4u << 20)
#define RUN_OUTPUT_MAX (1u << 20)
/* A host that connects and says nothing is dropped after this. */
#define COMMAND_READ_MS 5000
/* Entries listed by ls. */
#define LS_MAX 4096
#define BOOT_COMMANDS_PATH "/etc/vx-boot"
/* The boot commands: a few network changes of a test. */
#define BOOT_COMMANDS_MAX 4096
#define BOOT_COMMAND_MS 10000

/* vx.hold=1: how long init waits for the holder to claim the camera (the
 * holder's own wait for enumeration, plus its start); within the rig's boot
 * bound of 120 s. */
#define HOLD_PATH "/usr/bin/vx-vm-hold"
#define HOLD_WAIT_S "60"
#define HOLD_ANSWER_MS 70000
#define HOLD_LINE_MAX 512

static pid_t server_pid;
static int hold_camera;    /* vx.hold=1 */
static long server_uid = -1;  /* vx.user=UID; -1: root, as procd runs it */
static unsigned server_starts;
static char *server_argv[SERVER_ARGS_MAX + 2];
static char cmdline[4096];

static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("vx-init: ", stdout);
  vprintf(fmt, ap);
  fputc('\n', stdout);
  fflush(stdout);
  va_end(ap);
}

static long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void mount_or_say(const char *source, const char *target, const char *type) {
  mkdir(target, 0755);
  if (mount(source, target, type, 0, NULL) != 0 && errno != EBUSY)
    say("mount %s on %s: %s", type, target, strerror(errno));
}

/* ELCR2 (port 0x4d1) bits 2 and 3: IRQ 10 and 11 level-triggered. */
static void level_trigger_irq_10_11(void) {
  int fd = open("/dev/port", O_RDWR);
  unsigned char v = 0;
  if (fd < 0 || pread(fd, &v, 1, 0x4d1) != 1) {
    say("ELCR: /dev/port: %s", strerror(errno));
  } else {
    unsigned char nv = v | 0x0c;
    if (pwrite(fd, &nv, 1, 0x4d1) != 1) say("ELCR write: %s", strerror(errno));
    pread(fd, &v, 1, 0x4d1);
    say("ELCR2 now 0x%02x", v);
  }
  if (fd >= 0) close(fd);
}

static int set_addr(int fd, const char *ifname, unsigned long request, const char *addr) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
  sin->sin_family = AF_INET;
  inet_pton(AF_INET, addr, &sin->sin_addr);
  if (ioctl(fd, request, &ifr) != 0) {
    say("%s: ioctl 0x%lx %s: %s", ifname, request, addr, strerror(errno));
    return -1;
  }
  return 0;
}

static void link_up(int fd, const char *ifname) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) == 0) return;
  }
  say("%s up: %s", ifname, strerror(errno));
}

static void network_up(void) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    say("socket: %s", strerror(errno));
    return;
  }
  link_up(fd, "lo");
  set_addr(fd, BOX_IF, SIOCSIFADDR, "198.51.100.1");
  set_addr(fd, BOX_IF, SIOCSIFNETMASK, "255.255.255.0");
  set_addr(fd, BOX_IF, SIOCSIFBRDADDR, "198.51.100.255");
  link_up(fd, BOX_IF);
  close(fd);
}

static int rename_link(const char *from, const char *to) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, from, IFNAMSIZ - 1);
  strncpy(ifr.ifr_newname, to, IFNAMSIZ - 1);
  int ok = fd >= 0 && ioctl(fd, SIOCSIFNAME, &ifr) == 0;
  if (!ok) say("rename %s to %s: %s", from, to, strerror(errno));
  if (fd >= 0) close(fd);
  return ok ? 0 : -1;
}

/* The NICs by MAC: the control one becomes CONTROL_IF, the other BOX_IF,
 * whichever order PCI probing gave them. 0 when there is a control NIC. */
static int name_links(void) {
  DIR *dir = opendir("/sys/class/net");
  if (!dir) return -1;
  char control[IFNAMSIZ] = "", box[IFNAMSIZ] = "";
  struct dirent *e;
  for (int i = 0; i < 64 && (e = readdir(dir)) != NULL; ++i) {
    if (e->d_name[0] == '.' || strcmp(e->d_name, "lo") == 0 || strlen(e->d_name) >= IFNAMSIZ)
      continue;
    char path[300], mac[32] = "", type[16] = "";
    /* NICs only (ARPHRD_ETHER): not the kernel's own tunnels (sit0). */
    snprintf(path, sizeof path, "/sys/class/net/%s/type", e->d_name);
    int fd = open(path, O_RDONLY);
    if (fd < 0) continue;
    ssize_t n = read(fd, type, sizeof type - 1);
    close(fd);
    if (n <= 0 || atoi(type) != 1) continue;
    snprintf(path, sizeof path, "/sys/class/net/%s/address", e->d_name);
    fd = open(path, O_RDONLY);
    if (fd < 0) continue;
    n = read(fd, mac, sizeof mac - 1);
    close(fd);
    if (n <= 0) continue;
    mac[n] = 0;
    if (strncmp(mac, CONTROL_MAC, strlen(CONTROL_MAC)) == 0)
      strcpy(control, e->d_name);
    else if (!box[0])
      strcpy(box, e->d_name);
  }
  closedir(dir);
  if (!control[0]) return -1;
  /* Both are down still, so they may be renamed; through a third name when
   * the control NIC holds the box's. */
  if (strcmp(control, CONTROL_IF) != 0 && rename_link(control, CONTROL_IF) != 0) return -1;
  if (box[0] && strcmp(box, BOX_IF) != 0) rename_link(box, BOX_IF);
  return 0;
}

/* RTM_NEWLINK with IFLA_NET_NS_FD: the link goes into the namespace of ns_fd. */
static int move_link(const char *ifname, int ns_fd) {
  struct {
    struct nlmsghdr h;
    struct ifinfomsg i;
    struct rtattr a;
    uint32_t fd;
  } req;
  memset(&req, 0, sizeof req);
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_NEWLINK;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  req.i.ifi_family = AF_UNSPEC;
  req.i.ifi_index = (int)if_nametoindex(ifname);
  req.a.rta_type = IFLA_NET_NS_FD;
  req.a.rta_len = RTA_LENGTH(sizeof req.fd);
  req.fd = (uint32_t)ns_fd;
  int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  int result = -1;
  char answer[1024];
  if (nl >= 0 && req.i.ifi_index > 0 && send(nl, &req, sizeof req, 0) == (ssize_t)sizeof req &&
      recv(nl, answer, sizeof answer, 0) >= (ssize_t)(NLMSG_HDRLEN + sizeof(struct nlmsgerr))) {
    const struct nlmsghdr *h = (const struct nlmsghdr *)answer;
    const struct nlmsgerr *err = NLMSG_DATA(h);
    result = h->nlmsg_type == NLMSG_ERROR ? err->error : -1;
  }
  if (result != 0) say("move %s: %s", ifname, result < 0 ? strerror(-result) : "no answer");
  if (nl >= 0) close(nl);
  return result == 0 ? 0 : -1;
}

static int control_listener(void);

/* The control NIC goes into a namespace of its own, where the listener is
 * made; init itself stays in the box's (the server is its child). -1 when
 * that cannot be done: the listener is then made on eth0. */
static int control_channel_apart(void) {
  int box_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (box_ns < 0 || unshare(CLONE_NEWNET) != 0) {
    say("control namespace: %s", strerror(errno));
    if (box_ns >= 0) close(box_ns);
    return -1;
  }
  int control_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int listener = -1;
  if (control_ns >= 0 && setns(box_ns, CLONE_NEWNET) == 0 && move_link(CONTROL_IF, control_ns) == 0 &&
      setns(control_ns, CLONE_NEWNET) == 0) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd >= 0) {
      link_up(fd, "lo");
      set_addr(fd, CONTROL_IF, SIOCSIFADDR, CONTROL_ADDRESS);
      set_addr(fd, CONTROL_IF, SIOCSIFNETMASK, CONTROL_NETMASK);
      link_up(fd, CONTROL_IF);
      close(fd);
    }
    listener = control_listener();
  }
  if (setns(box_ns, CLONE_NEWNET) != 0) say("back to the box's namespace: %s", strerror(errno));
  close(box_ns);
  if (control_ns >= 0) close(control_ns);
  return listener;
}

/* The vx.* words of the kernel command line: vx.arg=X in order (the
 * server's arguments), vx.hold=1 and vx.user=UID. */
static void read_server_args(void) {
  int n = 0;
  server_argv[n++] = SERVER_PATH;
  int fd = open("/proc/cmdline", O_RDONLY);
  if (fd >= 0) {
    ssize_t got = read(fd, cmdline, sizeof cmdline - 1);
    close(fd);
    if (got > 0) cmdline[got] = 0;
  }
  for (char *save = NULL, *w = strtok_r(cmdline, " \n", &save); w; w = strtok_r(NULL, " \n", &save)) {
    if (strncmp(w, "vx.arg=", 7) == 0 && n < SERVER_ARGS_MAX + 1) server_argv[n++] = w + 7;
    if (strcmp(w, "vx.hold=1") == 0) hold_camera = 1;
    if (strncmp(w, "vx.user=", 8) == 0) {
      long uid = strtol(w + 8, NULL, 10);
      if (uid > 0 && uid < 65536) server_uid = uid;
    }
  }
  server_argv[n] = NULL;
}

/* text's words, at most ARGS_MAX, into argv (which gets a NULL after them);
 * text is cut up in place. */
static int split_words(char *text, const char *separators, char **argv) {
  int argc = 0;
  for (char *save = NULL, *w = strtok_r(text, separators, &save); w && argc < ARGS_MAX;
       w = strtok_r(NULL, separators, &save))
    argv[argc++] = w;
  argv[argc] = NULL;
  return argc;
}

/* Runs argv[0] with its arguments; its exit status, or -1 when it could not
 * be run or had to be killed at its time-out. */
static int run_bounded(char **argv, long limit_ms) {
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  if (pid < 0) return -1;
  long deadline = now_ms() + limit_ms;
  int status = 0;
  for (;;) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got < 0 && errno != EINTR) return -1;
    if (now_ms() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(10000);
  }
}

static void run_boot_commands(void) {
  static char text[BOOT_COMMANDS_MAX + 1];
  int fd = open(BOOT_COMMANDS_PATH, O_RDONLY);
  if (fd < 0) return;
  ssize_t got = read(fd, text, BOOT_COMMANDS_MAX);
  close(fd);
  if (got <= 0) return;
  text[got] = 0;
  for (char *save = NULL, *line = strtok_r(text, "\n", &save); line;
       line = strtok_r(NULL, "\n", &save)) {
    char *argv[ARGS_MAX + 1];
    int argc = split_words(line, " ", argv);
    if (argc == 0) continue;
    int rc = run_bounded(argv, BOOT_COMMAND_MS);
    say("boot command %s %s: %d", argv[0], argc > 1 ? argv[1] : "", rc);
  }
}

/* In the server's child before its exec: the unprivileged user of
 * vx.user=, or nothing. A server that cannot be dropped is not run. */
static void drop_server_privileges(void) {
  if (server_uid < 0) return;
  if (setgroups(0, NULL) != 0 || setgid((gid_t)server_uid) != 0 || setuid((uid_t)server_uid) != 0) {
    say("server: cannot become uid %ld: %s", server_uid, strerror(errno));
    _exit(126);
  }
}

/* vx.hold=1: starts the holder and waits (bounded) for its line; the holder
 * then keeps the interface until the guest ends (its pid is reaped with
 * the other orphans should it die). Its lines go to the console. */
static void start_holder(void) {
  if (!hold_camera) return;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    say("holder: pipe: %s", strerror(errno));
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    char *argv[] = {HOLD_PATH, HOLD_WAIT_S, NULL};
    execv(HOLD_PATH, argv);
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    say("holder: fork: %s", strerror(errno));
    return;
  }
  char line[HOLD_LINE_MAX];
  size_t len = 0;
  long deadline = now_ms() + HOLD_ANSWER_MS;
  while (len < sizeof line - 1 && !memchr(line, '\n', len)) {
    long left = deadline - now_ms();
    struct pollfd p = {out[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, (int)left) <= 0) break;
    ssize_t n = read(out[0], line + len, sizeof line - 1 - len);
    if (n <= 0) break;
    len += (size_t)n;
  }
  close(out[0]);
  line[len] = 0;
  char *eol = strchr(line, '\n');
  if (eol) *eol = 0;
  say("holder pid %d: %s", (int)pid, len ? line : "no answer");
}

static void start_server(void) {
  pid_t pid = fork();
  if (pid == 0) {
    drop_server_privileges();
    execv(SERVER_PATH, server_argv);
    _exit(127);
  }
  if (pid < 0) {
    say("fork: %s", strerror(errno));
    return;
  }
  server_pid = pid;
  server_starts++;
  say("server started, pid %d (start %u)", (int)pid, server_starts);
}

static int write_all(int fd, const void *buf, size_t len) {
  const char *p = buf;
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    len -= (size_t)n;
  }
  return 0;
}

static void reply(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void reply(int fd, const char *fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > (int)sizeof line - 2) n = sizeof line - 2;
  line[n++] = '\n';
  write_all(fd, line, (size_t)n);
}

static void cmd_cat(int fd, const char *path) {
  int in = open(path, O_RDONLY);
  if (in < 0) {
    reply(fd, "err open: %s", strerror(errno));
    return;
  }
  /* /proc files have no size: read the whole file first, within the bound. */
  char *buf = malloc(CAT_MAX);
  size_t len = 0;
  ssize_t n = 0;
  while (buf && len < CAT_MAX && (n = read(in, buf + len, CAT_MAX - len)) > 0) len += (size_t)n;
  close(in);
  if (!buf || n < 0) {
    reply(fd, "err read: %s", strerror(errno));
  } else {
    reply(fd, "ok %zu", len);
    write_all(fd, buf, len);
  }
  free(buf);
}

static void cmd_ls(int fd, const char *path) {
  DIR *dir = opendir(path);
  if (!dir) {
    reply(fd, "err opendir: %s", strerror(errno));
    return;
  }
  reply(fd, "ok");
  /* A directory of /proc or /sys may change while it is read: bounded. */
  struct dirent *e;
  for (int i = 0; i < LS_MAX && (e = readdir(dir)) != NULL; ++i) {
    if (e->d_name[0] == '.') continue;
    write_all(fd, e->d_name, strlen(e->d_name));
    write_all(fd, "\n", 1);
  }
  closedir(dir);
}

static void cmd_run(int fd, int argc, char **argv) {
  if (argc < 3) {
    reply(fd, "err usage: run SECONDS PROG ARG...");
    return;
  }
  long limit_ms = atol(argv[1]) * 1000;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    reply(fd, "err pipe: %s", strerror(errno));
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    reply(fd, "err fork: %s", strerror(errno));
    return;
  }
  char *buf = malloc(RUN_OUTPUT_MAX);
  size_t len = 0;
  long deadline = now_ms() + limit_ms;
  int killed = 0;
  for (;;) {
    long left = deadline - now_ms();
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = 1;
      break;
    }
    struct pollfd p = {out[0], POLLIN, 0};
    if (poll(&p, 1, (int)(left < 1000 ? left : 1000)) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    size_t keep = (size_t)n;
    if (!buf || len + keep > RUN_OUTPUT_MAX) keep = buf ? RUN_OUTPUT_MAX - len : 0;
    if (keep) memcpy(buf + len, chunk, keep);
    len += keep;
  }
  close(out[0]);
  int status = 0;
  struct rusage ru;
  memset(&ru, 0, sizeof ru);
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  if (killed) say("run %s: killed at its time-out", argv[2]);
  reply(fd, "ok %d %lld %lld %zu", status,
        (long long)ru.ru_utime.tv_sec * 1000000 + ru.ru_utime.tv_usec,
        (long long)ru.ru_stime.tv_sec * 1000000 + ru.ru_stime.tv_usec, len);
  if (buf) write_all(fd, buf, len);
  free(buf);
}

static void serve_command(int fd) {
  char line[COMMAND_MAX + 1];
  size_t len = 0;
  long deadline = now_ms() + COMMAND_READ_MS;
  while (len < COMMAND_MAX && !memchr(line, '\n', len)) {
    long left = deadline - now_ms();
    struct pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, (int)left) <= 0) return;
    ssize_t n = read(fd, line + len, COMMAND_MAX - len);
    if (n <= 0) return;
    len += (size_t)n;
  }
  line[len] = 0;
  char *argv[ARGS_MAX + 1];
  int argc = split_words(line, " \n", argv);
  if (argc == 0) {
    reply(fd, "err empty");
  } else if (strcmp(argv[0], "pid") == 0) {
    reply(fd, "ok %d", (int)server_pid);
  } else if (strcmp(argv[0], "starts") == 0) {
    reply(fd, "ok %u", server_starts);
  } else if (strcmp(argv[0], "kill") == 0 && argc == 2) {
    if (server_pid > 0 && kill(server_pid, atoi(argv[1])) == 0)
      reply(fd, "ok %d", (int)server_pid);
    else
      reply(fd, "err no server");
  } else if (strcmp(argv[0], "cat") == 0 && argc == 2) {
    cmd_cat(fd, argv[1]);
  } else if (strcmp(argv[0], "ls") == 0 && argc == 2) {
    cmd_ls(fd, argv[1]);
  } else if (strcmp(argv[0], "run") == 0) {
    cmd_run(fd, argc, argv);
  } else {
    reply(fd, "err unknown command %s", argv[0]);
  }
}

static int control_listener(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(CONTROL_PORT);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 4) != 0) {
    say("control port: %s", strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

int main(void) {
  mount_or_say("devtmpfs", "/dev", "devtmpfs");
  int console = open("/dev/console", O_RDWR);
  if (console >= 0) {
    dup2(console, 0);
    dup2(console, 1);
    dup2(console, 2);
    if (console > 2) close(console);
  }
  mount_or_say("proc", "/proc", "proc");
  mount_or_say("sysfs", "/sys", "sysfs");
  mount_or_say("tmpfs", "/tmp", "tmpfs");
  signal(SIGPIPE, SIG_IGN);
  level_trigger_irq_10_11();
  int control = name_links() == 0 ? control_channel_apart() : -1;
  network_up();
  read_server_args();
  /* A listener in the control namespace is never made again below: once it
   * is there, the channel only fails with the guest. */
  if (control < 0) control = control_listener();
  say("control port %d%s", CONTROL_PORT, control >= 0 ? "" : " not open");
  run_boot_commands();
  start_holder();
  start_server();

  long restart_at = 0;
  for (;;) {
    /* Orphans are reparented here: reap them all, restart the server. */
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      if (pid != server_pid) continue;
      if (WIFSIGNALED(status))
        say("server pid %d died of signal %d", (int)pid, WTERMSIG(status));
      else
        say("server pid %d exited with %d", (int)pid, WEXITSTATUS(status));
      server_pid = 0;
      restart_at = now_ms() + 1000;
    }
    if (server_pid == 0 && now_ms() >= restart_at) start_server();
    if (control < 0) {
      usleep(100000);
      control = control_listener();
      continue;
    }
    struct pollfd p = {control, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) {
      int c = accept4(control, NULL, NULL, SOCK_CLOEXEC);
      if (c >= 0) {
        struct timeval tv = {30, 0};
        setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        serve_command(c);
        close(c);
      }
    }
  }
}
