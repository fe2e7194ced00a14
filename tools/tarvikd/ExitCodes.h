// tarvikd's exit status, one per reason, so that a service manager or a
// script can tell a refused configuration (fix the file, do not restart)
// from a port in use (try again later). The unit file lists the codes that
// restarting cannot mend; the manual page documents them.
#ifndef TARVIKD_EXITCODES_H
#define TARVIKD_EXITCODES_H

namespace tarvikd {

const int kExitOk = 0;             // stopped on request (SIGTERM, SIGINT); --check-config: file accepted
const int kExitFailure = 1;        // the service failed or could not start for another reason
const int kExitUsage = 2;          // bad command line
const int kExitConfiguration = 3;  // the configuration file was refused
const int kExitTcpPort = 4;        // the TCP port could not be opened (in use, not allowed)
const int kExitLog = 5;            // the log file cannot be written
const int kExitLibrary = 6;        // the service library cannot be loaded

}  // namespace tarvikd

#endif
