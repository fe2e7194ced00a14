/* A plain libcups program: prints a document the way an application does
 * without tarvikd, with libcups's own job calls (cupsCreateJob,
 * cupsStartDocument, cupsWriteRequestData, cupsFinishDocument) on a
 * connection kept open or made for each job. Nothing of the project's own
 * spooler layer is used: it is the peer the spooler benchmark measures
 * tarvikd against. The server is the one CUPS_SERVER names.
 *
 * Built into tvk_bench_spooler, and on its own as tvk_bench_cups_direct:
 *   tvk_bench_cups_direct QUEUE FILE [JOBS [each]]
 * prints FILE JOBS times and each job's time until the scheduler had it. */
#ifndef TVK_BENCH_CUPSDIRECTPRINT_H
#define TVK_BENCH_CUPSDIRECTPRINT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CupsDirect CupsDirect;

/* keepConnection: one connection for every job; else one per job. Null when
 * the first connection cannot be made. */
CupsDirect* cups_direct_open(const char* queue, int keepConnection);
/* One job of one raw document; returns once the scheduler has accepted the
 * whole document: the job id, or 0 on failure. */
int cups_direct_print(CupsDirect* direct, const char* title, const char* data, size_t length);
/* libcups's text for the last failure of this thread. */
const char* cups_direct_error(void);
void cups_direct_close(CupsDirect* direct);

#ifdef __cplusplus
}
#endif

#endif
