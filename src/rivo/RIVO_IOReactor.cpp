/*
 * Forwards the reactor's calls to one RIVO_ReactorCore made in the constructor, and adds an
 * operation of its own: closing the connections that a given policy does not allow.
 */
#include "rivo/RIVO_IOReactor.h"

#include "RIVO_ReactorCore.h"
#include "rivo/RIVO_AcceptPolicy.h"

const unsigned RIVO_IOReactor::kDefaultThreads;

RIVO_IOReactor::RIVO_IOReactor(unsigned long maxConnections, const toolbox::TimeValue& period,
                               unsigned ownThreads, bool hostLoop)
    : _core(new RIVO_ReactorCore(maxConnections, period, ownThreads, hostLoop)) {}

// The core's close() returns at once when it has run before, so an explicit close() before
// destruction does no harm.
RIVO_IOReactor::~RIVO_IOReactor() { _core->close(); }

RIVOErr_t RIVO_IOReactor::initialize() { return _core->initialize(); }
RIVOErr_t RIVO_IOReactor::handleEvents() { return _core->handleEvents(); }
void RIVO_IOReactor::stop() { _core->stop(); }
bool RIVO_IOReactor::isStopped() const { return _core->isStopped(); }
RIVOErr_t RIVO_IOReactor::wait() { return _core->wait(); }
void RIVO_IOReactor::close() { _core->close(); }
size_t RIVO_IOReactor::closeConnectionsNotAllowed(const RIVO_AcceptPolicy& policy) {
  // These shared pointers keep each member alive through its revoke(), even if it leaves the
  // registry meanwhile.
  std::vector<std::shared_ptr<RIVO_ReactorMember>> doomed = _core->registry()->connectionsNotAllowed(policy);
  for (const auto& member : doomed) member->revoke();
  return doomed.size();
}

unsigned long RIVO_IOReactor::connectionCount() const {
  return static_cast<unsigned long>(_core->registry()->connectionCount());
}
unsigned long RIVO_IOReactor::maxConnections() const { return _core->maxConnections(); }
unsigned RIVO_IOReactor::ownThreads() const { return _core->ownThreads(); }
