// Preloaded into target programs and tests under user-mode emulation, which
// cannot translate IP_MULTICAST_IF and answers ENOPROTOOPT. Only the two uses
// whose effect the kernel gives anyway are taken as done: the default
// interface (INADDR_ANY), and the address the socket is bound to, since Linux
// sends a bound socket's multicast out of that address's interface. Every
// other request still fails as before, so a wrong interface address is caught,
// and every other option reaches the C library unchanged.
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length);

namespace {

using setsockopt_function = int (*)(int, int, int, const void*, socklen_t);

bool kernel_does_it_anyway(int fd, const void* value, socklen_t length) {
    if (length != sizeof(in_addr)) {
        return false;
    }
    const in_addr wanted = *static_cast<const in_addr*>(value);
    if (wanted.s_addr == htonl(INADDR_ANY)) {
        return true;
    }
    sockaddr_in bound{};
    socklen_t bound_length = sizeof bound;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0 &&
           bound.sin_family == AF_INET && bound.sin_addr.s_addr == wanted.s_addr;
}

// The stand-in is for this process only: host programs that it starts (ip,
// for one) must not be handed a target library to preload.
[[gnu::constructor]] void keep_to_this_process() {
    ::unsetenv("LD_PRELOAD");
}

}  // namespace

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    auto* next = reinterpret_cast<setsockopt_function>(dlsym(RTLD_NEXT, "setsockopt"));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const int result = next(fd, level, name, value, length);
    if (result != 0 && errno == ENOPROTOOPT && level == IPPROTO_IP && name == IP_MULTICAST_IF &&
        kernel_does_it_anyway(fd, value, length)) {
        return 0;
    }
    return result;
}
