// Peer address text and the workstation's own addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "platform/Network.h"
#include "rivo/RIVO_SockAddr.h"
#include "rivo/RIVO_Tools.h"

namespace {

TEST(SockAddr, DottedTextBothWays) {
  struct Case {
    const char* text;
    bool valid;
    uint32_t address;
  };
  const Case cases[] = {
      {"127.0.0.1", true, 0x7F000001u},   {"0.0.0.0", true, 0u},
      {"255.255.255.255", true, 0xFFFFFFFFu}, {"10.1.2.3", true, 0x0A010203u},
      {"127.0.0.10", true, 0x7F00000Au},  {"256.0.0.1", false, 0},
      {"192.168.100.9", true, 0xC0A86409u},
      {"1.2.3", false, 0},                {"1.2.3.4.5", false, 0},
      {"1..2.3", false, 0},               {"", false, 0},
      {" 1.2.3.4", false, 0},             {"1.2.3.4 ", false, 0},
      {"1.2.3.0004", false, 0},           {"a.b.c.d", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RIVO_SockAddr addr(0x01020304u, 9);
    EXPECT_EQ(addr.set(c.text, 80), c.valid);
    if (c.valid) {
      EXPECT_EQ(addr.getAddress(), c.address);
      EXPECT_EQ(addr.getPort(), 80);
      EXPECT_EQ(addr.getHostAddr(), c.text);
    } else {
      EXPECT_EQ(addr.getAddress(), 0x01020304u) << "a refused text leaves the address as it was";
      EXPECT_EQ(addr.getPort(), 9);
    }
  }
  EXPECT_EQ(RIVO_SockAddr(0xC0A80114u, 5000).toString(), "192.168.1.20:5000");
}

TEST(LocalAddresses, ListsThisMachinesIPv4AddressesOnceEach) {
  std::vector<std::string> addresses = platform::LocalIPv4Addresses();
  ASSERT_FALSE(addresses.empty());
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
  std::set<std::string> unique(addresses.begin(), addresses.end());
  // The set drops duplicates, so equal sizes mean there were none.
  EXPECT_EQ(unique.size(), addresses.size());
  for (const std::string& a : addresses) {
    // Listed addresses must be in the form the parser accepts and getHostAddr gives back.
    RIVO_SockAddr parsed;
    EXPECT_TRUE(parsed.set(a, 0)) << a;
    EXPECT_EQ(parsed.getHostAddr(), a);
  }
  // 127.0.0.10 answers on loopback but is not an interface address.
  EXPECT_EQ(std::find(addresses.begin(), addresses.end(), "127.0.0.10"), addresses.end());
}

TEST(ErrorTexts, EveryCodeHasAText) {
  for (RIVOErr_t code : {kRIVO_Ok, kRIVO_ErrBadFrameHeader, kRIVO_ErrFrameTooLarge, kRIVO_ErrQueueFull,
                         kRIVO_ErrSendTimeout, kRIVO_ErrNotOpen, kRIVO_ErrConnectionDown, kRIVO_Timeout}) {
    // A text containing "unknown" is taken as the sign of a code without its own entry.
    EXPECT_EQ(RIVO_Tools::GetErrStr(code).find("unknown"), std::string::npos) << code;
  }
  // System codes carry the system's text.
  EXPECT_NE(RIVO_Tools::GetErrStr(RIVO_Tools::FromSystemError(98)).find("98"), std::string::npos);
}

}  // namespace
