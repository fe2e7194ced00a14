// The RFID reader and document reader elements of the configuration file.
#include "ConfigurationParser.h"

namespace TVK {

void ConfigurationParser::parseReaderPort(const toolbox::OString&, const xercesc::Attributes&) {}

}  // namespace TVK
