// Inside the Win32 backend: the queue of stop requests WaitStopSignal reads,
// fed by the console control handler, the named stop and reopen events, and
// the service control handler (ServiceManagerWin.cpp).
#ifndef TVK_PLATFORM_WIN_STOPREQUESTS_H
#define TVK_PLATFORM_WIN_STOPREQUESTS_H

namespace platform {

// The named events by which another process asks process PID to stop or to
// reopen its log (ChildProcess::terminate and ::requestReopen): the prefix,
// then the decimal id. Auto-reset; whichever of the two processes comes
// first creates the event, so a request made before the process has looked
// at its events waits for it.
const char kStopEventPrefix[] = "Local\\TarvikStop-";
const char kReopenEventPrefix[] = "Local\\TarvikReopen-";

// Queues a request that WaitStopSignal returns as `signal` (SIGINT, SIGTERM,
// SIGBREAK). Callable from any thread, handlers included.
void RaiseStopRequest(int signal);

}  // namespace platform

#endif
