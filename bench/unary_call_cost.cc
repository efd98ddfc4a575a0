// The client's CPU per warm call on each of gRPC's three client APIs, to
// choose the one that the fleet engine (client/engine.h) runs on: the
// synchronous API (a thread blocks in each call), the callback API (gRPC's
// threads run a callback per completion) and the completion-queue API
// drained by the calling thread. Each is measured in the patterns of this
// program's fleet work:
//   single  one GetVersion call at a time on one connected channel;
//   burst   one GetVersion call on each of the connected channels at once
//           (the synchronous API with kSyncWorkers threads, as a fan-out);
//   paused  the burst after a pause of one second, as the dashboard polls;
//   stream  one Logs stream of many messages, per message.
// The CPU is the process's (getrusage: user + system, every thread), so the
// daemon must run in another process.
//
// Usage: unary_call_cost CONFIG TARGETS ROUNDS
//   CONFIG   a client configuration file; its current context's credentials
//   TARGETS  the targets, comma-separated, one channel each; the first one's
//            nimbd log must hold at least kStreamMessages lines
//   ROUNDS   how many times each pattern runs; the figure is the median
// Prints one line per API and pattern: "API PATTERN MICROSECONDS".
#include <grpcpp/channel.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/sync_stream.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "bench/bench_factory.h"
#include "src/client/factory.h"
#include "src/client/methods.h"

namespace {

using nimb::Error;
using nimb::Expected;
using nimb::Unexpected;
namespace dv = diagnostics::v1alpha1;
namespace mv = machine::v1alpha1;

constexpr int kSingleCalls = 500;
constexpr int kSyncWorkers = 16;
constexpr uint32_t kStreamMessages = 5000;

using Channels = std::vector<std::shared_ptr<grpc::Channel>>;

double CpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto micros = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

const grpc::internal::RpcMethod& GetVersionMethod() {
  static const grpc::internal::RpcMethod method(nimb::client::methods::kGetVersion.path,
                                                grpc::internal::RpcMethod::NORMAL_RPC);
  return method;
}

const grpc::internal::RpcMethod& LogsMethod() {
  static const grpc::internal::RpcMethod method(nimb::client::methods::kLogs.path,
                                                grpc::internal::RpcMethod::SERVER_STREAMING);
  return method;
}

dv::LogsRequest StreamRequest() {
  dv::LogsRequest request;
  request.set_source(dv::LOG_SOURCE_NIMBD);
  request.set_tail_lines(kStreamMessages);
  return request;
}

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "unary_call_cost: %s failed\n", what);
  std::exit(1);
}

// One API: one GetVersion call, a burst of one per channel, and one Logs
// stream read to its end, returning the messages read.
struct Api {
  const char* name;
  std::function<void(grpc::Channel&)> single;
  std::function<void(const Channels&)> burst;
  std::function<int(grpc::Channel&)> stream;
};

// --- The synchronous API ----------------------------------------------------

void SyncCall(grpc::Channel& channel) {
  grpc::ClientContext context;
  mv::GetVersionResponse response;
  Check(grpc::internal::BlockingUnaryCall(&channel, GetVersionMethod(), &context,
                                          mv::GetVersionRequest(), &response)
            .ok(),
        "a synchronous call");
}

void SyncBurst(const Channels& channels) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  const size_t count = std::min<size_t>(kSyncWorkers, channels.size());
  for (size_t w = 0; w < count; ++w) {
    workers.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < channels.size();) SyncCall(*channels[i]);
    });
  }
  for (std::thread& worker : workers) worker.join();
}

int SyncStream(grpc::Channel& channel) {
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReader<dv::LogsResponse>> reader(
      grpc::internal::ClientReaderFactory<dv::LogsResponse>::Create(&channel, LogsMethod(),
                                                                    &context, StreamRequest()));
  dv::LogsResponse response;
  int messages = 0;
  while (reader->Read(&response)) ++messages;
  Check(reader->Finish().ok(), "a synchronous stream");
  return messages;
}

