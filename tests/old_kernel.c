/* old_kernel: runs a program with the system-call surface of an older Linux.

   old_kernel [--refuse-ioctl REQUEST] [--ignore-sigchld] [--this-program-only]
              RELEASE PROGRAM [ARGUMENT...]

   Installs a seccomp filter, then executes PROGRAM. For MIPS o32 the filter
   answers as a kernel of RELEASE (2.6.N, 3.N, 4.N, 5.N) would:
   - ENOSYS for every system call that came after that release;
   - EINVAL for socket and socketpair with SOCK_CLOEXEC or SOCK_NONBLOCK
     before 2.6.27, for fcntl's F_DUPFD_CLOEXEC before 2.6.24, and for clock
     ids newer than the release (clock_gettime, clock_getres,
     clock_nanosleep, timer_create);
   - ENOSYS for private futexes before 2.6.22, FUTEX_CLOCK_REALTIME before
     2.6.28 and futex operations newer than the release;
   - ENOPROTOOPT for the socket options from SO_TIMESTAMP_NEW (63) on,
     among them the 64-bit-time SO_RCVTIMEO_NEW and SO_SNDTIMEO_NEW, before
     5.1; MIPS numbers its oldest options (SO_SNDBUF, SO_RCVBUF...) from
     0x1001, so those stay allowed.
   A kernel that ignores a flag it does not know (open's O_CLOEXEC before
   2.6.23) cannot be imitated by a filter, which can refuse a call but not
   change it.

   --refuse-ioctl makes every ioctl with that request fail with
   EADDRNOTAVAIL, as the kernel answers for an interface without an address:
   a static program cannot be preloaded, so tests make faults this way.
   --ignore-sigchld starts PROGRAM with SIGCHLD ignored, as a parent that
   ignores it passes on (the machine's shell cannot).

   --this-program-only refuses nothing to the programs that PROGRAM starts
   (the box's shell, wget...), which the box would have built for its own
   kernel: the filter hands each refusal to a supervisor process, which
   gives it to every process running PROGRAM's file and lets the call
   through for any other (SECCOMP_RET_USER_NOTIF, Linux 5.5 or later).

   A test tool, not a shipped program: it runs the programs under test in
   the emulated player, whose kernel honours the filter (qemu-user does
   not). Exit status 126 when the filter cannot be installed, 127 when the
   program cannot be executed. */

#define _GNU_SOURCE /* syscall, realpath */
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The kernel's seccomp and BPF interface (linux/filter.h, linux/seccomp.h,
   linux/audit.h), which the C library's headers do not carry. */
struct sock_filter {
    uint16_t code;
    uint8_t jt;
    uint8_t jf;
    uint32_t k;
};
struct sock_fprog {
    unsigned short len;
    struct sock_filter* filter;
};
enum {
    BPF_LD_W_ABS = 0x20,
    BPF_ALU_AND_K = 0x54,
    BPF_JEQ_K = 0x15,
    BPF_JGT_K = 0x25,
    BPF_JGE_K = 0x35,
    BPF_JSET_K = 0x45,
    BPF_RET_K = 0x06,
};
#define SECCOMP_MODE_FILTER 2
#define SECCOMP_SET_MODE_FILTER 1
#define SECCOMP_FILTER_FLAG_NEW_LISTENER 8u
#define SECCOMP_RET_ALLOW 0x7fff0000u
#define SECCOMP_RET_ERRNO 0x00050000u
#define SECCOMP_RET_USER_NOTIF 0x7fc00000u
#define SECCOMP_RET_ACTION 0x7fff0000u
#define SECCOMP_USER_NOTIF_FLAG_CONTINUE 1u
struct seccomp_notif {
    uint64_t id;
    uint32_t pid;
    uint32_t flags;
    unsigned char data[64]; /* struct seccomp_data */
};
struct seccomp_notif_resp {
    uint64_t id;
    int64_t val;
    int32_t error;
    uint32_t flags;
};
/* _IOWR('!', 0 and 1, ...) as MIPS encodes them (3 direction bits). */
#define SECCOMP_IOCTL_NOTIF_RECV (0xc0000000u | (sizeof(struct seccomp_notif) << 16) | 0x2100u)
#define SECCOMP_IOCTL_NOTIF_SEND (0xc0000000u | (sizeof(struct seccomp_notif_resp) << 16) | 0x2101u)
#define AUDIT_ARCH_MIPSEL 0x40000008u
/* struct seccomp_data: nr, arch, instruction pointer, then six 64-bit
   arguments, whose low halves come first on a little-endian machine. */
