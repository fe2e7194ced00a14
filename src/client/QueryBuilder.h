// Builds each kind of query a client sends, ready for Client::send.
#ifndef TVK_CLIENT_QUERYBUILDER_H
#define TVK_CLIENT_QUERYBUILDER_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MessageCodes.h"
#include "Queries.h"

namespace TVK {

// The fields of one write request. The layout on the wire depends on
// `version`: jobs from 3 (optional there) and 4, response timeout from 4,
// expectResponse from 6, properties from 7.
struct WriteRequest {
  std::string data;
  std::string jobId;
  std::string jobName;
  int64_t deliveryTimeoutMs = 10000;
  int64_t responseTimeoutMs = 10000;
  bool expectResponse = false;
  std::vector<std::pair<std::string, std::string> > properties;
  int version = kLatestQueryVersion;
};

class QueryBuilder {
 public:
  static std::unique_ptr<Query> DeviceList(int version = kLatestQueryVersion);
  static std::unique_ptr<Query> DeviceInfo(const std::string& type, unsigned short index,
                                           int version = kLatestQueryVersion);
  static std::unique_ptr<Query> LogFileData(int version = kLatestQueryVersion);
  static std::unique_ptr<Query> ConfigFileData(int version = kLatestQueryVersion);
  static std::unique_ptr<Query> WorkstationID(int version = kLatestQueryVersion);
  static std::unique_ptr<Query> LogFileLocation(int version = kLatestQueryVersion);
  static std::unique_ptr<Query> PRTDetails(const std::string& type, unsigned short index,
                                           int version = kLatestQueryVersion);
  static std::unique_ptr<Query> Open(const std::string& type, unsigned short index,
                                     int version = kLatestQueryVersion);
  static std::unique_ptr<Query> Close(int version = kLatestQueryVersion);
  static std::unique_ptr<Query> Lock(int64_t timeoutMs, bool preemptive, int version = kLatestQueryVersion);
  static std::unique_ptr<Query> Unlock(int version = kLatestQueryVersion);
  static std::unique_ptr<Query> Write(const WriteRequest& request);
  // 1 pending writes, 2 pending locks, 3 both.
  static std::unique_ptr<Query> Flush(int mask, int version = kLatestQueryVersion);
  // A query of any code without a body (unsupported codes included).
  static std::unique_ptr<Query> Bare(int code, int version = kLatestQueryVersion);
};

}  // namespace TVK

#endif
