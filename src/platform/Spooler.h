// The print spooler: printers reached by name, each print a job of one raw
// document. A printer handle is used by one thread at a time; different
// handles may be used on different threads at once. See README.md, "Spooler".
#ifndef TVK_PLATFORM_SPOOLER_H
#define TVK_PLATFORM_SPOOLER_H

#include <cstddef>
#include <string>

#include "Platform.h"

namespace platform {

// The access a caller asks for when it opens a printer. Kept so a printer
// can be opened as configured; the CUPS backend has no such notion and opens
// every printer the same way.
enum SpoolerAccess_t {
  kSpoolerAccessDefault = 0,
  kSpoolerAccessAdminister = 1,
  kSpoolerAccessUse = 2,
  kSpoolerAccessAll = 3
};

enum SpoolerErrorKind_t {
  kSpoolerErrorNone = 0,
  // The spooler does not know the printer, or the name cannot be a printer's.
  // Trying again does not help.
  kSpoolerErrorInvalidPrinterName = 1,
  // The spooler cannot be reached (not running, connection lost).
  kSpoolerErrorServerUnreachable = 2,
  // The printer exists but refuses new jobs.
  kSpoolerErrorNotAcceptingJobs = 3,
  // Any other failure, a call out of order included.
  kSpoolerErrorOther = 4,
  // The call was cut short: its interrupt was raised, or the server made no
  // progress for 30 s. The connection is made again by the next call.
  kSpoolerErrorInterrupted = 5,
  // SpoolerEndDocument only: the release of the job may have reached the
  // spooler but no answer came back (cut short, connection lost), so the job
  // may print. Any other failure of SpoolerEndDocument means it will not.
  kSpoolerErrorOutcomeUnknown = 6
};

struct SpoolerError {
  SpoolerErrorKind_t kind = kSpoolerErrorNone;
  int code = 0;      // the spooler's status code (IPP status for CUPS)
  std::string text;  // the spooler's text for it, one line
};

struct SpoolerPrinter;  // opaque; made by SpoolerOpenPrinter, freed by SpoolerClosePrinter

// Lets another thread end the spooler calls of one user at once. While it is
// raised, the open it was given to and every call on the printer handle that
// open made fail with kSpoolerErrorInterrupted, a call waiting on the server
// included. Serves one printer handle at a time; deleted after that handle
// is closed. Raising is the one call that may come from any thread.
struct SpoolerInterrupt;
TVK_PLATFORM_API SpoolerInterrupt* SpoolerInterruptNew();
TVK_PLATFORM_API void SpoolerInterruptRaise(SpoolerInterrupt* interrupt);
// Lowers it again, so that the handle serves the next job (the call that was
// cut short has failed; its connection is made again by the next call).
// Called by the handle's user between calls, never while one runs.
TVK_PLATFORM_API void SpoolerInterruptClear(SpoolerInterrupt* interrupt);
TVK_PLATFORM_API void SpoolerInterruptDelete(SpoolerInterrupt* interrupt);

// Finds the printer and keeps a connection to the spooler for it. On success
// *printer holds the new handle; on failure it is null and *error tells why.
// `interrupt` (may be null) is the one the handle's calls obey.
TVK_PLATFORM_API bool SpoolerOpenPrinter(const std::string& name, SpoolerAccess_t access,
                                         SpoolerPrinter** printer, SpoolerError* error,
                                         SpoolerInterrupt* interrupt = nullptr);
// Frees the handle in every case; a job still open on it is cancelled. False
// (with *error) when that cancel or the handle itself was bad.
TVK_PLATFORM_API bool SpoolerClosePrinter(SpoolerPrinter* printer, SpoolerError* error);

// Asks the spooler, between jobs, whether the printer of an open handle is
// still there: fails as SpoolerOpenPrinter would now (kSpoolerErrorServerUnreachable
// once the spooler has gone, kSpoolerErrorInvalidPrinterName once the printer
// was deleted, kSpoolerErrorNotAcceptingJobs while it refuses jobs). A
// connection the spooler closed meanwhile is made again once. Costs one
// short request; meant for a periodic check of an idle printer.
TVK_PLATFORM_API bool SpoolerCheckPrinter(SpoolerPrinter* printer, SpoolerError* error);

// One job: StartDocument, StartPage, Write (once or more), EndPage,
// EndDocument. After a failed step the caller still ends what it started
// (EndPage after a started page, EndDocument after a started document); a
// job whose document was not completely delivered is then cancelled rather
// than printed.
//
// The spooler holds the job until EndDocument releases it: up to that point
// the job can be withdrawn (SpoolerAbortDocument, or any failure) and then
// never prints, even when the spooler stops answering half way. A cancel the
// spooler cannot take at once is sent again by the backend, in the
// background, until the spooler answers; the job stays held meanwhile. So is
// the cancel of a job the spooler may have created without answering
// StartDocument. (If the process ends first the job stays held in the queue,
// unprinted.) Only the job the handle created is ever released or
// cancelled, never another that a spooler started afresh gave its number.

// Creates the job, titled `title`, held. *jobId gets the spooler's job number.
TVK_PLATFORM_API bool SpoolerStartDocument(SpoolerPrinter* printer, const std::string& title,
                                           int* jobId, SpoolerError* error);
// Starts sending the job's one document, raw: the bytes reach the printer unchanged.
TVK_PLATFORM_API bool SpoolerStartPage(SpoolerPrinter* printer, SpoolerError* error);
// Sends bytes of the document; *written gets how many the spooler took.
TVK_PLATFORM_API bool SpoolerWrite(SpoolerPrinter* printer, const void* data, size_t length,
                                   size_t* written, SpoolerError* error);
// Ends the document; true when the spooler accepted it whole.
TVK_PLATFORM_API bool SpoolerEndPage(SpoolerPrinter* printer, SpoolerError* error);
// Ends the job: a job whose document was accepted is released to print (to
// the queue's own default hold, when it has one), any other is cancelled.
// True once the spooler has taken the release. False with
// kSpoolerErrorOutcomeUnknown when it may have taken it without answering;
// any other failure leaves the job withdrawn.
TVK_PLATFORM_API bool SpoolerEndDocument(SpoolerPrinter* printer, SpoolerError* error);
// Withdraws the job under way instead of ending it, at any step from
// StartDocument on: a document being sent is cut off and the job is
// cancelled, at once or as soon as the spooler answers again. It never
// prints. True when the job was cancelled or its cancel is pending; the
// handle is ready for the next job either way.
TVK_PLATFORM_API bool SpoolerAbortDocument(SpoolerPrinter* printer, SpoolerError* error);

}  // namespace platform

#endif
