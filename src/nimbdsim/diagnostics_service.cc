/*
 * Answers a log request by streaming the last lines of one log and, if asked, the lines that
 * follow until the client goes. Logs wraps Stream so that every outcome reaches the call policy's
 * log. Stream applies the configured delay and any injected failure, picks the source, and opens
 * it with a follower that fills an Inbox. The log's thread puts records in and the handler thread
 * takes them out, writing to the client without holding the inbox's lock.
 */
#include "src/nimbdsim/diagnostics_service.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "absl/strings/str_cat.h"
#include "google/protobuf/util/time_util.h"
#include "src/api/limits.h"
#include "src/nimbdsim/caller.h"

namespace nimb::nimbdsim {
namespace {

namespace dv = ::diagnostics::v1alpha1;

// How often a follower checks whether its client has gone.
constexpr auto kFollowPoll = std::chrono::milliseconds(200);
// Lines a slow follower may fall behind before the oldest are dropped.
constexpr size_t kMaxPendingLines = 10000;

// Lines that arrive for a follower, handed from the log's thread to the
// stream's thread.
class Inbox {
 public:
  void Put(const LogRecord& record) {
    {
      std::lock_guard lock(mu_);
      // With 10000 lines waiting, the oldest makes way for the new one, so the queue never exceeds
      // the limit and Put never waits for the client.
      if (records_.size() == kMaxPendingLines) records_.pop_front();
      records_.push_back(record);
    }
    arrived_.notify_one();
  }
  // The lines that arrived, waiting a short while if there are none.
  std::deque<LogRecord> Take() {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and lines that arrived before the wait. After 200 ms
    // without a line the result is empty, which lets the caller check for cancellation.
    arrived_.wait_for(lock, kFollowPoll, [this] { return !records_.empty(); });
    return std::exchange(records_, {});
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<LogRecord> records_;
};

// Returns false once the stream is broken, after which nothing more can be sent.
bool Send(grpc::ServerWriter<dv::LogsResponse>& writer, const LogRecord& record) {
  dv::LogsResponse response;
  *response.mutable_entry()->mutable_timestamp() =
      google::protobuf::util::TimeUtil::NanosecondsToTimestamp(absl::ToUnixNanos(record.time));
  response.mutable_entry()->set_data(record.text);
  return writer.Write(response);
}

grpc::Status ClientGone() { return grpc::Status(grpc::StatusCode::CANCELLED, "client went away"); }

}  // namespace

grpc::Status DiagnosticsServiceImpl::Logs(grpc::ServerContext* context,
                                          const dv::LogsRequest* request,
                                          grpc::ServerWriter<dv::LogsResponse>* writer) {
  grpc::Status status = Stream(*context, *request, *writer);
  env_.policy.LogOutcome("Logs", Caller(*context), status);
  return status;
}

grpc::Status DiagnosticsServiceImpl::Stream(grpc::ServerContext& context,
                                            const dv::LogsRequest& request,
                                            grpc::ServerWriter<dv::LogsResponse>& writer) {
  if (!SleepUnlessCancelled(context, env_.policy.latency())) return ClientGone();
  // Checked after the delay, so an injected failure takes as long as a real answer.
  if (auto failure = env_.policy.InjectedFailure("Logs")) return *failure;

  LogSource* source = nullptr;
  switch (request.source()) {
    case dv::LOG_SOURCE_DMESG:
      source = &env_.kernel_log;
      break;
    case dv::LOG_SOURCE_K3S:
      if (!env_.machine.Config().k3s.enabled) {
        return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "k3s is not enabled");
      }
      source = &env_.k3s_log;
      break;
    case dv::LOG_SOURCE_NIMBD:
      source = &env_.nimbd_log;
      break;
    default:
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          absl::StrCat("unknown log source ", request.source()));
  }

  // Shared with the log, which may still be handing over a line while the
  // subscription ends.
  auto inbox = std::make_shared<Inbox>();
  LogFollower follower;
  // Without follow the follower stays empty and the inbox is never used.
  if (request.follow()) follower = [inbox](const LogRecord& record) { inbox->Put(record); };
  Expected<OpenedLog> opened =
      source->Open(std::min(request.tail_lines(), api::kMaxTailLines), std::move(follower));
  if (!opened) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        absl::StrCat("read log: ", opened.error().message()));
  }
  // The tail goes out before the inbox is first emptied, so older lines precede the followed ones.
  for (const LogRecord& record : opened->tail) {
    if (!Send(writer, record)) return ClientGone();
  }
  if (!request.follow()) return grpc::Status::OK;
  while (!context.IsCancelled()) {
    for (const LogRecord& record : inbox->Take()) {
      if (!Send(writer, record)) return ClientGone();
    }
  }
  // A followed log has no end of its own, so this stream never finishes with OK.
  return ClientGone();
}

}  // namespace nimb::nimbdsim
