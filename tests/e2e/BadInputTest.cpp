// Bytes that are not a valid query, bad framing, and a client that stops in
// the middle of a frame: each costs only its own connection.
#include <gtest/gtest.h>

#include "MessageCodes.h"
#include "TarvikdTest.h"
#include "rivo/RIVO_ERPLv2.h"

using namespace TVK;
using namespace tvke2e;

namespace {

// Fixture for clients that break the protocol. expectServed uses up the connection it is given,
// because an information query ends its session, so a client can be checked this way only once and
// only as its last step.
class BadInput : public TarvikdTest {
 protected:
  // A device list on its own connection still works.
  void expectServed(Client& c) {
    ServerMessage m;
    // A failed ASSERT leaves only this helper, not the calling test, which goes on with its next
    // statement.
    ASSERT_EQ(Client::kOk, c.request(*QueryBuilder::DeviceList(), &m)) << c.lastError();
    ASSERT_EQ(ServerMessage::kReply, m.kind) << m.describe();
    EXPECT_EQ(kR_GetDeviceList, m.code());
  }
};

// Most significant byte first, whatever the host's byte order: 100 becomes 00 00 00 64 in hex.
std::string Int32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

// A header without its content, so that a test can announce a length and then send less, or
// nothing.
std::string Header(uint32_t length) {
  unsigned char h[RIVO_ERPLv2::kHeaderSize];
  RIVO_ERPLv2::EncodeHeader(length, h);
  return std::string(reinterpret_cast<char*>(h), sizeof(h));
}

}  // namespace

// The answer must arrive before the close, so every row needs a connection of its own. The
// bystander stays idle through the loop and is queried last, which shows that its older session
// survived the other disconnects.
TEST_F(BadInput, InvalidMessagesAreAnsweredThenDisconnectedWhileOthersGoOn) {
  // Connected before and served after every bad message.
  std::unique_ptr<Client> bystander = server.connect();
  ASSERT_TRUE(bystander);

  // The length rows announce more than they carry: the device type row claims 100 bytes and
  // supplies the two bytes "AB", and the write row claims 50 and supplies "A|".
  const std::vector<std::pair<const char*, std::string> > rows = {
      {"empty", std::string()},
      {"one byte", std::string("\x00", 1)},
      {"second byte not '|'", std::string("\x00\x00", 2)},
      {"code 10, a reply code", std::string("\x0A|\x0C|")},
      {"code 33, past the table", std::string("!|\x07|")},
      {"code -1", std::string("\xFF|\x07|")},
      {"the version field cut", std::string("\x00|\x07")},
      {"device type longer than the message", std::string("\x01|\x07|") + Int32(100) + "AB"},
      {"device index missing", std::string("\x01|\x07|") + Int32(3) + "PRT"},
      {"lock time-out cut", std::string("\x06|\x07|\x00\x00\x00", 7)},
      {"flush mask without its separator", std::string("\x09|\x07|\x03")},
      {"write buffer longer than the message", std::string("\x08|\x07|") + std::string(8, '\0') + Int32(50) + "A|"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first);
    std::unique_ptr<Client> c = server.connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->sendMessage(row.second)) << c->lastError();
    ServerMessage m;
    ASSERT_EQ(Client::kOk, c->receive(&m, 10000)) << c->lastError();
    ASSERT_EQ(ServerMessage::kInvalidQueryAnswer, m.kind) << m.describe();
    // The expected text is built from the very bytes sent, so an answer to some other message
    // would not match.
    EXPECT_EQ(InvalidQueryAnswer(row.second.data(), row.second.size()), m.text);
    // Exactly the text: no terminating zero.
    EXPECT_EQ(m.text.size(), m.content.size());
    EXPECT_TRUE(c->waitClosed(10000)) << "the connection stays open after an invalid message";
    if (!row.second.empty()) {
      EXPECT_TRUE(server.waitForLog("Ignoring invalid query:" + EscapedForm(row.second.data(), row.second.size())));
    }
  }
  expectServed(*bystander);
}

// Here the stream itself is broken, so only the close is checked, not an answer. The wrong version
// and reserved bytes rows stop after four bytes: the service has to refuse them without waiting
// for a length.
TEST_F(BadInput, BadFramingDropsTheConnectionAtOnce) {
  std::unique_ptr<Client> bystander = server.connect();
  ASSERT_TRUE(bystander);
  const std::vector<std::pair<const char*, std::string> > rows = {
      {"not a frame at all", "GET / HTTP/1.0\r\n\r\n"},
      {"wrong version", std::string("\xEB\x03\x00\x00", 4)},
      {"reserved bytes set", std::string("\xEB\x02\x00\x01", 4)},
      // One byte over the maximum, announced and never sent.
      {"oversize header", Header(RIVO_ERPLv2::kMaxMessageSize + 1)},
      {"4 GiB announced", std::string("\xEB\x02\x00\x00\xFF\xFF\xFF\xFF", 8)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first);
    std::unique_ptr<Client> c = server.connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->sendRawBytes(row.second)) << c->lastError();
    // The client keeps its end open, so the close has to come from the service.
    EXPECT_TRUE(c->waitClosed(10000)) << "the service keeps reading a bad stream";
  }
  EXPECT_TRUE(server.isRunning());
  expectServed(*bystander);
}

