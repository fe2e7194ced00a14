// Writes the seed corpus of the query decoder's fuzz target: one file per
// valid query, every code and every write layout, plus a few invalid ones.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Queries.h"

using namespace TVK;

namespace {

// fclose comes first in the condition, so the file is closed even after a short write. Its result
// counts too, because buffered bytes may fail only then.
bool WriteFile(const std::string& path, const char* data, size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(data, 1, n, f) == n;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  int n = 0;
  bool ok = true;
  // A failure is remembered in ok but does not stop the run: WriteFile stands before the &&, so
  // later seeds are still attempted.
  auto put = [&](const char* data, size_t len) {
    char name[32];
    std::snprintf(name, sizeof name, "/seed_%03d", n++);
    ok = WriteFile(dir + name, data, len) && ok;
  };
  const int codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 30, 31, 32};
  for (int code : codes) {
    // Write queries are produced for versions 2 to 7, six seeds; every other code gets one, at
    // version 5.
    const int lo = code == kQ_WriteDevice ? 2 : 5;
    const int hi = code == kQ_WriteDevice ? 7 : 5;
    for (int version = lo; version <= hi; ++version) {
      std::unique_ptr<Query> q(Query::Create(code));
      if (auto* d = dynamic_cast<DeviceQuery*>(q.get())) d->setDevice("BTP", 1);
      if (code == kQ_LockDevice) q.reset(new LockDeviceQuery(5000, true));
      if (code == kQ_FlushDevice) q.reset(new FlushDeviceQuery(3));
      if (auto* w = dynamic_cast<WriteDataQuery*>(q.get())) {
        w->setDeliveryTimeout(-3000);
        w->setResponseTimeout(6000);
        // The length of 11 is explicit because the data contains a zero byte. The literal is split
        // after \x02, as the C would otherwise be read as another hex digit.
        w->setData(std::string("\x02" "CP#1#BP\x00\xFF\x03", 11));
        if (version >= 3) w->setJob("J42", "Boarding pass");
        w->setExpectResponse(true);
        w->addProperty("tagID", "E2003412");
        w->addProperty("memoryBank", "3");
      }
      q->setVersion(version);
      SmartBuffer b = q->marshal();
      put(b.getData(), b.getLength());
    }
  }
  // Malformed inputs, written as they are without marshal. The lengths leave out the terminating
  // zero.
  put("\x01", 1);
  put("0x", 2);
  put("\x0A|\x05|", 4);
  if (!ok) {
    std::fprintf(stderr, "cannot write the corpus into %s\n", dir.c_str());
    return 1;
  }
  std::printf("%d seeds written to %s\n", n, dir.c_str());
  return 0;
}
