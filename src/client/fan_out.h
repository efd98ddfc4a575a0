// FanOut makes one call on every target of a factory, or of every context
// of a fleet, with a bounded number of calls in flight, and returns one
// TargetResult per target in sorted target order (for a fleet: by context,
// then target). Per-target failures are data in the results; FanOut itself
// never fails and never retries. Connections are set up ahead of the calls
// and closed after them (see ChannelSchedule), so the open connections stay
// bounded by the limit, not by the fleet.
//
// The call is any callable
//   (const Context& request_context, const std::string& target,
//    const std::shared_ptr<grpc::Channel>& channel) -> Expected<T>
// and T, the value type of the results, is taken from its return type. A
// call that needs to know the target's context too takes a ContextTarget
// in place of the target string. It
// runs under a request context whose deadline is the factory's request
// timeout from the call's start, and may run on several threads at once:
//   auto results = client::FanOut(ctx, factory, 4,
//       [](const Context& request, const std::string&,
//          const std::shared_ptr<grpc::Channel>& channel) {
//         auto stub = machine::v1alpha1::MachineService::NewStub(channel);
//         return client::UnaryCall(request, *stub, &MachineService::Stub::GetStatus,
//                                  machine::v1alpha1::GetStatusRequest());
//       });
//
// Thread-safety: FanOut blocks its caller until all workers have finished.
// Each worker writes only the result entries of the indices it took.
#ifndef NIMB_CLIENT_FAN_OUT_H_
#define NIMB_CLIENT_FAN_OUT_H_

#include <grpcpp/channel.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/client/factory.h"
#include "src/client/fleet.h"

namespace nimb::client {

// One target's outcome: `value` is T's empty value when `err` is set.
template <class T>
struct TargetResult {
  std::string target;  // as Factory::Targets gives it
  T value{};
  Error err;
  std::string context = {};  // the name of the target's context
};

namespace internal {

// Where one target's call goes: the factory of its context, or the error
// that stands for every call of a context without one.
struct Route {
  std::string context;
  std::string target;
  Factory* factory;
  Error unusable;
};

std::vector<Route> Routes(Factory& factory);
std::vector<Route> Routes(Fleet& fleet);

// How many workers serve `count` targets: `limit` when it is positive and
// not larger than `count`, else `count`.
size_t WorkerCount(size_t count, int limit);

// Runs `serve` once for each index in [0, count) on `workers` threads. The
// indices are handed out in ascending order from a queue filled before the
// first thread starts.
void ForEachIndexConcurrently(size_t count, size_t workers,
                              const std::function<void(size_t)>& serve);

// The life of the channels of one fan-out. While calls are in flight, the
// channels of the next targets in the queue start connecting (a window as
// large as the number of workers), so that a call normally finds its
// connection ready; and each channel is released as soon as the last
// target that uses it is done, so that at most twice as many connections
// as workers are open at once, however large the fleet.
//
// Connecting ahead runs on a thread of its own: gRPC builds a channel's
// transport security (a TLS context from the PEM credentials) when the
// channel first connects, about a millisecond of CPU, and done by the
// workers it delayed the start of every call by that much for each channel
// built before it.
//
// Thread-safety: Starting and Finished may be called from every worker.
class ChannelSchedule {
 public:
  ChannelSchedule(const Context& parent, const std::vector<Route>& routes, size_t workers);
  // Waits for a connection under way to be started.
  ~ChannelSchedule();
  ChannelSchedule(const ChannelSchedule&) = delete;
  ChannelSchedule& operator=(const ChannelSchedule&) = delete;

  // The worker took `index` and is about to ask for its channel.
  void Starting(size_t index);
  // The work on `index` is over, with or without a call.
  void Finished(size_t index);

 private:
  // A channel of one factory: the factory and its gRPC target.
  using Key = std::pair<const Factory*, std::string>;

  // The connecting thread: starts the connection of each index of the
  // window that no worker has taken yet.
  void ConnectAhead();
  void Connect(size_t index);