#define DATA_NR 0
#define DATA_ARCH 4
#define DATA_ARG(n) (16 + 8 * (n))

#define O32(n) (4000 + (n))
#define RELEASE(major, minor, patch) ((major)*10000 + (minor)*100 + (patch))

/* o32 system calls by the release that brought them to MIPS: ranges of
   numbers, which the kernel hands out in order. */
struct added {
    int first;
    int last;
    int release;
};
static const struct added added_calls[] = {
    {O32(247), O32(256), RELEASE(2, 6, 0)},  /* lookup_dcookie .. fstatfs64 */
    {O32(257), O32(267), RELEASE(2, 6, 0)},  /* timer_*, clock_*, tgkill, utimes */
    {O32(268), O32(277), RELEASE(2, 6, 6)},  /* mbind .. mq_*, vserver */
    {O32(278), O32(279), RELEASE(2, 6, 9)},  /* waitid */
    {O32(280), O32(282), RELEASE(2, 6, 11)}, /* add_key, request_key, keyctl */
    {O32(283), O32(283), RELEASE(2, 6, 12)}, /* set_thread_area */
    {O32(284), O32(286), RELEASE(2, 6, 13)}, /* inotify */
    {O32(287), O32(303), RELEASE(2, 6, 16)}, /* migrate_pages, openat .. faccessat,
                                                pselect6, ppoll, unshare */
    {O32(304), O32(307), RELEASE(2, 6, 17)}, /* splice, sync_file_range, tee, vmsplice */
    {O32(308), O32(310), RELEASE(2, 6, 18)}, /* move_pages, robust lists */
    {O32(311), O32(315), RELEASE(2, 6, 19)}, /* kexec_load, getcpu, epoll_pwait, ioprio */
    {O32(316), O32(319), RELEASE(2, 6, 22)}, /* utimensat, signalfd, timerfd, eventfd */
    {O32(320), O32(320), RELEASE(2, 6, 23)}, /* fallocate */
    {O32(321), O32(323), RELEASE(2, 6, 25)}, /* timerfd_create, _gettime, _settime */
    {O32(324), O32(329), RELEASE(2, 6, 27)}, /* signalfd4 .. pipe2, inotify_init1 */
    {O32(330), O32(331), RELEASE(2, 6, 30)}, /* preadv, pwritev */
    {O32(332), O32(334), RELEASE(2, 6, 31)}, /* rt_tgsigqueueinfo, perf_event_open, accept4 */
    {O32(335), O32(335), RELEASE(2, 6, 33)}, /* recvmmsg */
    {O32(336), O32(338), RELEASE(2, 6, 36)}, /* fanotify, prlimit64 */
    {O32(339), O32(342), RELEASE(2, 6, 39)}, /* *_handle_at, clock_adjtime, syncfs */
    {O32(343), O32(344), RELEASE(3, 0, 0)},  /* sendmmsg, setns */
    {O32(345), O32(346), RELEASE(3, 2, 0)},  /* process_vm_readv, _writev */
    {O32(347), O32(347), RELEASE(3, 5, 0)},  /* kcmp */
    {O32(348), O32(348), RELEASE(3, 8, 0)},  /* finit_module */
    {O32(349), O32(350), RELEASE(3, 14, 0)}, /* sched_setattr, sched_getattr */
    {O32(351), O32(351), RELEASE(3, 15, 0)}, /* renameat2 */
    {O32(352), O32(354), RELEASE(3, 17, 0)}, /* seccomp, getrandom, memfd_create */
    {O32(355), O32(355), RELEASE(3, 18, 0)}, /* bpf */
    {O32(356), O32(356), RELEASE(3, 19, 0)}, /* execveat */
    {O32(357), O32(358), RELEASE(4, 3, 0)},  /* userfaultfd, membarrier */
    {O32(359), O32(359), RELEASE(4, 4, 0)},  /* mlock2 */
    {O32(360), O32(360), RELEASE(4, 5, 0)},  /* copy_file_range */
    {O32(361), O32(362), RELEASE(4, 6, 0)},  /* preadv2, pwritev2 */
    {O32(363), O32(365), RELEASE(4, 9, 0)},  /* pkey_* */
    {O32(366), O32(366), RELEASE(4, 11, 0)}, /* statx */
    {O32(367), O32(368), RELEASE(4, 18, 0)}, /* rseq, io_pgetevents */
    {O32(393), O32(427), RELEASE(5, 1, 0)},  /* System V IPC calls, the 64-bit-time
                                                calls, pidfd_send_signal, io_uring */
    {O32(428), O32(433), RELEASE(5, 2, 0)},  /* the mount API */
    {O32(434), O32(435), RELEASE(5, 3, 0)},  /* pidfd_open, clone3 */
    {O32(437), O32(438), RELEASE(5, 6, 0)},  /* openat2, pidfd_getfd */
    {O32(439), O32(439), RELEASE(5, 8, 0)},  /* faccessat2 */
    {O32(436), O32(436), RELEASE(5, 9, 0)},  /* close_range */
    {O32(440), O32(440), RELEASE(5, 10, 0)}, /* process_madvise */
    {O32(441), O32(441), RELEASE(5, 11, 0)}, /* epoll_pwait2 */
    {O32(442), O32(442), RELEASE(5, 12, 0)}, /* mount_setattr */
    {O32(444), O32(446), RELEASE(5, 13, 0)}, /* landlock */
    {O32(443), O32(443), RELEASE(5, 14, 0)}, /* quotactl_fd */
    {O32(448), O32(448), RELEASE(5, 15, 0)}, /* process_mrelease */
    {O32(449), O32(449), RELEASE(5, 16, 0)}, /* futex_waitv */
    {O32(450), O32(450), RELEASE(5, 17, 0)}, /* set_mempolicy_home_node */
};

