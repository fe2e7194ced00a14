/* Gives pseudo-terminals modem lines, for tests: an ioctl() that serves
 * TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC and TIOCMIWAIT for a pty whose state
 * file exists under $TVK_MODEMLINES_DIR, and passes every other request (and
 * every other file) to the real ioctl. Loaded with LD_PRELOAD, or linked into
 * a test program. See README.md. */
#define _GNU_SOURCE
#include <asm-generic/ioctls.h>
#include <asm-generic/termios.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include "ModemLinesState.h"

typedef int (*IoctlFn)(int, unsigned long, ...);

static IoctlFn real_ioctl(void) {
  static IoctlFn fn;
  IoctlFn f = __atomic_load_n(&fn, __ATOMIC_ACQUIRE);
  if (f == NULL) {
    f = (IoctlFn)dlsym(RTLD_NEXT, "ioctl");
    __atomic_store_n(&fn, f, __ATOMIC_RELEASE);
  }
  return f;
}

/* The state file of fd, or -1 when fd is no pty with a state file. */
static int state_file(int fd, const char* dir, char* file, unsigned long size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  if (tvk_modemlines_file(dir, link, file, size) != 0) return -1;
  int bits;
  return tvk_modemlines_read(file, &bits);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  const char* dir = tvk_modemlines_dir();
  char file[4096];
  if (dir == NULL ||
      (request != TIOCMGET && request != TIOCMSET && request != TIOCMBIS && request != TIOCMBIC &&
       request != TIOCMIWAIT) ||
      state_file(fd, dir, file, sizeof file) != 0) {
    IoctlFn f = real_ioctl();
    if (f == NULL) {
      errno = ENOSYS;
      return -1;
    }
    return f(fd, request, arg);
  }
  int bits = 0;
  /* The near side drives only its output lines; DSR, CTS, DCD and RI are the
   * device's, as on a UART. */
  const int outputs = TIOCM_DTR | TIOCM_RTS;
  switch (request) {
    case TIOCMGET:
      if (tvk_modemlines_read(file, &bits) != 0) break;
      *(int*)arg = bits;
      return 0;
    case TIOCMSET:
      if (tvk_modemlines_update(dir, file, outputs, *(int*)arg & outputs, 0, NULL) != 0) break;
      return 0;
    case TIOCMBIS:
      if (tvk_modemlines_update(dir, file, 0, *(int*)arg & outputs, 0, NULL) != 0) break;
      return 0;
    case TIOCMBIC:
      if (tvk_modemlines_update(dir, file, *(int*)arg & outputs, 0, 0, NULL) != 0) break;
      return 0;
    case TIOCMIWAIT: {
      /* The mask is the argument itself, not a pointer to it. */
      int mask = (int)(long)arg;
      int start;
      if (tvk_modemlines_read(file, &start) != 0) break;
      for (;;) {
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, NULL);
        if (tvk_modemlines_read(file, &bits) != 0) break;
        if ((bits ^ start) & mask) return 0;
      }
      break;
    }
  }
  /* The state file went away: the device is gone. */
  errno = EIO;
  return -1;
}
