/*
 * Builds a parallel port from its name alone and logs that it has no settings.
 */
#include "TVK/Log.h"
#include "TVK/PhysicalPort.h"

namespace TVK {

ParallelPort::ParallelPort(const toolbox::OString& name) : PhysicalPort(name) {}

void ParallelPort::printSettings() const {
  TVK_INFO("Parallel Port " << _name << ":");
  TVK_INFO("\t (No settings)");
}

}  // namespace TVK
