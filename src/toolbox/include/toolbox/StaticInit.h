#ifndef TOOLBOX_STATICINIT_H
#define TOOLBOX_STATICINIT_H

#include "toolbox/Export.h"

namespace toolbox {

// One per module, defined before the module's other static objects: the
// toolkit is set up before they are built and released after they are gone.
class TOOLBOX_API StaticInit {
 public:
  StaticInit();
  ~StaticInit();
};

}  // namespace toolbox

#endif
