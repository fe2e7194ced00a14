#include "TVK/Properties.h"

namespace TVK {

Properties::~Properties() {}

}  // namespace TVK