enum {
    NR_IOCTL = O32(54),
    NR_FCNTL = O32(55),
    NR_SETSOCKOPT = O32(181),
    NR_GETSOCKOPT = O32(173),
    NR_SOCKET = O32(183),
    NR_SOCKETPAIR = O32(184),
    NR_FCNTL64 = O32(220),
    NR_FUTEX = O32(238),
    NR_TIMER_CREATE = O32(257),
    NR_CLOCK_GETTIME = O32(263),
    NR_CLOCK_GETRES = O32(264),
    NR_CLOCK_NANOSLEEP = O32(265)
};

/* A refusal that depends on an argument of one call: when (argument & mask)
   compares with value as `test` says, and, with `level` set, argument 1
   equals it. Negative clock ids, which name CPU-time clocks, are never
   refused (`clock`). */
enum test { ABOVE, EQUAL, BETWEEN };
struct refusal {
    int call;
    int argument;
    uint32_t mask;
    enum test test;
    uint32_t value; /* ABOVE, BETWEEN: the bound below, not included */
    uint32_t below; /* BETWEEN: the bound above, not included */
    int error;
    uint32_t level;
    int clock;
};

enum { MAX_FILTER = 1024, TO_RELOAD = 0xff };
static struct sock_filter program[MAX_FILTER];
static unsigned length;

static void emit(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
    if (length == MAX_FILTER) {
        fputs("old_kernel: the filter is too long\n", stderr);
        exit(126);
    }
    program[length++] = (struct sock_filter){code, jt, jf, k};
}

/* Expects the system-call number in the accumulator. */
static void emit_call_ranges(int release) {
    for (size_t i = 0; i < sizeof added_calls / sizeof added_calls[0]; ++i) {
        if (added_calls[i].release <= release) {
            continue;
        }
        emit(BPF_JGE_K, (uint32_t)added_calls[i].first, 0, 2);
        emit(BPF_JGT_K, (uint32_t)added_calls[i].last, 1, 0);
        emit(BPF_RET_K, SECCOMP_RET_ERRNO | ENOSYS, 0, 0);
    }
}

