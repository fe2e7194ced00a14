// The simulated device's side of the link, byte by byte with a made-up
// clock: what it answers, what it delivers, and how it sends its own
// messages and retries them.
#include <gtest/gtest.h>

#include <string>

#include "TestBytes.h"

#include "SimDevice.h"

using namespace devsim;
using devsimtest::B;
using devsimtest::Text;

namespace {

// STX/ETX, LRC, ACK 06, NAK 15, ENQ 05, sequence numbers '0'..'9'.
LinkSettings Printer() {
  LinkSettings s;
  s.hostStart = s.deviceStart = B({0x02});
  s.hostEnd = s.deviceEnd = B({0x03});
  s.etb.on = true;
  s.etb.value = 0x17;
  s.lrc = true;
  s.ack.on = s.nak.on = s.enq.on = true;
  s.ack.value = 0x06;
  s.nak.value = 0x15;
  s.enq.value = 0x05;
  s.seqOn = true;
  s.seqFirst = '0';
  s.seqModulo = 10;
  s.maxRetries = 3;
  s.ackTimeoutMs = 1000;
  return s;
}

Bytes Framed(uint8_t seq, const std::string& data, uint8_t end = 0x03) {
  Bytes b = {0x02, seq};
  b.insert(b.end(), data.begin(), data.end());
  b.push_back(end);
  uint8_t lrc = 0;
  for (uint8_t x : b) lrc ^= x;
  b.push_back(lrc);
  return b;
}

class Fixture {
 public:
  explicit Fixture(const LinkSettings& s) {
    SimDevice::Hooks h;
    h.send = [this](const Bytes& b, SimDevice::SendKind_t) { sent.insert(sent.end(), b.begin(), b.end()); };
    h.say = [this](const std::string& line) { said += line + "\n"; };
    device.reset(new SimDevice("BTP1", s, h));
  }
  // The host's bytes, one at a time, as the port hands them over.
  void host(const Bytes& bytes) {
    for (uint8_t b : bytes) {
      switch (device->parse(b, now)) {
        case HostBlockReader::kBlock: device->handleBlock(device->block(), now); break;
        case HostBlockReader::kControl: device->handleControl(b, now); break;
        case HostBlockReader::kStray: device->handleStray(b); break;
        default: break;
      }
    }
  }
  Bytes take() {
    Bytes out;
    out.swap(sent);
    return out;
  }
  void advanceMs(uint64_t ms) {
    now += ms * 1000;
    device->tick(now);
  }
  std::unique_ptr<SimDevice> device;
  Bytes sent;
  std::string said;
  uint64_t now = 1000000;
};

}  // namespace

