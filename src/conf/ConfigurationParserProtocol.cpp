// The serial protocol elements of the configuration file.
#include "ConfigurationParser.h"

namespace TVK {

void ConfigurationParser::parseDeviceProtocol(const toolbox::OString&, const xercesc::Attributes&) {}

}  // namespace TVK