/* Expects the system-call number in the accumulator and leaves it there. The
   body's jumps marked TO_RELOAD go to its last instruction, which loads the
   number again. */
static void emit_refusal(const struct refusal* r) {
    const unsigned test = length;
    emit(BPF_JEQ_K, (uint32_t)r->call, 0, 0);
    const unsigned body = length;
    if (r->level) {
        emit(BPF_LD_W_ABS, DATA_ARG(1), 0, 0);
        emit(BPF_JEQ_K, r->level, 0, TO_RELOAD);
    }
    emit(BPF_LD_W_ABS, (uint32_t)DATA_ARG(r->argument), 0, 0);
    if (r->clock) {
        emit(BPF_JSET_K, 0x80000000u, TO_RELOAD, 0);
    }
    emit(BPF_ALU_AND_K, r->mask, 0, 0);
    emit(r->test == EQUAL ? BPF_JEQ_K : BPF_JGT_K, r->value, 0, TO_RELOAD);
    if (r->test == BETWEEN) {
        emit(BPF_JGE_K, r->below, TO_RELOAD, 0);
    }
    emit(BPF_RET_K, SECCOMP_RET_ERRNO | (uint32_t)r->error, 0, 0);
    emit(BPF_LD_W_ABS, DATA_NR, 0, 0);
    const unsigned reload = length - 1;
    for (unsigned i = body; i < reload; ++i) {
        if (program[i].jt == TO_RELOAD) {
            program[i].jt = (uint8_t)(reload - i - 1);
        }
        if (program[i].jf == TO_RELOAD) {
            program[i].jf = (uint8_t)(reload - i - 1);
        }
    }
    program[test].jf = (uint8_t)(length - body);
}

/* The newest clock id and futex operation of a release. */
static uint32_t newest_clock(int release) {
    return release >= RELEASE(3, 10, 0)   ? 11 /* CLOCK_TAI */
           : release >= RELEASE(3, 0, 0)  ? 9  /* CLOCK_BOOTTIME_ALARM */
           : release >= RELEASE(2, 6, 39) ? 7  /* CLOCK_BOOTTIME */
           : release >= RELEASE(2, 6, 32) ? 6  /* CLOCK_MONOTONIC_COARSE */
           : release >= RELEASE(2, 6, 28) ? 4  /* CLOCK_MONOTONIC_RAW */
                                          : 3; /* CLOCK_THREAD_CPUTIME_ID */
}

static uint32_t newest_futex_operation(int release) {
    return release >= RELEASE(5, 14, 0)   ? 13 /* FUTEX_LOCK_PI2 */
           : release >= RELEASE(2, 6, 31) ? 12 /* FUTEX_CMP_REQUEUE_PI */
           : release >= RELEASE(2, 6, 25) ? 10 /* FUTEX_WAKE_BITSET */
           : release >= RELEASE(2, 6, 18) ? 8  /* FUTEX_TRYLOCK_PI */
           : release >= RELEASE(2, 6, 14) ? 5  /* FUTEX_WAKE_OP */
                                          : 4; /* FUTEX_CMP_REQUEUE */
}

