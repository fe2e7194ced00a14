/* The state file of the modem-line stand-in: one per pseudo-terminal, read
 * and written by the ioctl interposer (in the process that drives the port)
 * and by the tests or the simulator (on the far side). See README.md. */
#ifndef TVK_TOOLS_MODEMLINES_STATE_H
#define TVK_TOOLS_MODEMLINES_STATE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The directory of state files: $TVK_MODEMLINES_DIR, or null when unset. */
const char* tvk_modemlines_dir(void);
/* The state file of the tty at ttyPath (a symbolic link is followed):
 * DIR/pts<N> for /dev/pts/<N>. 0 on success, -1 when it is no pty. */
int tvk_modemlines_file(const char* dir, const char* ttyPath, char* out, unsigned long size);
/* Reads the lines (TIOCM_* bits); -1 when the file does not exist. */
int tvk_modemlines_read(const char* file, int* bits);
/* Under the directory's lock: bits = (bits & ~clear) | set, written whole
 * (a reader never sees half a file). create: make the file when missing;
 * otherwise -1 when it is missing. *after gets the new bits (may be null). */
int tvk_modemlines_update(const char* dir, const char* file, int clear, int set, int create, int* after);

#ifdef __cplusplus
}
#endif

#endif
