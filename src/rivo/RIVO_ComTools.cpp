/*
 * Keeps an atomic use count; Cleanup retries with the reloaded value, so surplus calls leave it at
 * zero.
 */
#include "rivo/RIVO_ComTools.h"

#include <atomic>

namespace {
std::atomic<int> gUseCount(0);
}

RIVOErr_t RIVO_ComTools::Initialize() {
  ++gUseCount;
  return kRIVO_Ok;
}

void RIVO_ComTools::Cleanup() {
  int current = gUseCount.load();
  while (current > 0 && !gUseCount.compare_exchange_weak(current, current - 1)) {
  }
}

int RIVO_ComTools::UseCount() { return gUseCount.load(); }
