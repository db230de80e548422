/* Preloaded into a quelt-agent under test, makes it see a kernel without SO_PASSRIGHTS (before 6.16): the option is
 * answered with ENOPROTOOPT, as those kernels answer it, and every other call goes to the C library as ever. The
 * agent's unix sockets then take passed descriptors and the reads and closes that take them run through the binary
 * as they do on our users' kernels. Only the suites' own agent process gets it, through its environment: nothing a
 * peer sends reaches it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>

#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

typedef int (*setsockopt_t)(int, int, int, const void*, socklen_t);

int setsockopt(int descriptor, int level, int name, const void* value, socklen_t length) {
  static setsockopt_t next;
  setsockopt_t call = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
  if (level == SOL_SOCKET && name == SO_PASSRIGHTS) {
    errno = ENOPROTOOPT;
    return -1;
  }
  if (call == NULL) {
    call = (setsockopt_t)dlsym(RTLD_NEXT, "setsockopt");
    if (call == NULL) {
      errno = ENOSYS;
      return -1;
    }
    __atomic_store_n(&next, call, __ATOMIC_RELEASE);
  }
  return call(descriptor, level, name, value, length);
}
