// What a host process learns from the core library beyond the three entry
// points: how the start went, so that it can say so on its console and tell
// its service manager when clients can connect. Plain C, so that a host may
// load the library at run time and look the function up by name.
#ifndef TVK_SERVICEHOST_H
#define TVK_SERVICEHOST_H

#include "TVK/Export.h"

extern "C" {

// How StartPeripheralManager's start ended.
enum TarvikStartOutcome_t {
  kTarvikStarted = 0,             // the TCP port listens; clients are served
  kTarvikConfigurationRefused = 1,  // the configuration file was not accepted
  kTarvikTcpPortFailed = 2,       // the TCP port could not be opened (in use, not allowed)
  kTarvikStartFailed = 3          // anything else (the worker thread could not be created)
};

struct TarvikStartReport {
  int outcome;                    // a TarvikStartOutcome_t
  const char* configurationFile;  // the file that was loaded (or refused)
  const char* listenAddress;      // dotted address the TCP server is bound to; "" unless started
  unsigned short tcpPort;         // the port listened on; 0 unless started
  unsigned deviceCount;           // devices served; 0 unless started
  const char* logFile;            // the log file's path
  const char* reason;             // the first error that made the start fail; "" when started
};

// Called once per StartPeripheralManager, on its thread, when the start is
// over (before it blocks in the service's loop on success). The report and
// its texts are valid only during the call.
typedef void (*TarvikStartCallback)(const TarvikStartReport* report, void* context);

// Sets (null: removes) the callback for the following starts.
TVK_CORE_API void SetPeripheralManagerStartCallback(TarvikStartCallback callback, void* context);

// Rounds the core worker thread has made since the process started (one
// every 250 ms at the least while the service runs). A host's watchdog
// tells its manager the service is alive only while this goes up, so that a
// worker stuck in a device is noticed.
TVK_CORE_API unsigned long long PeripheralManagerWorkerRounds();

// Driver or SDK calls that the service gave up on because they had not
// returned in time (an open or a close that hangs in a vendor SDK): they
// were left running, with what they use and their libraries, rather than
// freed under them. When this is not 0 after StartPeripheralManager has
// returned, a host ends the process without running exit handlers and
// static destructors (_exit), which such a thread could still reach.
TVK_CORE_API unsigned PeripheralManagerAbandonedCalls();

enum TarvikReloadOutcome_t { kTarvikReloaded = 0, kTarvikReloadRefused = 1 };
// Loads the configuration file again and applies what changed (SIGHUP):
// devices added, removed or changed; the others go on untouched. A file
// with any error is refused and nothing changes. Returns a
// TarvikReloadOutcome_t; the line that says what was done (or why not),
// as the log has it, is copied into `outcome` (cut to `size`).
TVK_CORE_API int ReloadPeripheralManager(char* outcome, unsigned size);
}

#endif
