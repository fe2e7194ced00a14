#ifndef RIVO_STATICINIT_H
#define RIVO_STATICINIT_H

// One per module, defined before the module's other static objects, like the
// toolkit's StaticInit. The framework keeps no static state that needs
// ordering, so it holds nothing; it marks where such set-up would go.
class RIVO_StaticInit {
 public:
  RIVO_StaticInit() {}
  ~RIVO_StaticInit() {}
};

#endif
