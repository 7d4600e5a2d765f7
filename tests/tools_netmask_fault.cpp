// Preloaded into mkexports by its whole-program test: every SIOCGIFNETMASK
// request fails as on an interface whose netmask cannot be read, while all
// other requests reach the C library unchanged. No real interface can be made
// to answer its address but refuse its netmask, since the kernel serves both
// from the same record.
#include <dlfcn.h>
#include <linux/sockios.h>

#include <cerrno>
#include <cstdarg>

extern "C" int ioctl(int fd, unsigned long request, ...);

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (request == SIOCGIFNETMASK) {
        errno = EADDRNOTAVAIL;
        return -1;
    }
    using ioctl_function = int (*)(int, unsigned long, void*);
    auto* next = reinterpret_cast<ioctl_function>(dlsym(RTLD_NEXT, "ioctl"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, request, argument);
}