  const Context& parent_;
  const std::vector<Route>& routes_;
  const size_t workers_;
  std::vector<Key> keys_;  // per index; no factory when there is no channel to make
  std::mutex mu_;
  std::condition_variable wanted_;
  std::map<Key, size_t> users_left_;  // guarded by mu_
  size_t connect_next_;               // guarded by mu_; first index not yet started
  size_t window_end_;                 // guarded by mu_; first index beyond the window
  bool stopping_ = false;             // guarded by mu_
  std::thread connector_;
};

// Whether `Call` takes the target as a ContextTarget rather than a string.
template <class Call>
inline constexpr bool kTakesContextTarget =
    std::is_invocable_v<Call&, const Context&, const ContextTarget&,
                        const std::shared_ptr<grpc::Channel>&> &&
    !std::is_invocable_v<Call&, const Context&, const std::string&,
                         const std::shared_ptr<grpc::Channel>&>;

template <class Call>
auto InvokeCall(Call& call, const Context& request, const Route& route,
                const std::shared_ptr<grpc::Channel>& channel) {
  if constexpr (kTakesContextTarget<Call>) {
    return call(request, ContextTarget{route.context, route.target}, channel);
  } else {
    return call(request, route.target, channel);
  }
}

template <class Call>
auto FanOutRoutes(const Context& parent, const std::vector<Route>& routes, int limit, Call&& call,
                  const std::function<void()>& target_done) {
  using Result = decltype(InvokeCall(call, std::declval<const Context&>(), routes.front(),
                                     std::declval<const std::shared_ptr<grpc::Channel>&>()));
  using T = typename Result::value_type;
  static_assert(std::is_same_v<Result, Expected<T>>, "the call must return Expected<T>");

  std::vector<TargetResult<T>> results(routes.size());
  for (size_t i = 0; i < routes.size(); ++i) {
    results[i].target = routes[i].target;
    results[i].context = routes[i].context;
  }
  const size_t workers = WorkerCount(routes.size(), limit);
  ChannelSchedule channels(parent, routes, workers);

  auto serve = [&](size_t index) {
    TargetResult<T>& result = results[index];
    if (Error ended = parent.Err()) {
      result.err = ended;
      return;
    }
    Factory* factory = routes[index].factory;
    if (factory == nullptr) {
      result.err = routes[index].unusable;
      return;
    }
    channels.Starting(index);
    Expected<std::shared_ptr<grpc::Channel>> channel = factory->Connection(result.target);
    if (!channel) {
      result.err = channel.error();
      return;
    }
    auto [request, cancel] = factory->RequestContext(parent);
    Result outcome = InvokeCall(call, request, routes[index], *channel);
    cancel();
    if (outcome) {
      result.value = *std::move(outcome);
    } else {
      result.err = outcome.error();
    }
  };
  ForEachIndexConcurrently(results.size(), workers, [&](size_t index) {
    serve(index);
    channels.Finished(index);
    if (target_done) target_done();
  });
  return results;
}

}  // namespace internal

// Runs `start(index, done)` for every index in [0, count) in ascending
// order, with at most `limit` (every one when `limit` is not positive)
// started and not yet done, and returns once each has called its `done`.
// For work that runs on gRPC's callback API: `start` runs on the caller's
// thread and should only start the work, and `done` may be called from
// any thread, once per index.
void RunBounded(size_t count, int limit,
                const std::function<void(size_t index, std::function<void()> done)>& start);

// `target_done`, when given, runs on a worker after each target's result
// is stored.
template <class Call>
auto FanOut(const Context& parent, Factory& factory, int limit, Call&& call,
            const std::function<void()>& target_done = nullptr) {
  return internal::FanOutRoutes(parent, internal::Routes(factory), limit, std::forward<Call>(call),
                                target_done);
}

// One run over every context of the fleet: `limit` bounds the calls in
// flight across all of them, and the targets of an unusable context fail
// with its error without a call.
template <class Call>
auto FanOut(const Context& parent, Fleet& fleet, int limit, Call&& call,
            const std::function<void()>& target_done = nullptr) {
  return internal::FanOutRoutes(parent, internal::Routes(fleet), limit, std::forward<Call>(call),
                                target_done);
}

}  // namespace nimb::client

#endif  // NIMB_CLIENT_FAN_OUT_H_
