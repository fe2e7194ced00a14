/* The reference of the benchmark's memory figure: a program that loads the
 * libraries it is given (as tarvikd has them mapped), with their static
 * set-up, and then does nothing. Its private dirty memory is what loading
 * those libraries costs by itself.
 *
 *   tvk_bench_loader LIBRARY...
 *
 * Prints "ready" once every library is loaded (a library that cannot be loaded
 * is named on stderr and skipped) and what the loading freed is handed back,
 * as an idle tarvikd does with its own, then sleeps until killed. */
#include <dlfcn.h>
#include <malloc.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (dlopen(argv[i], RTLD_NOW | RTLD_GLOBAL) == NULL) fprintf(stderr, "%s\n", dlerror());
  }
  malloc_trim(0);
  printf("ready\n");
  fflush(stdout);
  for (;;) pause();
}
