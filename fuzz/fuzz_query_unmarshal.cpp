// libFuzzer entry over the decoder of client messages: any bytes a client (or,
// for a client, the service) may send. Crashes, leaks and sanitizer reports are
// failures; so is a decoded query that does not survive re-encoding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Events.h"
#include "MessageCodes.h"
#include "NullTraceHandler.h"
#include "Queries.h"
#include "Replies.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tvkfuzz::TraceEverythingToNowhere();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const unsigned length = static_cast<unsigned>(size);

  std::unique_ptr<TVK::Query> q(TVK::Query::unmarshal(bytes, length));
  if (!q) {
    std::string answer = TVK::InvalidQueryAnswer(bytes, size);
    if (answer.compare(0, TVK::InvalidQueryAnswerPrefix().size(), TVK::InvalidQueryAnswerPrefix()) != 0) abort();
  } else {
    const std::string form = q->toString();
    TVK::SmartBuffer again = q->marshal();
    std::unique_ptr<TVK::Query> q2(TVK::Query::unmarshal(again.getData(), static_cast<unsigned>(again.getLength())));
    if (!q2 || q2->toString() != form) {
      fprintf(stderr, "re-encoded query differs: [%s] -> [%s]\n", form.c_str(), q2 ? q2->toString().c_str() : "null");
      abort();
    }
  }

  // The client-side decoders face the same bytes.
  if (TVK::IsEventMessage(bytes, size)) {
    std::unique_ptr<TVK::Event> e = TVK::Event::unmarshal(bytes, length);
    if (e) (void)e->escapedForm();
  } else {
    std::unique_ptr<TVK::Reply> r = TVK::Reply::unmarshal(bytes, length);
    if (r) (void)r->escapedForm();
  }
  return 0;
}
