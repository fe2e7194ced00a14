// Win32 backend of Spooler.h: not built yet (OpenPrinter ... WritePrinter).
// Every open fails, so a spooler device reports its printer as unreachable
// and the other devices are served.
#include "../Spooler.h"

#include <windows.h>

namespace platform {

// Interrupts can be created and deleted, but raising or clearing one has no effect, as no call
// here waits. Whatever would reach a printer fails at once through NotBuilt. No SpoolerPrinter is
// ever allocated, since SpoolerOpenPrinter sets its result to null.
struct SpoolerInterrupt {
  int unused;
};

struct SpoolerPrinter {
  int unused;
};

namespace {

// Returns false so that a caller can fill the error and fail in one statement; a null error is
// accepted.
bool NotBuilt(SpoolerError* error) {
  if (error) {
    error->kind = kSpoolerErrorOther;
    error->code = ERROR_CALL_NOT_IMPLEMENTED;
    error->text = ErrorText(ERROR_CALL_NOT_IMPLEMENTED);
  }
  return false;
}

}  // namespace

SpoolerInterrupt* SpoolerInterruptNew() { return new SpoolerInterrupt(); }
void SpoolerInterruptRaise(SpoolerInterrupt*) {}
void SpoolerInterruptClear(SpoolerInterrupt*) {}
void SpoolerInterruptDelete(SpoolerInterrupt* interrupt) { delete interrupt; }

bool SpoolerOpenPrinter(const std::string&, SpoolerAccess_t, SpoolerPrinter** printer, SpoolerError* error,
                        SpoolerInterrupt*) {
  *printer = nullptr;
  return NotBuilt(error);
}

// Succeeds even for the null that a failed open leaves, since deleting null does nothing; the
// error is not touched.
bool SpoolerClosePrinter(SpoolerPrinter* printer, SpoolerError*) {
  delete printer;
  return true;
}

bool SpoolerCheckPrinter(SpoolerPrinter*, SpoolerError* error) { return NotBuilt(error); }
bool SpoolerStartDocument(SpoolerPrinter*, const std::string&, int*, SpoolerError* error) { return NotBuilt(error); }
bool SpoolerStartPage(SpoolerPrinter*, SpoolerError* error) { return NotBuilt(error); }
bool SpoolerWrite(SpoolerPrinter*, const void*, size_t, size_t* written, SpoolerError* error) {
  // Zeroed so that a caller adding up written bytes does not count a stale value.
  if (written) *written = 0;
  return NotBuilt(error);
}
bool SpoolerEndPage(SpoolerPrinter*, SpoolerError* error) { return NotBuilt(error); }
bool SpoolerEndDocument(SpoolerPrinter*, SpoolerError* error) { return NotBuilt(error); }
bool SpoolerAbortDocument(SpoolerPrinter*, SpoolerError* error) { return NotBuilt(error); }

}  // namespace platform