TEST_F(BadInput, AMessageOfExactlyTheMaximumIsServed) {
  std::unique_ptr<Client> c = server.connect();
  ASSERT_TRUE(c);
  // The length 4 is given because the leading zero byte would otherwise end the string at once.
  // These bytes are a device list query, and the filler after them must not change the reply.
  std::string content("\x00|\x07|", 4);
  // The largest length still accepted; the oversize row of the framing test announces one byte
  // more.
  content.resize(RIVO_ERPLv2::kMaxMessageSize, 'x');
  ASSERT_TRUE(c->sendMessage(content)) << c->lastError();
  ServerMessage m;
  ASSERT_EQ(Client::kOk, c->receiveReply(&m, 20000)) << c->lastError();
  EXPECT_EQ(kR_GetDeviceList, m.code()) << m.describe();
}

TEST_F(BadInput, AClientStoppedMidFrameHoldsNobodyElse) {
  std::string query("\x00|\x07|", 4);
  query.resize(100, 'x');
  const std::string frame = Header(static_cast<uint32_t>(query.size())) + query;

  // One stops inside the header, one inside the content.
  std::unique_ptr<Client> inHeader = server.connect();
  std::unique_ptr<Client> inContent = server.connect();
  ASSERT_TRUE(inHeader && inContent);
  ASSERT_TRUE(inHeader->sendRawBytes(frame.substr(0, 5)));
  // Thirty bytes cover the header and the start of the 100-byte content, so the service knows the
  // length and waits for the rest.
  ASSERT_TRUE(inContent->sendRawBytes(frame.substr(0, 30)));

  // Others are served meanwhile, one after the other.
  for (int i = 0; i < 3; ++i) {
    // A new client each round, since the device list query ends the session.
    std::unique_ptr<Client> other = server.connect();
    ASSERT_TRUE(other);
    expectServed(*other);
  }
  ServerMessage m;
  // A time-out, not a close: half a frame gets no answer, and its connection stays open.
  EXPECT_EQ(Client::kTimedOut, inContent->receive(&m, 200));

  // The stalled ones are then served too, their partial frames kept.
  ASSERT_TRUE(inContent->sendRawBytes(frame.substr(30)));
  // Only the bytes from offset 30 on were sent now, so this reply needs the earlier part to have
  // been kept. The client stalled in its header is still waiting meanwhile.
  ASSERT_EQ(Client::kOk, inContent->receiveReply(&m, 10000)) << inContent->lastError();
  EXPECT_EQ(kR_GetDeviceList, m.code()) << m.describe();
  ASSERT_TRUE(inHeader->sendRawBytes(frame.substr(5)));
  ASSERT_EQ(Client::kOk, inHeader->receiveReply(&m, 10000)) << inHeader->lastError();
  EXPECT_EQ(kR_GetDeviceList, m.code()) << m.describe();
}

TEST_F(BadInput, AFrameSentByteByByteIsOneMessage) {
  std::unique_ptr<Client> c = server.connect();
  ASSERT_TRUE(c);
  SmartBuffer q = QueryBuilder::WorkstationID()->marshal();
  const std::string frame = RIVO_ERPLv2::EncodeFrame(q.getData(), q.getLength());
  // Neither the header nor the content comes in one piece, so the service must collect both before
  // it reads the query.
  for (char byte : frame) ASSERT_TRUE(c->sendRawBytes(std::string(1, byte)));
  ServerMessage m;
  ASSERT_EQ(Client::kOk, c->receiveReply(&m, 10000)) << c->lastError();
  EXPECT_EQ(kR_GetWorkstationID, m.code()) << m.describe();
}

TEST_F(BadInput, AClientThatLeavesAbruptlyIsCleanedUp) {
  {
    std::unique_ptr<Client> c = server.connect();
    ASSERT_TRUE(c);
    // Six bytes of a header that announces 50 bytes of content. The block then ends and destroys
    // the client, leaving the service with an unfinished frame.
    ASSERT_TRUE(c->sendRawBytes(Header(50).substr(0, 6)));
  }
  // The cleanup runs in the service's own time, so the test waits for its log line before it
  // connects again.
  EXPECT_TRUE(server.waitForLog("Remote client is unreachable (probably crashed): cleaning..."));
  std::unique_ptr<Client> other = server.connect();
  ASSERT_TRUE(other);
  expectServed(*other);
}
