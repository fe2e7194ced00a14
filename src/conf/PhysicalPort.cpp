/*
 * Stores the name common to ports and checks port names by their prefix and number.
 */
#include "TVK/PhysicalPort.h"

#include "toolbox/OS.h"

namespace TVK {

const toolbox::OString PhysicalPort::kTVK_SerialPortPrefix("COM");
const toolbox::OString PhysicalPort::kTVK_ParallelPortPrefix("LPT");

namespace {

// With prefix "COM", "COM3" passes while "COM0" and "COM256" fail the range. The prefix comparison
// must come first, because it ensures that the offset below stays inside the name.
bool ValidNumberedName(const toolbox::OString& name, const toolbox::OString& prefix) {
  if (name.str().compare(0, prefix.getSize(), prefix.str()) != 0) return false;
  int32_t number = toolbox::OS::atoi32(name.c_str() + prefix.getSize());
  return number >= 1 && number <= 255;
}

}  // namespace

PhysicalPort::PhysicalPort(const toolbox::OString& name) : _name(name) {}

PhysicalPort::~PhysicalPort() {}

bool PhysicalPort::ValidSerialPortName(const toolbox::OString& name) {
  return ValidNumberedName(name, kTVK_SerialPortPrefix);
}

bool PhysicalPort::ValidParallelPortName(const toolbox::OString& name) {
  return ValidNumberedName(name, kTVK_ParallelPortPrefix);
}

bool PhysicalPort::ValidSpoolerPortName(const toolbox::OString& name) { return !name.isEmpty(); }

}  // namespace TVK
