/* Preloaded into every test program run under qemu-user (test/CMakeLists.txt).
 *
 * qemu-user 7.2, Debian 12's, does not implement the IP_MULTICAST_IF socket option and refuses it
 * with ENOPROTOOPT. Fast DDS sets it on every socket it sends from, to tie the socket to a
 * whitelisted interface, and does not send from a socket where it failed: under the emulator it
 * would send nothing at all. Here that one refusal becomes a success without effect. The loopback
 * profiles send no multicast, so the option has nothing to choose; every other option, and every
 * other failure, is the kernel's own.
 *
 * The emulator puts this library in the program's LD_PRELOAD, which the program's own children
 * would inherit: host programs among them (the emulator itself, a shell) would find an arm64
 * library there. So the variable goes as soon as the library is in; the emulator sets it again
 * for every program it starts. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>

__attribute__((constructor)) static void leave_no_preload_to_children(void)
{
  unsetenv("LD_PRELOAD");
}

typedef int (*setsockopt_function)(int, int, int, const void *, socklen_t);

int setsockopt(int socket, int level, int name, const void * value, socklen_t length)
{
  const setsockopt_function next = (setsockopt_function)dlsym(RTLD_NEXT, "setsockopt");
  if (next == NULL) {
    errno = ENOSYS;
    return -1;
  }
  const int result = next(socket, level, name, value, length);
  if (result != 0 && errno == ENOPROTOOPT && level == IPPROTO_IP && name == IP_MULTICAST_IF) {
    return 0;
  }
  return result;
}
