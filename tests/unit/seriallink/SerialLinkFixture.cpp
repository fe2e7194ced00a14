/*
 * Turns a driver's pull-style interface into plain calls that take and return byte vectors. A test
 * adjusts the protocol, calls make(), and then alternates between sending, receiving and moving
 * the clock. Each step runs on the calling thread, so a result is there when the call returns. The
 * scripted port passes from the environment to the driver on attach, and a further open needs a
 * new one.
 */
#include "SerialLinkFixture.h"

#include <cstdio>

namespace tvktest {

std::string HexOf(const Bytes& b) {
  std::string out;
  char t[4];
  for (size_t i = 0; i < b.size(); ++i) {
    // Two digits and the terminator fit the buffer. Bytes 02 and 41 give "02 41".
    std::snprintf(t, sizeof t, "%02X", b[i]);
    if (i) out += ' ';
    out += t;
  }
  return out;
}

SerialLink::SerialLink(const char* type, const std::vector<int>& logLevels)
    : log(logLevels), _device(new TVK::Device(type, 1)) {
  _device->setPhysicalPort(new TVK::SerialPort("COM1", 9600, TVK::SerialPort::DATA_BITS_8,
                                               TVK::SerialPort::PARITY_N, TVK::SerialPort::STOP_BITS_1,
                                               TVK::SerialPort::Win32FlowControl(), true, false, false, false,
                                               false, false));
  // Points into the device, which owns it, so it is not deleted separately.
  _protocol = dynamic_cast<TVK::SerialProtocol*>(_device->getProtocol());
}

SerialLink::~SerialLink() {
  if (_driver != nullptr) {
    // A driver in any other state is deleted without being deregistered first.
    if (_driver->getState() == TVK::DeviceDriver::kOpen || _driver->getState() == TVK::DeviceDriver::kClosing) {
      _driver->deregister();
    }
    TVK::DeviceDriverInterface::DeleteInstance(_driver);
  }
}

void SerialLink::make(bool open) {
  _driver = new TVK::DeviceDriver(_device.get(), &listener, &_environment);
  if (open) {
    EXPECT_TRUE(_driver->open());
    sendControl();
  }
}

bool SerialLink::reopen() {
  // The earlier attach released the previous port and left `next` empty, so it must be refilled
  // before open().
  _environment.next.reset(new ScriptedPort);
  return _driver->open();
}

void SerialLink::setLines(bool power, bool online) {
  _driver->statusUpdate(power, online);
  // One millisecond past the threshold: with a threshold of 2 the clock moves by 3.
  runTimersAfter(_protocol->getStatusChangeThreshold() + 1);
}

bool SerialLink::runTimersAfter(uint32_t ms) {
  AdvanceClock(ms);
  return _driver->scheduledWork();
}

Bytes SerialLink::sendControl() {
  unsigned char* p = nullptr;
  uint32_t n = _driver->ctrlToSend(&p);
  if (n == 0) return Bytes();
  // The bytes are copied before writeComplete() lets the driver move on.
  Bytes out(p, p + n);
  _driver->writeComplete();
  return out;
}

Bytes SerialLink::sendData() {
  unsigned char* p = nullptr;
  uint32_t n = _driver->dataToSend(&p);
  if (n == 0) return Bytes();
  Bytes out(p, p + n);
  _driver->writeComplete();
  return out;
}

Bytes SerialLink::send() {
  Bytes c = sendControl();
  // Waiting data is left for the next call when control bytes were returned.
  return c.empty() ? sendData() : c;
}

size_t SerialLink::receive(const Bytes& bytes) {
  size_t accepted = 0;
  for (uint8_t b : bytes) {
    port().receivedAt = TVK::SmartTimestamp::Now();
    port().checkBlockTimeOut = true;
    if (_driver->parseReceived(static_cast<char>(b), port().shared)) ++accepted;
  }
  return accepted;
}

Bytes SerialLink::read() {
  TVK::SmartBuffer b = _driver->read();
  return Bytes(b.getData(), b.getData() + b.getLength());
}

bool SerialLink::write(const Bytes& data, uint32_t timeout) {
  TVK::SmartBuffer b;
  b.copy(reinterpret_cast<const char*>(data.data()), data.size());
  TVK::Properties props;
  return _driver->write(b, timeout, "", "", props);
}

}  // namespace tvktest
