// Loaded with LD_PRELOAD into a program under test: signalfd() fails as it
// does when the process is out of descriptors.
#include <sys/signalfd.h>

#include <cerrno>

extern "C" int signalfd(int, const sigset_t*, int) noexcept {
    errno = EMFILE;
    return -1;
}
