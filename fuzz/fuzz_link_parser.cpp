// libFuzzer entry over the serial link driver's reception: any bytes a device
// may send, under many protocol settings, with the driver's own answers and
// the core's fetches in between. Crashes, leaks and sanitizer reports are
// failures; so is a message longer than the largest one the client protocol
// carries, or a control queue that grows without bound.
//
// Input: bytes 0 to 2 pick the protocol settings, the rest is the line. A
// byte 0xFF followed by another byte is an event instead of a received byte
// when that byte is below 4: a silence time-out, a send opportunity, the
// core's fetch, a write.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "DeviceDriver.h"
#include "SerialLinkPort.h"
#include "TVK/Device.h"
#include "TVK/DeviceProtocol.h"
#include "TVK/PhysicalPort.h"

namespace {

class FuzzPort : public TVK::SerialLinkPort {
 public:
  std::string getName() const override { return "COM1"; }
  void setConfig(const char*) override {}
  bool open() override { return true; }
  void resetOwner(TVK::DeviceDriver*) override {}
  void detach(TVK::DeviceDriver*) override {}
  TVK::SmartTimestamp RcvedAt() const override { return TVK::SmartTimestamp::Now(); }
  bool isCheckCurrentBlockTimeOut() const override { return true; }
  bool isShared() const override { return shared; }
  bool isOnGoingWrite() const override { return false; }
  void setIsOnGoingWrite(bool) override {}
  bool isWaitingForReply() const override { return false; }
  void setDataRetrieveByCoreLayer(bool) override {}
  void notifyReadFromCoreLayer() override {}
  bool isPendingData() const override { return false; }
  void flushSerialSystemBuffer() override {}
  bool shared = false;
};

class FuzzEnvironment : public TVK::SerialLinkEnvironment {
 public:
  bool shared = false;
  TVK::SerialLinkPort* attach(TVK::DeviceDriver*, const char*) override {
    FuzzPort* p = new FuzzPort;
    p->shared = shared;
    return p;
  }
  bool signalPoller(std::string*) override { return true; }
};

class NullListener : public TVK::DeviceListenerInterface {
 public:
  void onStatusChange() override {}
  void onWriteComplete() override {}
  void onInputData() override { ++inputs; }
  int inputs = 0;
};

typedef TVK::SerialProtocol::ByteList Bytes;

void Configure(TVK::SerialProtocol& p, uint8_t a, uint8_t b, uint8_t c) {
  if (a & 0x01) p.getSTX().setValue(a & 0x02 ? Bytes{0x02, 0x1B} : Bytes{0x02});
  if (a & 0x04) p.getETX().setValue(a & 0x08 ? Bytes{0x03, 0x0D} : Bytes{0x03});
  if (a & 0x10) p.getETB().setValue(0x17);
  if (a & 0x20) {
    p.getDLE().setValue(0x10);
    p.getDLE().setEscapeList(Bytes{0x02, 0x03, 0x10});
  }
  if (a & 0x40) {
    p.getSeqNumber().setValue('0');
    p.getSeqNumber().setModulo(b & 0x80 ? 1 : 10);
    p.getSeqNumber().setSynchReceive((a & 0x80) != 0);
  }
  const int type = (b & 0x07) == 7 ? -1 : (b & 0x07);
  if (type >= 0) {
    p.getChecksum().init(static_cast<TVK::SerialProtocol::ChecksumType_t>(type), b & 0x08, b & 0x10, b & 0x08,
                         b & 0x10, b & 0x10);
  }
  p.getEMBH().setEnabled((b & 0x20) != 0);
  p.getEMBH().setSynchMode((b & 0x40) != 0);
  if (c & 0x01) p.getMiddleFlag().setValue('M');
  if (c & 0x02) p.getIncomingBlockHeader().setValue(Bytes{0x1B, 'b'});
  if (c & 0x04) p.getIncomingBlockTrailer().setValue(Bytes{0x1B, 'e'});
  if (c & 0x08) p.getSOM().setValue(Bytes{0x01});
  if (c & 0x10) p.getEOM().setValue(Bytes{0x04});
  if (c & 0x20) p.setReceivedTimeout(10);
  if (c & 0x40) {
    p.getDigitalFilter().setActivation(true);
    p.getDigitalFilter().setStability(c & 0x80 ? 3 : 1);
    p.getDigitalFilter().setDetectChange((c & 0x80) == 0);
  }
  if ((c & 0x80) && (a & 0x01)) p.getSOD().setValue(Bytes{0x1C});
  p.getAckNak().getACK().setValue(0x06);
  p.getAckNak().getNAK().setValue(0x15);
  p.getAckNak().setMaxRetries(3);
  p.getENQ().setValue(0x05);
  p.getCAN().setValue(0x18);
  p.setMaxBlockSize(b & 0x80 ? 16 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  TVK::Device device("BTP", 1);
  device.setPhysicalPort(new TVK::SerialPort("COM1", 9600, TVK::SerialPort::DATA_BITS_8, TVK::SerialPort::PARITY_N,
                                             TVK::SerialPort::STOP_BITS_1, TVK::SerialPort::Win32FlowControl(), true,
                                             false, false, false, false, false));
  TVK::SerialProtocol* protocol = dynamic_cast<TVK::SerialProtocol*>(device.getProtocol());
  Configure(*protocol, data[0], data[1], data[2]);
  FuzzEnvironment environment;
  environment.shared = (data[2] & 0x04) != 0 && (data[0] & 0x80) != 0;
  NullListener listener;
  TVK::DeviceDriver* driver = new TVK::DeviceDriver(&device, &listener, &environment);
  driver->open();
  driver->statusUpdate(true, true);
  driver->scheduledWork();

  for (size_t i = 3; i < size; ++i) {
    if (data[i] == 0xFF && i + 1 < size && data[i + 1] < 4) {
      unsigned char* bytes = nullptr;
      switch (data[++i]) {
        case 0:
          driver->handleCompleteBlock();
          break;
        case 1:
          if (driver->ctrlToSend(&bytes) != 0 || driver->dataToSend(&bytes) != 0) driver->writeComplete();
          break;
        case 2: {
          TVK::SmartBuffer got = driver->read();
          if (got.getLength() > TVK::DeviceDriver::kMaxMessageBytes + 64) abort();
          break;
        }
        default: {
          TVK::SmartBuffer out("0123456789abcdefghijklmnopqrstuvwxyz");
          TVK::Properties props;
          driver->write(out, 1000, "", "", props);
          break;
        }
      }
      continue;
    }
    driver->parseReceived(static_cast<char>(data[i]), environment.shared);
  }
  // Whatever is left to send stays bounded.
  unsigned char* bytes = nullptr;
  if (driver->ctrlToSend(&bytes) > 4096) abort();
  driver->deregister();
  TVK::DeviceDriverInterface::DeleteInstance(driver);
  return 0;
}
