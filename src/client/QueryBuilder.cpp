/*
 * Creates query objects on the heap, stamps each with its version and hands it to the caller as
 * owner. The factory methods all pass their new object through Versioned, the one place where the
 * version is set and ownership moves into a unique_ptr. Nothing is encoded or sent here, and no
 * state is kept between calls.
 */
#include "QueryBuilder.h"

namespace TVK {

namespace {

// Takes ownership of q, which must not be null because the version is set through it.
template <typename Q>
std::unique_ptr<Query> Versioned(Q* q, int version) {
  q->setVersion(version);
  return std::unique_ptr<Query>(q);
}

}  // namespace

std::unique_ptr<Query> QueryBuilder::DeviceList(int version) {
  return Versioned(new GetDevicesListQuery(), version);
}

std::unique_ptr<Query> QueryBuilder::DeviceInfo(const std::string& type, unsigned short index, int version) {
  return Versioned(new GetDeviceInfoQuery(type, index), version);
}

std::unique_ptr<Query> QueryBuilder::LogFileData(int version) {
  return Versioned(new GetLogFileDataQuery(), version);
}

std::unique_ptr<Query> QueryBuilder::ConfigFileData(int version) {
  return Versioned(new GetConfigFileDataQuery(), version);
}

std::unique_ptr<Query> QueryBuilder::WorkstationID(int version) {
  return Versioned(new GetWorkstationIDQuery(), version);
}

std::unique_ptr<Query> QueryBuilder::LogFileLocation(int version) {
  return Versioned(new GetLogFileLocationQuery(), version);
}

std::unique_ptr<Query> QueryBuilder::PRTDetails(const std::string& type, unsigned short index, int version) {
  return Versioned(new GetPRTDetailsQuery(type, index), version);
}

std::unique_ptr<Query> QueryBuilder::Open(const std::string& type, unsigned short index, int version) {
  return Versioned(new OpenDeviceQuery(type, index), version);
}

std::unique_ptr<Query> QueryBuilder::Close(int version) { return Versioned(new CloseDeviceQuery(), version); }

std::unique_ptr<Query> QueryBuilder::Lock(int64_t timeoutMs, bool preemptive, int version) {
  return Versioned(new LockDeviceQuery(timeoutMs, preemptive), version);
}

std::unique_ptr<Query> QueryBuilder::Unlock(int version) { return Versioned(new UnlockDeviceQuery(), version); }

std::unique_ptr<Query> QueryBuilder::Write(const WriteRequest& request) {
  WriteDataQuery* q = new WriteDataQuery();
  // Every field is filled in whatever request.version says, even those the header lists as absent
  // from older layouts.
  q->setDeliveryTimeout(request.deliveryTimeoutMs);
  q->setResponseTimeout(request.responseTimeoutMs);
  q->setData(request.data);
  q->setJob(request.jobId, request.jobName);
  q->setExpectResponse(request.expectResponse);
  // Pairs are added in the order of the vector, and a repeated key is handed on each time rather
  // than merged here.
  for (const auto& kv : request.properties) q->addProperty(kv.first, kv.second);
  return Versioned(q, request.version);
}

std::unique_ptr<Query> QueryBuilder::Flush(int mask, int version) {
  return Versioned(new FlushDeviceQuery(mask), version);
}

std::unique_ptr<Query> QueryBuilder::Bare(int code, int version) { return Versioned(Query::Create(code), version); }

}  // namespace TVK