TEST(DevsimDevice, InboundBlocks) {
  struct Case {
    const char* what;
    std::vector<Bytes> blocks;
    std::string answers;     // one letter per answer byte: A(CK) N(AK)
    std::vector<std::string> messages;
  };
  Bytes badLrc = Framed('0', "12");
  badLrc.back() ^= 0xFF;
  const Case cases[] = {
      {"good block", {Framed('0', "12")}, "A", {"12"}},
      {"bad LRC", {badLrc}, "N", {}},
      {"ETB then ETX: one message", {Framed('0', "AB", 0x17), Framed('1', "CD")}, "AA", {"ABCD"}},
      {"a repeated block is acknowledged, not delivered twice", {Framed('0', "12"), Framed('0', "12")}, "AA", {"12"}},
      {"wrong sequence number", {Framed('0', "12"), Framed('5', "34")}, "AN", {"12"}},
      {"numbering runs '0'..'9' and wraps",
       {Framed('0', "a"), Framed('1', "b"), Framed('2', "c"), Framed('3', "d"), Framed('4', "e"),
        Framed('5', "f"), Framed('6', "g"), Framed('7', "h"), Framed('8', "i"), Framed('9', "j"),
        Framed('0', "k")},
       "AAAAAAAAAAA",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f(Printer());
    std::string answers;
    for (const Bytes& b : c.blocks) f.host(b);
    for (uint8_t b : f.take()) answers += b == 0x06 ? 'A' : b == 0x15 ? 'N' : '?';
    EXPECT_EQ(c.answers, answers) << f.said;
    ASSERT_EQ(c.messages.size(), f.device->messages().size()) << f.said;
    for (size_t i = 0; i < c.messages.size(); ++i) EXPECT_EQ(Text(c.messages[i]), f.device->messages()[i].data);
  }
}

TEST(DevsimDevice, MisbehaviourOnCommand) {
  Fixture f(Printer());
  // NAK twice: the host's retransmissions of the same block then go through once.
  f.device->nakNextBlocks(2);
  f.host(Framed('0', "P"));
  f.host(Framed('0', "P"));
  f.host(Framed('0', "P"));
  EXPECT_EQ(B({0x15, 0x15, 0x06}), f.take());
  EXPECT_EQ(1u, f.device->messages().size());

  // A withheld ACK: the host sends the block again, it is acknowledged as a
  // repeat and not delivered twice.
  f.device->withholdNextAcks(1);
  f.host(Framed('1', "Q"));
  EXPECT_TRUE(f.take().empty());
  f.host(Framed('1', "Q"));
  EXPECT_EQ(B({0x06}), f.take());
  EXPECT_EQ(2u, f.device->messages().size());
  EXPECT_EQ(1u, f.device->counters().repeats);

  // ENQ: the last answer again.
  f.host(B({0x05}));
  EXPECT_EQ(B({0x06}), f.take());

  // Silent: nothing is answered or recorded.
  f.device->setSilent(true);
  f.host(Framed('2', "R"));
  EXPECT_TRUE(f.take().empty());
  EXPECT_EQ(2u, f.device->messages().size());
}

TEST(DevsimDevice, OwnMessagesWaitForTheHostsAcknowledgement) {
  Fixture f(Printer());
  f.device->sendMessage(Text("ST;OK"), f.now);
  const Bytes first = f.take();
  EXPECT_EQ(Framed('0', "ST;OK"), first);
  EXPECT_FALSE(f.device->idle());

  // A second message waits behind the first.
  f.device->sendMessage(Text("2"), f.now);
  EXPECT_TRUE(f.take().empty());

  // NAK: the identical block again; no answer within the time-out: again.
  f.host(B({0x15}));
  EXPECT_EQ(first, f.take());
  f.advanceMs(999);
  EXPECT_TRUE(f.take().empty());
  f.advanceMs(2);
  EXPECT_EQ(first, f.take());
  // ACK: the next message, with the next number.
  f.host(B({0x06}));
  EXPECT_EQ(Framed('1', "2"), f.take());
  f.host(B({0x06}));
  EXPECT_TRUE(f.device->idle());
  EXPECT_EQ(2u, f.device->counters().messagesSent);

  // A corrupted checksum, on command, for one block only.
  f.device->corruptNextChecksums(1);
  f.device->sendMessage(Text("X"), f.now);
  Bytes corrupted = Framed('2', "X");
  corrupted.back() ^= 0xFF;
  EXPECT_EQ(corrupted, f.take());
  f.host(B({0x15}));
  EXPECT_EQ(Framed('2', "X"), f.take());
}

TEST(DevsimDevice, AnIncompleteHostBlockIsDroppedAfterSilence) {
  Fixture f(Printer());
  f.host(B({0x02, '0', 'A'}));
  f.advanceMs(2500);
  EXPECT_EQ(1u, f.device->counters().partialBlocks);
  // The next block is read from its own start.
  f.host(Framed('0', "B"));
  EXPECT_EQ(B({0x06}), f.take());
  ASSERT_EQ(1u, f.device->messages().size());
  EXPECT_EQ(Text("B"), f.device->messages()[0].data);
}

TEST(DevsimDevice, EmbhMultiBlockMessageFromTheHost) {
  LinkSettings s = Printer();
  s.seqOn = false;
  s.etb.on = false;
  s.embh = true;
  Fixture f(s);
  auto block = [](const std::string& data, char bid, char mid) {
    Bytes b = {0x02};
    b.insert(b.end(), data.begin(), data.end());
    b.push_back(static_cast<uint8_t>(bid));
    b.push_back(static_cast<uint8_t>(mid));
    b.push_back(0x03);
    uint8_t lrc = 0;
    for (uint8_t x : b) lrc ^= x;
    b.push_back(lrc);
    return b;
  };
  // First block: ACK, then "PMOK" 'z''z' (which the host acknowledges).
  f.host(block("one", 'z', 'z'));
  Bytes out = f.take();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(0x06, out[0]);
  EXPECT_EQ(block("PMOK", 'z', 'z'), Bytes(out.begin() + 1, out.end()));
  f.host(B({0x06}));
  f.host(block("two", 'a', 'z'));
  out = f.take();
  EXPECT_EQ(0x06, out.at(0));
  EXPECT_EQ(block("PMOK", 'z', 'a'), Bytes(out.begin() + 1, out.end()));
  f.host(B({0x06}));
  // The same middle block once more: acknowledged and dropped.
  f.host(block("two", 'a', 'z'));
  EXPECT_EQ(B({0x06}), f.take());
  f.host(block("three", 'b', 'a'));
  out = f.take();
  EXPECT_EQ(0x06, out.at(0));
  ASSERT_EQ(1u, f.device->messages().size()) << f.said;
  EXPECT_EQ(Text("onetwothree"), f.device->messages()[0].data);
  EXPECT_EQ(3u, f.device->messages()[0].blocks);
  EXPECT_EQ(1u, f.device->counters().embhErrors);
}
