/*
 * Collects the device XML for a set of test printers, brings up what plays them, and reads back
 * what they printed. add() comes first for each printer, then prepare(), and only then
 * environment(), printed() and count(), which use the scheduler or simulator that prepare() set
 * up. add() extends _names, _queues and _received together, for serial printers too, so one
 * position means the same printer in all three.
 */
#include "SessionPrinters.h"

#include <algorithm>

#include "SpoolerDeviceTest.h"

namespace tvke2e {

namespace {

// STX/ETX blocks with ACK/NAK, DLE stuffing and an LRC: any bytes pass.
const char kSerialProtocol[] =
    "<protocol max-block-size=\"128\" max-num-retries=\"3\" ack-nak-timeout=\"1000\">"
    "<stx enable=\"true\" value=\"02\"/><etx enable=\"true\" value=\"03\"/>"
    "<ack enable=\"true\" value=\"06\"/><nak enable=\"true\" value=\"15\"/>"
    "<etb enable=\"true\" value=\"17\"/><dle enable=\"true\" value=\"10\" escape-list=\"02,03,10,17\"/>"
    "<checksum enable=\"true\" type=\"LRC\" lrc-skip-stx=\"true\" lrc-skip-dle=\"false\" drc-skip-stx=\"false\" "
    "drc-skip-dle=\"false\" crc16-skip-dle=\"false\"/></protocol>";

}  // namespace

std::string PrinterKindName(const ::testing::TestParamInfo<PrinterKind>& info) {
  return info.param == PrinterKind::kSpooler ? "Spooler" : "Serial";
}

void SessionPrinters::add(unsigned short index, const std::string& queue, const std::string& settings,
                          const std::string& spooler) {
  const std::string name = "PRT" + std::to_string(index);
  if (_kind == PrinterKind::kSpooler) {
    _xml += SpoolerDeviceXml(index, queue, settings, spooler);
  } else {
    _xml += SerialDeviceXml("PRT", index, "COM" + std::to_string(index), settings, kSerialProtocol);
  }
  _names.push_back(name);
  _queues.push_back(queue);
  _received.emplace_back();
}

// A serial set ignores `cups` and hands the simulator all the XML and names at once, so a printer
// added afterwards is unknown to it. For a spooler the pointer is only borrowed: the scheduler
// must outlive the later calls here. The first queue that fails ends the loop, and those added
// before it stay.
bool SessionPrinters::prepare(tvktest::PrivateCups* cups, std::string* error) {
  if (_kind == PrinterKind::kSerial) return _sim.start(_xml, _names, error);
  _cups = cups;
  for (const std::string& q : _queues) {
    if (!cups->addQueue(q)) {
      *error = "queue " + q + ": " + cups->lastOutput();
      return false;
    }
  }
  return true;
}

platform::EnvironmentList SessionPrinters::environment() const {
  if (_kind == PrinterKind::kSerial) return {{"TARVIK_SERIAL_DIR", _sim.serialDir()}};
  return {{"CUPS_SERVER", _cups->server()}};
}

// An unknown index records a test failure and returns an empty name instead of stopping the test.
// If an index was added twice, the first entry wins.
std::string SessionPrinters::queueOf(unsigned short index) const {
  for (size_t i = 0; i < _names.size(); ++i)
    if (_names[i] == "PRT" + std::to_string(index)) return _queues[i];
  ADD_FAILURE() << "no printer PRT" << index;
  return std::string();
}

std::vector<std::string> SessionPrinters::printed(unsigned short index, size_t count) {
  std::vector<std::string> out;
  if (_kind == PrinterKind::kSpooler) {
    std::vector<tvktest::CapturedJob> jobs;
    const std::string queue = queueOf(index);
    EXPECT_TRUE(_cups->waitForJobs(queue, count, &jobs))
        << "queue " << queue << " holds " << jobs.size() << " jobs, expected " << count;
    for (const tvktest::CapturedJob& j : jobs) out.push_back(j.bytes);
    return out;
  }
  // The simulator hands each message out once: what it gave is kept.
  const std::string name = "PRT" + std::to_string(index);
  size_t at = 0;
  while (at < _names.size() && _names[at] != name) ++at;
  if (at == _names.size()) {
    ADD_FAILURE() << "no printer " << name;
    return out;
  }
  std::vector<std::string>& got = _received[at];
  // `count` is a minimum, so documents beyond it are fetched as well. With count 1, two documents
  // already kept and three reported by the simulator, total is max(1, 3) = 3 and the loop waits
  // for one more. The parameter hides the method, hence `this->`.
  const size_t total = std::max(count, this->count(index));
  while (got.size() < total) {
    SimMessage m = _sim.waitMessage(name);
    if (!m.ok) {
      ADD_FAILURE() << name << " printed " << got.size() << " documents, expected " << total << ": " << m.reply;
      break;
    }
    got.push_back(m.data);
  }
  return got;
}

size_t SessionPrinters::count(unsigned short index) {
  if (_kind == PrinterKind::kSpooler) return _cups->jobs(queueOf(index)).size();
  // A missing or empty statistic reads as no documents, since std::stoul would throw on an empty
  // string.
  const std::string n = _sim.stats("PRT" + std::to_string(index))["messages"];
  return n.empty() ? 0 : std::stoul(n);
}

}  // namespace tvke2e
