// Watches the global allocator of the test binary: while armed, a single
// request above the limit is refused (std::bad_alloc, or null for nothrow
// forms) and remembered, so a test can prove that a length read from input
// was checked before anything was allocated for it.
#ifndef TVK_TESTS_FOUNDATION_ALLOCATIONPROBE_H
#define TVK_TESTS_FOUNDATION_ALLOCATIONPROBE_H

#include <cstddef>

namespace tvktest {

class AllocationProbe {
 public:
  explicit AllocationProbe(size_t limit);
  ~AllocationProbe();
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;

  // The largest refused request, 0 when none was refused.
  size_t largestRefused() const;
};

}  // namespace tvktest

#endif
