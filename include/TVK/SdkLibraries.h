// The vendor SDK libraries the drivers load at run time, named once for the
// drivers and for the configuration check, which looks for them where the
// drivers will (platform::SdkFolder with the sub-folder given here).
#ifndef TVK_SDKLIBRARIES_H
#define TVK_SDKLIBRARIES_H

namespace TVK {

// The RFID reader's SDK, in the SDK folder itself.
constexpr const char* kTracientSdkLibrary = "TracientRFID_USB";
constexpr const char* kTracientSdkSubFolder = "";
// The document reader's SDK, in a folder of its own beside the program.
constexpr const char* kAT9000SdkLibrary = "MMMReaderHighLevelAPI";
constexpr const char* kAT9000SdkSubFolder = "V3-3-1";

}  // namespace TVK

#endif
