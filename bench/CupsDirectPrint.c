/*
 * Sends raw documents to a CUPS queue through a handle that either holds one connection for its
 * whole life or connects anew inside the print call. Open comes first, then any number of prints,
 * then close. The optional main times each print call over a file read once into memory.
 */
#include "CupsDirectPrint.h"

#include <cups/cups.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct CupsDirect {
  char queue[128];
  int keepConnection;
  http_t* http;
};

static http_t* Connect(void) {
  /* Blocking mode, with up to 30000 ms for the connection to be made. */
  return httpConnect2(cupsServer(), ippPort(), NULL, AF_UNSPEC, cupsEncryption(), 1, 30000, NULL);
}

CupsDirect* cups_direct_open(const char* queue, int keepConnection) {
  CupsDirect* direct = calloc(1, sizeof *direct);
  if (direct == NULL) return NULL;
  snprintf(direct->queue, sizeof direct->queue, "%s", queue);
  direct->keepConnection = keepConnection;
  /* In per-job mode nothing connects here, so an unreachable server shows up only as a 0 from the
     print call. */
  if (keepConnection && (direct->http = Connect()) == NULL) {
    free(direct);
    return NULL;
  }
  return direct;
}

int cups_direct_print(CupsDirect* direct, const char* title, const char* data, size_t length) {
  http_t* http = direct->keepConnection ? direct->http : Connect();
  if (http == NULL) return 0;
  int job = cupsCreateJob(http, direct->queue, title, 0, NULL);
  /* The steps must run in this order, and || stops at the first that fails. Finish statuses up to
     IPP_STATUS_OK_EVENTS_COMPLETE are all successes. */
  if (job > 0 &&
      (cupsStartDocument(http, direct->queue, job, NULL, CUPS_FORMAT_RAW, 1) != HTTP_STATUS_CONTINUE ||
       cupsWriteRequestData(http, data, length) != HTTP_STATUS_CONTINUE ||
       cupsFinishDocument(http, direct->queue) > IPP_STATUS_OK_EVENTS_COMPLETE))
    job = 0;
  if (!direct->keepConnection) httpClose(http);
  return job;
}

const char* cups_direct_error(void) { return cupsLastErrorString(); }

void cups_direct_close(CupsDirect* direct) {
  if (direct == NULL) return;
  /* Null in per-job mode, since calloc zeroed it. */
  if (direct->http != NULL) httpClose(direct->http);
  free(direct);
}

#ifdef TVK_CUPS_DIRECT_MAIN
static double NowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s QUEUE FILE [JOBS [each]]\n", argv[0]);
    return 2;
  }
  FILE* in = fopen(argv[2], "rb");
  if (in == NULL) {
    perror(argv[2]);
    return 1;
  }
  /* Static because 64 MiB would overflow a usual stack. */
  static char data[64 * 1024 * 1024];
  size_t length = fread(data, 1, sizeof data, in);
  fclose(in);
  const int jobs = argc > 3 ? atoi(argv[3]) : 1;
  const int each = argc > 4 && strcmp(argv[4], "each") == 0;
  CupsDirect* direct = cups_direct_open(argv[1], !each);
  if (direct == NULL) {
    fprintf(stderr, "cannot connect: %s\n", cups_direct_error());
    return 1;
  }
  for (int i = 0; i < jobs; ++i) {
    /* With "each", the measured time includes connecting and closing. */
    const double t0 = NowMs();
    const int job = cups_direct_print(direct, "TARVIK print job #1 : bench", data, length);
    if (job == 0) {
      fprintf(stderr, "job failed: %s\n", cups_direct_error());
      return 1;
    }
    printf("job %d accepted after %.2f ms\n", job, NowMs() - t0);
  }
  cups_direct_close(direct);
  return 0;
}
#endif
