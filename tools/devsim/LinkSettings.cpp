/*
 * Translates the configuration record of a device into LinkSettings, and works out from such
 * settings which data bytes need escaping and which sequence number comes next. FromConfiguration
 * depends on its order, because later steps move or test what earlier ones stored: the start and
 * end of data displace the block start and end, and the silence timeout depends on the block end
 * that results.
 */
#include "LinkSettings.h"

#include <algorithm>

#include "TVK/Device.h"
#include "TVK/DeviceProtocol.h"
#include "TVK/PhysicalPort.h"

namespace devsim {

bool LinkSettings::mustEscape(uint8_t b) const {
  // Without a DLE there is nothing to escape with, so even an end byte goes out as it is.
  if (!dle.on) return false;
  if (b == dle.value || etb.is(b)) return true;
  if (std::find(escapeList.begin(), escapeList.end(), b) != escapeList.end()) return true;
  // A one-byte block end inside data would end the block early.
  if (hostEnd.size() == 1 && hostEnd[0] == b) return true;
  if (deviceEnd.size() == 1 && deviceEnd[0] == b) return true;
  return false;
}

uint8_t LinkSettings::nextSeq(uint8_t n) const {
  const unsigned count = seqModulo == 0 ? 256u : seqModulo;
  // Working with the distance from seqFirst, cut to 8 bits, lets the range cross 255. With
  // seqFirst 0x30 and modulo 10, 0x39 has offset 9 and is followed by 0x30.
  const unsigned offset = static_cast<uint8_t>(n - seqFirst);
  return static_cast<uint8_t>(seqFirst + (offset + 1) % count);
}

namespace {

typedef TVK::SerialProtocol P;

Bytes ListOf(const P::ControlByteList& list) {
  if (!list.isEnabled()) return Bytes();
  return Bytes(list.getValue().begin(), list.getValue().end());
}

// Start and end of message are single bytes in the configuration.
Bytes FirstOf(const P::ControlByteList& list) {
  if (!list.isEnabled() || list.getValue().empty()) return Bytes();
  return Bytes(1, list.getValue()[0]);
}

OptionalByte ByteOf(const P::ControlByte& b) {
  OptionalByte o;
  o.on = b.isEnabled();
  // The value is copied even when the byte is disabled, so test on or use is() before relying on
  // it.
  o.value = b.getValue();
  return o;
}

}  // namespace

bool FromConfiguration(const TVK::Device& device, LinkSettings* s, std::string* error) {
  const TVK::PhysicalPort* port = device.getPhysicalPort();
  // dynamic_cast gives null for a null protocol as well as for another type. The tests below come
  // before *s is touched, so a failure leaves the caller's settings as they were.
  const P* p = dynamic_cast<const P*>(device.getProtocol());
  if (port == nullptr || port->getType() != TVK::PhysicalPort::SERIAL_PORT || p == nullptr) {
    if (error) *error = "device " + device.getName().str() + " is not on a serial port";
    return false;
  }
  const TVK::SerialPort& serial = static_cast<const TVK::SerialPort&>(*port);
  *s = LinkSettings();

  s->hostStart = ListOf(p->getSTX());
  s->hostEnd = ListOf(p->getETX());
  // An incoming start or end that is not enabled follows the outgoing one.
  s->deviceStart = p->getInSTX().isEnabled() ? ListOf(p->getInSTX()) : s->hostStart;
  s->deviceEnd = p->getInETX().isEnabled() ? ListOf(p->getInETX()) : s->hostEnd;
  s->hostMsgPrefix = FirstOf(p->getSOM());
  s->hostMsgSuffix = FirstOf(p->getEOM());
  s->deviceMsgPrefix = s->hostMsgPrefix;
  s->deviceMsgSuffix = s->hostMsgSuffix;
  // Wedged devices: the start and end of data frame each block, and the
  // block start and end become the message's.
  if (p->getSOD().isEnabled()) {
    // With STX 02 and SOD 78, blocks now start with 78 and 02 becomes the message prefix,
    // replacing one taken from SOM. The old starts must be saved before they are overwritten.
    s->hostMsgPrefix = s->hostStart;
    s->deviceMsgPrefix = s->deviceStart;
    s->hostStart = s->deviceStart = ListOf(p->getSOD());
  }
  if (p->getEOD().isEnabled()) {
    s->hostMsgSuffix = s->hostEnd;
    s->deviceMsgSuffix = s->deviceEnd;
    s->hostEnd = s->deviceEnd = ListOf(p->getEOD());
  }
  s->hostHeader = ListOf(p->getOutgoingBlockHeader());
  s->hostEndTrailer = ListOf(p->getOutgoingEndBlockTrailer());
  s->hostMiddleTrailer = ListOf(p->getOutgoingMiddleBlockTrailer());
  s->deviceHeader = ListOf(p->getIncomingBlockHeader());
  s->deviceTrailer = ListOf(p->getIncomingBlockTrailer());

  s->etb = ByteOf(p->getETB());
  s->dle = ByteOf(p->getDLE());
  s->escapeList.assign(p->getDLE().getEscapeList().begin(), p->getDLE().getEscapeList().end());
  s->middleFlag = ByteOf(p->getMiddleFlag());

  s->seqOn = p->getSeqNumber().isEnabled();
  s->seqFirst = p->getSeqNumber().getValue();
  s->seqModulo = p->getSeqNumber().getModulo();

  if (p->getChecksum().isEnabled()) {
    switch (p->getChecksum().getType()) {
      case P::Checksum::kChecksumLRC: s->lrc = true; break;
      case P::Checksum::kChecksumDRC: s->drc = true; break;
      case P::Checksum::kChecksumCRC16: s->crc16 = true; break;
      case P::Checksum::kChecksumLRC_DRC: s->lrc = s->drc = true; break;
      case P::Checksum::kChecksumLRC_CRC16: s->lrc = s->crc16 = true; break;
      case P::Checksum::kChecksumDRC_CRC16: s->drc = s->crc16 = true; break;
      case P::Checksum::kChecksumXMODEM_CRC16: s->xmodem = true; break;
      // A type not listed leaves all four checks off, so checksumLength() is 0.
      default: break;
    }
    s->lrcSkipStart = p->getChecksum().doesLrcSkipStx();
    s->lrcSkipDle = p->getChecksum().doesLrcSkipDle();
    s->drcSkipStart = p->getChecksum().doesDrcSkipStx();
    s->drcSkipDle = p->getChecksum().doesDrcSkipDle();
    s->crcSkipDle = p->getChecksum().doesCrc16SkipDle();
  }

  s->embh = p->getEMBH().isEnabled();
  s->ack = ByteOf(p->getAckNak().getACK());
  s->nak = ByteOf(p->getAckNak().getNAK());
  s->enq = ByteOf(p->getENQ());
  s->can = ByteOf(p->getCAN());
  if (p->getAckNak().getMaxRetries() != 0) s->maxRetries = p->getAckNak().getMaxRetries();
  if (p->getAckNak().getTimeout() != 0) s->ackTimeoutMs = p->getAckNak().getTimeout();
  // The same condition as in HostBlockReader::endBySilence, which ends blocks only for such
  // settings.
  if (s->hostEnd.empty() && !s->etb.on) s->silenceMs = p->getReceivedTimeout() != 0 ? p->getReceivedTimeout() : 50;

  s->baud = serial.getBaudrate() != 0 ? serial.getBaudrate() : 9600;
  const int data = serial.getDataBits() > 0 ? serial.getDataBits() : 8;
  const int parity = serial.getParity() > 0 ? 1 : 0;
  const int stop = serial.getStopBits() == TVK::SerialPort::STOP_BITS_2 ? 2 : 1;
  // The leading 1 is the start bit: 8 data bits without parity and one stop bit make 10, and so do
  // 7 data bits with parity.
  s->bitsPerChar = static_cast<uint32_t>(1 + data + parity + stop);
  return true;
}

}  // namespace devsim
