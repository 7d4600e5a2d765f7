// Included before every C++ source of the musl build.
//
// The cross C++ library's headers were configured for glibc: the first part
// declares the few glibc names those headers mention so that they compile
// against musl. None of it is called by the programs; a call would fail to
// link, since musl does not define these.
//
// The second part bridges the two C libraries where the code is written
// against glibc's declarations and musl's would trip the warnings that are
// errors here.
#pragma once

#include <locale.h>
#include <pthread.h>
#include <sys/select.h>
#include <time.h>

#define __GLIBC_PREREQ(major, minor) 0

typedef locale_t __locale_t;

// glibc's character class bits (little-endian layout), named by ctype_base.
#define _ISbit(bit) ((bit) < 8 ? ((1 << (bit)) << 8) : ((1 << (bit)) >> 8))
enum {
    _ISupper = _ISbit(0),
    _ISlower = _ISbit(1),
    _ISalpha = _ISbit(2),
    _ISdigit = _ISbit(3),
    _ISxdigit = _ISbit(4),
    _ISspace = _ISbit(5),
    _ISprint = _ISbit(6),
    _ISgraph = _ISbit(7),
    _ISblank = _ISbit(8),
    _IScntrl = _ISbit(9),
    _ISpunct = _ISbit(10),
    _ISalnum = _ISbit(11)
};

extern "C" {
int pthread_cond_clockwait(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
int pthread_mutex_clocklock(pthread_mutex_t*, clockid_t, const struct timespec*);
int pthread_rwlock_clockrdlock(pthread_rwlock_t*, clockid_t, const struct timespec*);
int pthread_rwlock_clockwrlock(pthread_rwlock_t*, clockid_t, const struct timespec*);
}

// musl's descriptor set macros compute with the descriptor's own (signed)
// type; glibc's convert it first. Same bits, no conversion warning.
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#define FD_SET(d, s)                                                 \
    ((s)->fds_bits[static_cast<unsigned>(d) / (8 * sizeof(long))] |= \
     (1UL << (static_cast<unsigned>(d) % (8 * sizeof(long)))))
#define FD_CLR(d, s)                                                 \
    ((s)->fds_bits[static_cast<unsigned>(d) / (8 * sizeof(long))] &= \
     ~(1UL << (static_cast<unsigned>(d) % (8 * sizeof(long)))))
#define FD_ISSET(d, s)                                               \
    (((s)->fds_bits[static_cast<unsigned>(d) / (8 * sizeof(long))] & \
      (1UL << (static_cast<unsigned>(d) % (8 * sizeof(long))))) != 0)

// glibc declares ioctl's request as unsigned long, musl as int. On this
// 32-bit target both pass the same register, so the build declares glibc's
// form, which the code (and a test that stands in for ioctl) is written to.
#define ioctl musl_ioctl_declaration
#include <sys/ioctl.h>
#undef ioctl
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;
