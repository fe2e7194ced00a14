/*
 * Holds a spooler port's print options, fixed at construction, and logs them on request. The
 * rights arrive as text and are turned into an enum value once, in the constructor, so later code
 * compares values and not strings.
 */
#include "TVK/Log.h"
#include "TVK/PhysicalPort.h"

namespace TVK {

namespace {
const char* YesNo(bool v) { return v ? "Yes" : "No"; }
}  // namespace

const unsigned char SpoolerPort::FORM_FEED_BYTE_VALUE;

SpoolerPort::SpoolerPort(const toolbox::OString& name, bool appendFormFeed, uint32_t numberOfOpenRetries,
                         bool printFromClient, const toolbox::OString& fontName, uint32_t fontSize,
                         bool openForEachPrint, const toolbox::OString& rights)
    : PhysicalPort(name),
      _appendFormFeed(appendFormFeed),
      _numberOfOpenRetries(numberOfOpenRetries),
      _printFromClient(printFromClient),
      _fontName(fontName),
      _fontSize(fontSize),
      _openForEachPrint(openForEachPrint),
      _openRights(StringToRights(rights)) {}

// Text other than these three words gives RIGHTS_NONE without a log line, so a misspelt setting
// shows only in the number that printSettings writes.
SpoolerPort::SpoolerRights_t SpoolerPort::StringToRights(const toolbox::OString& text) {
  if (text == "Use") return RIGHTS_USE;
  if (text == "Admin") return RIGHTS_ADMIN;
  if (text == "All") return RIGHTS_ALL;
  return RIGHTS_NONE;
}

void SpoolerPort::printSettings() const {
  TVK_INFO("Spooler Port " << _name << ":");
  TVK_INFO("\t- Append Form Feed = " << YesNo(_appendFormFeed));
  TVK_INFO("\t- Number of open retries = " << _numberOfOpenRetries);
  TVK_INFO("\t- Print from client = " << YesNo(_printFromClient));
  TVK_INFO("\t- Font name = " << _fontName);
  TVK_INFO("\t- Font size = " << _fontSize);
  TVK_INFO("\t- Open for each print = " << YesNo(_openForEachPrint));
  // The enum is logged as its number; no function here turns it back into text.
  TVK_INFO("\t- Open Rights = " << static_cast<int>(_openRights));
}

}  // namespace TVK
