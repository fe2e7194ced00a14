// libFuzzer entry over the configuration loader: any bytes as the
// configuration file, with the service's grammar beside it as an installed
// tree has it, through Configuration::load as the service and --check-config
// call it. Crashes, leaks, hangs and sanitizer reports are failures; so is a
// device the loader accepted that cannot be found again or described to a
// client.
//
// The grammar is the file named by TVK_FUZZ_GRAMMAR, else the source tree's.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <xercesc/util/PlatformUtils.hpp>

#include "TVK/Configuration.h"
#include "TVK/Device.h"
#include "toolbox/Marshaller.h"
#include "NullTraceHandler.h"

namespace {

std::filesystem::path gDir;
std::string gFile;

void RemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(gDir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tvkfuzz::TraceEverythingToNowhere();

  const char* grammar = std::getenv("TVK_FUZZ_GRAMMAR");
  const std::filesystem::path source = grammar != nullptr && *grammar ? grammar : TVK_SCHEMA_PATH;
  char pattern[] = "/tmp/tvk-fuzz-conf-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  gDir = pattern;
  std::atexit(RemoveDir);
  std::error_code ec;
  std::filesystem::copy_file(source, gDir / "tarvik_conf.xsd", ec);
  if (ec) {
    std::fprintf(stderr, "cannot copy the grammar %s: %s\n", source.c_str(), ec.message().c_str());
    std::exit(1);
  }
  gFile = (gDir / "tarvik_conf.xml").string();
  // The loader initialises and terminates the XML library on every load; one
  // reference held here keeps it from being set up again for each input.
  xercesc::XMLPlatformUtils::Initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(gFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) abort();
  }
  TVK::Configuration* configuration = TVK::Configuration::GetSingleton();
  if (configuration->load(gFile.c_str())) {
    for (TVK::Device* device : configuration->getDeviceList()) {
      if (configuration->lookupDevice(device->getType(), device->getIndex()) == nullptr) {
        std::fprintf(stderr, "device %s accepted but not found again\n", device->getName().c_str());
        abort();
      }
      // What a device information reply carries, and the text of the log.
      toolbox::Marshaller m(2048, 2048);
      m << *device;
      std::ostringstream text;
      text << *device;
    }
  }
  TVK::Configuration::DeleteSingleton();
  return 0;
}
