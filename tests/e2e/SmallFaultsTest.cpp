// Faults found in review, each through the real tarvikd: a device index
// outside 16 bits, and a device without pe-dto/pe-rto.
#include <gtest/gtest.h>

#include <string>

#include "TarvikdTest.h"

using namespace TVK;
using namespace tvke2e;

namespace {

class SmallFaults : public TarvikdTest {
 protected:
  // The query for PRT1 with its index field (32 bits on the wire) replaced.
  static std::string WithIndex(const Query& query, uint32_t index) {
    SmartBuffer encoded = query.marshal();
    std::string bytes(encoded.getData(), encoded.getLength());
    const std::string one("\x00\x00\x00\x01", 4);
    const size_t at = bytes.rfind(one);
    EXPECT_NE(std::string::npos, at) << "no index field in the query";
    if (at == std::string::npos) return bytes;
    const char wide[] = {static_cast<char>(index >> 24), static_cast<char>(index >> 16),
                         static_cast<char>(index >> 8), static_cast<char>(index)};
    return bytes.replace(at, 4, wide, 4);
  }

  ServerMessage askRaw(const std::string& content) {
    std::unique_ptr<Client> c = server.connect();
    ServerMessage m;
    if (!c) return m;
    EXPECT_TRUE(c->sendMessage(content)) << c->lastError();
    EXPECT_EQ(Client::kOk, c->receiveReply(&m, 10000)) << c->lastError();
    return m;
  }
};

}  // namespace

TEST_F(SmallFaults, IndexOutsideSixteenBitsNamesNoDevice) {
  // 65537 and 0x10001 + 2^31 share their low 16 bits with PRT1.
  for (uint32_t index : {65537u, 0x80000001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(index);
    ServerMessage open = askRaw(WithIndex(*QueryBuilder::Open("PRT", 1), index));
    ASSERT_EQ(kR_OpenDevice, open.code()) << open.describe();
    EXPECT_EQ(-2, open.reply->getErrorCode());
    EXPECT_EQ("No such device", open.reply->getErrorText().str());

    ServerMessage info = askRaw(WithIndex(*QueryBuilder::DeviceInfo("PRT", 1), index));
    ASSERT_EQ(kR_GetDeviceInfo, info.code()) << info.describe();
    EXPECT_EQ(-2, info.reply->getErrorCode());
    EXPECT_EQ("No such device", info.reply->getErrorText().str());

    // Details of an unknown device: empty, with error 0.
    ServerMessage details = askRaw(WithIndex(*QueryBuilder::PRTDetails("PRT", 1), index));
    ASSERT_EQ(kR_GetPRTDetails, details.code()) << details.describe();
    EXPECT_EQ(0, details.reply->getErrorCode());
    const auto& d = static_cast<const GetPRTDetailsReply&>(*details.reply);
    EXPECT_EQ("", d.getPrinterName().str());
    EXPECT_EQ("", d.getFontName().str());
  }
  // The real PRT1 still answers.
  ServerMessage details = ask(*QueryBuilder::PRTDetails("PRT", 1));
  EXPECT_EQ("e2e-prt1", static_cast<const GetPRTDetailsReply&>(*details.reply).getPrinterName().str());
}

TEST_F(SmallFaults, AbsentDeliveryAndResponseTimeOutsOverrideNothing) {
  ServerMessage prt = ask(*QueryBuilder::DeviceInfo("PRT", 1));
  ASSERT_EQ(kR_GetDeviceInfo, prt.code()) << prt.describe();
  const DeviceInfo& p = static_cast<const GetDeviceInfoReply&>(*prt.reply).getDeviceInfo();
  EXPECT_FALSE(p.overrideDTO);
  EXPECT_EQ(-1, p.dtoValue);
  EXPECT_FALSE(p.overrideRTO);
  // BGR2 sets both: pe-dto 0 overrides, pe-rto 750 too.
  ServerMessage bgr = ask(*QueryBuilder::DeviceInfo("BGR", 2));
  const DeviceInfo& b = static_cast<const GetDeviceInfoReply&>(*bgr.reply).getDeviceInfo();
  EXPECT_TRUE(b.overrideDTO);
  EXPECT_EQ(0, b.dtoValue);
  EXPECT_TRUE(b.overrideRTO);
}