static void emit_refusals(int release) {
    const uint32_t socket_flags = 0200 | 02000000; /* SOCK_NONBLOCK, SOCK_CLOEXEC on MIPS */
    const uint32_t sol_socket = 0xffff;            /* SOL_SOCKET on MIPS */
    const uint32_t clock = newest_clock(release);
    const struct refusal all[] = {
        {NR_SOCKET, 1, socket_flags, ABOVE, 0, 0, EINVAL, 0, 0},
        {NR_SOCKETPAIR, 1, socket_flags, ABOVE, 0, 0, EINVAL, 0, 0},
        {NR_FCNTL, 1, 0xffffffffu, EQUAL, 1030 /* F_DUPFD_CLOEXEC */, 0, EINVAL, 0, 0},
        {NR_FCNTL64, 1, 0xffffffffu, EQUAL, 1030, 0, EINVAL, 0, 0},
        {NR_FUTEX, 1, 128 /* FUTEX_PRIVATE_FLAG */, ABOVE, 0, 0, ENOSYS, 0, 0},
        {NR_FUTEX, 1, 256 /* FUTEX_CLOCK_REALTIME */, ABOVE, 0, 0, ENOSYS, 0, 0},
        {NR_FUTEX, 1, 127, ABOVE, newest_futex_operation(release), 0, ENOSYS, 0, 0},
        {NR_SETSOCKOPT, 2, 0xffffffffu, BETWEEN, 62, 0x1001 /* SO_SNDBUF */, ENOPROTOOPT,
         sol_socket, 0},
        {NR_GETSOCKOPT, 2, 0xffffffffu, BETWEEN, 62, 0x1001 /* SO_SNDBUF */, ENOPROTOOPT,
         sol_socket, 0},
        {NR_CLOCK_GETTIME, 0, 0xffffffffu, ABOVE, clock, 0, EINVAL, 0, 1},
        {NR_CLOCK_GETRES, 0, 0xffffffffu, ABOVE, clock, 0, EINVAL, 0, 1},
        {NR_CLOCK_NANOSLEEP, 0, 0xffffffffu, ABOVE, clock, 0, EINVAL, 0, 1},
        {NR_TIMER_CREATE, 0, 0xffffffffu, ABOVE, clock, 0, EINVAL, 0, 1},
    };
    const int since[] = {
        RELEASE(2, 6, 27), RELEASE(2, 6, 27), RELEASE(2, 6, 24), RELEASE(2, 6, 24),
        RELEASE(2, 6, 22), RELEASE(2, 6, 28), RELEASE(5, 14, 0), RELEASE(5, 1, 0),
        RELEASE(5, 1, 0),  RELEASE(3, 10, 0), RELEASE(3, 10, 0), RELEASE(3, 10, 0),
        RELEASE(3, 10, 0),
    };
    for (size_t i = 0; i < sizeof all / sizeof all[0]; ++i) {
        if (release < since[i]) {
            emit_refusal(&all[i]);
        }
    }
}

/* What the filter answers for a call (the seccomp_data in `data`): the
   program run as the kernel runs it, for the few operations emitted here. */
static uint32_t run_filter(const unsigned char* data) {
    uint32_t a = 0;
    for (unsigned pc = 0; pc < length; ++pc) {
        const struct sock_filter* op = &program[pc];
        unsigned jump = 0;
        switch (op->code) {
            case BPF_LD_W_ABS:
                memcpy(&a, data + op->k, sizeof a);
                break;
            case BPF_ALU_AND_K:
                a &= op->k;
                break;
            case BPF_JEQ_K:
                jump = a == op->k ? op->jt : op->jf;
                break;
            case BPF_JGT_K:
                jump = a > op->k ? op->jt : op->jf;
                break;
            case BPF_JGE_K:
                jump = a >= op->k ? op->jt : op->jf;
                break;
            case BPF_JSET_K:
                jump = (a & op->k) != 0 ? op->jt : op->jf;
                break;
            default: /* BPF_RET_K */
                return op->k;
        }
        pc += jump;
    }
    return SECCOMP_RET_ALLOW;
}

/* The supervisor: answers each refusal that the filter hands over. Makes no
   call that the filter refuses, or it would wait for itself. */
static void supervise(int listener, const char* program_file) {
    for (;;) {
        struct seccomp_notif request;
        memset(&request, 0, sizeof request);
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
            if (errno == EINTR || errno == ENOENT) {
                continue;
            }
            _exit(0);
        }
        char link[32];
        char file[PATH_MAX];
        snprintf(link, sizeof link, "/proc/%u/exe", (unsigned)request.pid);
        const ssize_t n = readlink(link, file, sizeof file - 1);
        file[n > 0 ? n : 0] = '\0';
        struct seccomp_notif_resp response = {request.id, 0, 0, SECCOMP_USER_NOTIF_FLAG_CONTINUE};
        if (strcmp(file, program_file) == 0) {
            response.flags = 0;
            response.error = -(int32_t)(run_filter(request.data) & 0xffffu);
        }
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
}

