// The printers of the session and lock tests, of either kind: spooler
// printers on queues of the program's private CUPS scheduler, or serial
// printers that tarvik-devsim plays on pseudo-terminals (the kind the Windows
// build is tested with under Wine, where no spooler backend is built yet).
// Sessions and locks are the core's: the same test bodies run on both.
#ifndef TVK_E2E_SESSIONPRINTERS_H
#define TVK_E2E_SESSIONPRINTERS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DevsimProcess.h"
#include "PrivateCups.h"

namespace tvke2e {

enum class PrinterKind { kSpooler, kSerial };

// "Spooler" or "Serial", for the names of parameterized tests.
std::string PrinterKindName(const ::testing::TestParamInfo<PrinterKind>& info);

class SessionPrinters {
 public:
  explicit SessionPrinters(PrinterKind kind) : _kind(kind) {}

  // A PRT<index> device with these <settings> attributes (and, on a spooler,
  // these <spooler> attributes), on the queue `queue` or on COM<index>.
  void add(unsigned short index, const std::string& queue, const std::string& settings,
           const std::string& spooler = std::string());
  const std::string& devicesXml() const { return _xml; }

  // Before the service starts: adds the queues to `cups`, or starts the
  // simulator on the devices. False, with *error, when that failed.
  bool prepare(tvktest::PrivateCups* cups, std::string* error);
  // What the service needs to find the printers.
  platform::EnvironmentList environment() const;

  // What PRT<index> has printed so far, one document each, once it has
  // printed at least `count` (a failure is recorded otherwise).
  std::vector<std::string> printed(unsigned short index, size_t count);
  // The number of documents PRT<index> has printed so far.
  size_t count(unsigned short index);

 private:
  PrinterKind _kind;
  tvktest::PrivateCups* _cups = nullptr;
  DevsimProcess _sim;
  std::string _xml;
  std::vector<std::string> _queues, _names;
  std::vector<std::vector<std::string>> _received;

  std::string queueOf(unsigned short index) const;
};

}  // namespace tvke2e

#endif