// --- The callback API -------------------------------------------------------

// Counts calls down and wakes the waiting thread at zero.
class Countdown {
 public:
  explicit Countdown(size_t count) : left_(count) {}
  void Done() {
    std::lock_guard lock(mu_);
    if (--left_ == 0) zero_.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [this] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  size_t left_;
};

void CallbackBurst(const Channels& channels) {
  struct Call {
    grpc::ClientContext context;
    mv::GetVersionRequest request;
    mv::GetVersionResponse response;
  };
  std::vector<Call> calls(channels.size());
  Countdown countdown(channels.size());
  for (size_t i = 0; i < channels.size(); ++i) {
    grpc::internal::CallbackUnaryCall(channels[i].get(), GetVersionMethod(), &calls[i].context,
                                      &calls[i].request, &calls[i].response,
                                      [&countdown](grpc::Status status) {
                                        Check(status.ok(), "a callback call");
                                        countdown.Done();
                                      });
  }
  countdown.Wait();
}

class CallbackReader : public grpc::ClientReadReactor<dv::LogsResponse> {
 public:
  int Read(grpc::Channel& channel) {
    const dv::LogsRequest request = StreamRequest();
    grpc::internal::ClientCallbackReaderFactory<dv::LogsResponse>::Create(
        &channel, LogsMethod(), &context_, &request, this);
    StartRead(&response_);
    StartCall();
    done_.Wait();
    return messages_;
  }
  void OnReadDone(bool ok) override {
    if (!ok) return;
    ++messages_;
    StartRead(&response_);
  }
  void OnDone(const grpc::Status& status) override {
    Check(status.ok(), "a callback stream");
    done_.Done();
  }