/* Installs the filter with its refusals handed to a supervisor, a child
   that lives as long as the process that becomes the program. */
static int install_for_this_program_only(const char* path) {
    static struct sock_filter notifying[MAX_FILTER];
    for (unsigned i = 0; i < length; ++i) {
        notifying[i] = program[i];
        if (program[i].code == BPF_RET_K &&
            (program[i].k & SECCOMP_RET_ACTION) == SECCOMP_RET_ERRNO) {
            notifying[i].k = SECCOMP_RET_USER_NOTIF;
        }
    }
    char program_file[PATH_MAX];
    if (realpath(path, program_file) == NULL) {
        return -1;
    }
    const struct sock_fprog filter = {(unsigned short)length, notifying};
    const int listener = (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                      SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
    if (listener < 0) {
        return -1;
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != parent) {
            _exit(0);
        }
        supervise(listener, program_file);
    }
    close(listener);
    return 0;
}

static int parse_release(const char* text) {
    int major = 0;
    int minor = 0;
    int patch = 0;
    const int fields = sscanf(text, "%d.%d.%d", &major, &minor, &patch);
    if (fields < 2 || major < 2 || (major == 2 && (minor != 6 || fields != 3))) {
        return -1;
    }
    return major == 2 ? RELEASE(2, 6, patch) : RELEASE(major, minor, 0);
}

static void usage(void) {
    fputs(
        "usage: old_kernel [--refuse-ioctl REQUEST] [--ignore-sigchld] [--this-program-only]\n"
        "                  RELEASE PROGRAM [ARGUMENT...]\n"
        "  RELEASE: 2.6.N, or MAJOR.MINOR from 3.0 on\n",
        stderr);
    exit(126);
}

int main(int argc, char** argv) {
    int next = 1;
    unsigned long refused_ioctl = 0;
    int this_program_only = 0;
    for (;;) {
        if (next + 1 < argc && strcmp(argv[next], "--refuse-ioctl") == 0) {
            refused_ioctl = strtoul(argv[next + 1], NULL, 0);
            next += 2;
        } else if (next < argc && strcmp(argv[next], "--ignore-sigchld") == 0) {
            signal(SIGCHLD, SIG_IGN);
            next += 1;
        } else if (next < argc && strcmp(argv[next], "--this-program-only") == 0) {
            this_program_only = 1;
            next += 1;
        } else {
            break;
        }
    }
    if (argc - next < 2) {
        usage();
    }
    const int release = parse_release(argv[next]);
    if (release < 0) {
        usage();
    }
    /* Other architectures (none on this machine) pass untouched. */
    emit(BPF_LD_W_ABS, DATA_ARCH, 0, 0);
    emit(BPF_JEQ_K, AUDIT_ARCH_MIPSEL, 1, 0);
    emit(BPF_RET_K, SECCOMP_RET_ALLOW, 0, 0);
    emit(BPF_LD_W_ABS, DATA_NR, 0, 0);
    emit_call_ranges(release);
    emit_refusals(release);
    if (refused_ioctl != 0) {
        const struct refusal ioctl = {
            NR_IOCTL, 1, 0xffffffffu, EQUAL, (uint32_t)refused_ioctl, 0, EADDRNOTAVAIL, 0, 0};
        emit_refusal(&ioctl);
    }
    emit(BPF_RET_K, SECCOMP_RET_ALLOW, 0, 0);
    const struct sock_fprog filter = {(unsigned short)length, program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        (this_program_only ? install_for_this_program_only(argv[next + 1])
                           : prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0)) != 0) {
        fprintf(stderr, "old_kernel: cannot install the filter: %s\n", strerror(errno));
        return 126;
    }
    execv(argv[next + 1], argv + next + 1);
    fprintf(stderr, "old_kernel: cannot execute %s: %s\n", argv[next + 1], strerror(errno));
    return 127;
}
