/* State files of the modem-line stand-in. Text, one line: the names of the
 * lines that are on, among DTR RTS CTS DSR DCD RI, separated by blanks
 * (for example "DTR RTS DSR CTS"); an empty file is every line off. */
#define _GNU_SOURCE
#include "ModemLinesState.h"

#include <asm-generic/termios.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

/* Turns the TIOCM_* bits of a pty into a small text file and back. Reading and writing both walk
   kLines, so a line added there is parsed and written alike. An update takes the directory lock,
   reads the old bits, changes them and replaces the file by rename; plain reads take no lock and
   rely on that rename. */
static const struct {
  const char* name;
  int bit;
} kLines[] = {{"DTR", TIOCM_DTR}, {"RTS", TIOCM_RTS}, {"CTS", TIOCM_CTS},
              {"DSR", TIOCM_DSR}, {"DCD", TIOCM_CAR}, {"RI", TIOCM_RNG}};

const char* tvk_modemlines_dir(void) {
  const char* dir = getenv("TVK_MODEMLINES_DIR");
  return dir != NULL && dir[0] != '\0' ? dir : NULL;
}

int tvk_modemlines_file(const char* dir, const char* ttyPath, char* out, unsigned long size) {
  char real[PATH_MAX];
  if (realpath(ttyPath, real) == NULL) return -1;
  if (strncmp(real, "/dev/pts/", 9) != 0 || real[9] == '\0') return -1;
  /* A path of "/dev/pts/3" gives "DIR/pts3". A negative snprintf result becomes a huge unsigned
     value, so it fails here like a cut path. */
  if ((unsigned long)snprintf(out, size, "%s/pts%s", dir, real + 9) >= size) return -1;
  return 0;
}

int tvk_modemlines_read(const char* file, int* bits) {
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[256];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n < 0) return -1;
  text[n] = '\0';
  *bits = 0;
  char* save = NULL;
  /* Unknown words are skipped, and an empty file leaves every bit clear. */
  for (char* word = strtok_r(text, " \t\r\n", &save); word != NULL; word = strtok_r(NULL, " \t\r\n", &save)) {
    for (size_t i = 0; i < sizeof kLines / sizeof kLines[0]; ++i)
      if (strcmp(word, kLines[i].name) == 0) *bits |= kLines[i].bit;
  }
  return 0;
}

static int write_whole(const char* file, int bits) {
  char tmp[PATH_MAX];
  /* The temporary name is fixed, so two writers would collide; the caller must hold the directory
     lock. */
  if ((size_t)snprintf(tmp, sizeof tmp, "%s.new", file) >= sizeof tmp) return -1;
  char text[64] = "";
  for (size_t i = 0; i < sizeof kLines / sizeof kLines[0]; ++i) {
    if (bits & kLines[i].bit) {
      if (text[0] != '\0') strcat(text, " ");
      strcat(text, kLines[i].name);
    }
  }
  strcat(text, "\n");
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  size_t len = strlen(text);
  int ok = write(fd, text, len) == (ssize_t)len;
  close(fd);
  if (!ok || rename(tmp, file) != 0) {
    unlink(tmp);
    return -1;
  }
  return 0;
}

int tvk_modemlines_update(const char* dir, const char* file, int clear, int set, int create, int* after) {
  char lockPath[PATH_MAX];
  /* The lock has a file of its own because rename replaces the state file, and a lock on the old
     one would not stop later writers. */
  if ((size_t)snprintf(lockPath, sizeof lockPath, "%s/.lock", dir) >= sizeof lockPath) return -1;
  int lock = open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return -1;
  while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  int bits = 0;
  int rc = -1;
  if (tvk_modemlines_read(file, &bits) == 0 || create) {
    /* Set wins over clear: DTR+DSR with clear DTR+RTS and set RTS gives RTS+DSR. A file being
       created starts from 0. */
    bits = (bits & ~clear) | set;
    rc = write_whole(file, bits);
  }
  if (rc == 0 && after != NULL) *after = bits;
  close(lock);
  return rc;
}