 private:
  grpc::ClientContext context_;
  dv::LogsResponse response_;
  int messages_ = 0;
  Countdown done_{1};
};

void CallbackSingle(grpc::Channel& channel) {
  const std::shared_ptr<grpc::Channel> borrowed(&channel, [](grpc::Channel*) {});
  CallbackBurst({borrowed});
}

int CallbackStream(grpc::Channel& channel) { return CallbackReader().Read(channel); }

// --- The completion-queue API, drained by the calling thread ----------------

// One queue for the whole run, as the engine keeps one for its life.
grpc::CompletionQueue& Queue() {
  static auto* queue = new grpc::CompletionQueue;  // never shut down: the process ends first
  return *queue;
}

void QueueBurst(const Channels& channels) {
  struct Call {
    grpc::ClientContext context;
    mv::GetVersionResponse response;
    grpc::Status status;
  };
  grpc::CompletionQueue& queue = Queue();
  std::vector<Call> calls(channels.size());
  for (size_t i = 0; i < channels.size(); ++i) {
    auto* reader = grpc::internal::ClientAsyncResponseReaderHelper::Create<mv::GetVersionResponse>(
        channels[i].get(), &queue, GetVersionMethod(), &calls[i].context, mv::GetVersionRequest());
    reader->StartCall();
    reader->Finish(&calls[i].response, &calls[i].status, &calls[i]);
  }
  void* tag;
  bool ok;
  for (size_t left = calls.size(); left > 0; --left) {
    Check(queue.Next(&tag, &ok) && static_cast<Call*>(tag)->status.ok(), "a queued call");
  }
}

void QueueSingle(grpc::Channel& channel) {
  grpc::ClientContext context;
  mv::GetVersionResponse response;
  grpc::Status status;
  grpc::CompletionQueue& queue = Queue();
  auto* reader = grpc::internal::ClientAsyncResponseReaderHelper::Create<mv::GetVersionResponse>(
      &channel, &queue, GetVersionMethod(), &context, mv::GetVersionRequest());
  reader->StartCall();
  reader->Finish(&response, &status, &status);
  void* tag;
  bool ok;
  Check(queue.Next(&tag, &ok) && status.ok(), "a queued call");
}

int QueueStream(grpc::Channel& channel) {
  grpc::CompletionQueue& queue = Queue();
  grpc::ClientContext context;
  dv::LogsResponse response;
  std::unique_ptr<grpc::ClientAsyncReader<dv::LogsResponse>> reader(
      grpc::internal::ClientAsyncReaderFactory<dv::LogsResponse>::Create(
          &channel, &queue, LogsMethod(), &context, StreamRequest(), /*start=*/true, &queue));
  void* tag;
  bool ok;
  Check(queue.Next(&tag, &ok) && ok, "starting a queued stream");
  int messages = 0;
  for (;;) {
    reader->Read(&response, &response);
    Check(queue.Next(&tag, &ok), "a queued read");
    if (!ok) break;
    ++messages;
  }
  grpc::Status status;
  reader->Finish(&status, &status);
  Check(queue.Next(&tag, &ok) && status.ok(), "a queued stream");
  return messages;
}

// --- Measuring ----------------------------------------------------------------

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The median over `rounds` of the CPU per unit that `run` reports doing.
double PerUnit(int rounds, const std::function<double()>& run) {
  std::vector<double> figures;
  for (int r = 0; r < rounds; ++r) {
    const double before = CpuMicros();
    const double units = run();
    figures.push_back((CpuMicros() - before) / units);
  }
  return Median(figures);
}

void Measure(const Api& api, const Channels& channels, int rounds) {
  api.burst(channels);  // warm: every channel connected, the API's threads up
  std::printf("%s single %.1f\n", api.name, PerUnit(rounds, [&] {
                for (int i = 0; i < kSingleCalls; ++i) api.single(*channels.front());
                return kSingleCalls;
              }));
  std::printf("%s burst %.1f\n", api.name, PerUnit(rounds, [&] {
                api.burst(channels);
                return channels.size();
              }));
  std::printf("%s paused %.1f\n", api.name, PerUnit(rounds, [&] {
                absl::SleepFor(absl::Seconds(1));
                api.burst(channels);
                return channels.size();
              }));
  std::printf("%s stream %.2f\n", api.name,
              PerUnit(rounds, [&] { return api.stream(*channels.front()); }));
  std::fflush(stdout);
}

Expected<Channels> ConnectAll(const std::string& config_path,
                              const std::vector<std::string>& targets,
                              std::unique_ptr<nimb::client::Factory>* factory) {
  Expected<std::unique_ptr<nimb::client::Factory>> made =
      nimb::bench::FactoryFor(config_path, targets);
  if (!made) return Unexpected(made.error());
  *factory = *std::move(made);
  Channels channels;
  for (const std::string& target : targets) {
    Expected<std::shared_ptr<grpc::Channel>> channel = (*factory)->Connection(target);
    if (!channel) return Unexpected(channel.error());
    channels.push_back(*std::move(channel));
  }
  return channels;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: unary_call_cost CONFIG TARGETS ROUNDS\n");
    return 2;
  }
  const std::vector<std::string> targets = absl::StrSplit(argv[2], ',', absl::SkipEmpty());
  const int rounds = std::max(1, std::atoi(argv[3]));
  std::unique_ptr<nimb::client::Factory> factory;
  Expected<Channels> channels = ConnectAll(argv[1], targets, &factory);
  if (!channels || channels->empty()) {
    std::fprintf(stderr, "unary_call_cost: %s\n",
                 channels ? "no targets" : channels.error().message().c_str());
    return 1;
  }
  const Api apis[] = {
      {"sync", SyncCall, SyncBurst, SyncStream},
      {"callback", CallbackSingle, CallbackBurst, CallbackStream},
      {"queue", QueueSingle, QueueBurst, QueueStream},
  };
  for (const Api& api : apis) Measure(api, *channels, rounds);
  channels->clear();
  (void)factory->Close();  // the process ends here
  return 0;
}
