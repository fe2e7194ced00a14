// Inside the Win32 backend: the queue of stop requests WaitStopSignal reads,
// fed by the console control handler, the named stop and reopen events, and
// the service control handler (ServiceManagerWin.cpp).
#ifndef TVK_PLATFORM_WIN_STOPREQUESTS_H
#define TVK_PLATFORM_WIN_STOPREQUESTS_H

namespace platform {

// Queues a request that WaitStopSignal returns as `signal` (SIGINT, SIGTERM,
// SIGBREAK). Callable from any thread, handlers included.
void RaiseStopRequest(int signal);

}  // namespace platform

#endif
