// The engine's blocking front (engine.h). FanOut makes one call on every
// target of a factory, or of every context of a fleet, with a bounded
// number of calls in flight, and returns one TargetResult per target in
// sorted target order (for a fleet: by context, then target). Per-target
// failures are data in the results; FanOut itself never fails and never
// retries. Connections are set up ahead of the calls and closed after them
// (see ChannelSchedule), so the open connections stay bounded by the
// limit, not by the fleet.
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
//         return client::UnaryCall(request, *channel, client::methods::kGetStatus,
//                                  machine::v1alpha1::GetStatusRequest());
//       });
//
// OnTarget runs one call on one target of a fleet on the caller's thread.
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
#include "src/client/engine.h"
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
  ForEachIndexConcurrently(results.size(), workers, [&](size_t index) {
    const Route& route = routes[index];
    // Once the run has ended, no target takes a connection or a call.
    Result outcome =
        parent.Done()
            ? Result(Unexpected(parent.Err()))
            : OnRoute(
                  parent, route,
                  [&](const Context& request, const std::shared_ptr<grpc::Channel>& channel) {
                    return InvokeCall(call, request, route, channel);
                  },
                  [&] { channels.Starting(index); });
    if (outcome) {
      results[index].value = *std::move(outcome);
    } else {
      results[index].err = outcome.error();
    }
    channels.Finished(index);
    if (target_done) target_done();
  });
  return results;
}

}  // namespace internal

// `target_done`, when given, runs on a worker after each target's result
// is stored.
template <class Call>
auto FanOut(const Context& parent, Factory& factory, int limit, Call&& call,
            const std::function<void()>& target_done = nullptr) {
  return internal::FanOutRoutes(parent, Routes(factory), limit, std::forward<Call>(call),
                                target_done);
}

// One run over every context of the fleet: `limit` bounds the calls in
// flight across all of them, and the targets of an unusable context fail
// with its error without a call.
template <class Call>
auto FanOut(const Context& parent, Fleet& fleet, int limit, Call&& call,
            const std::function<void()>& target_done = nullptr) {
  return internal::FanOutRoutes(parent, Routes(fleet), limit, std::forward<Call>(call),
                                target_done);
}

// The blocking front for one target of the fleet, on the caller's thread:
// `call(request_context, channel)` returns Error or Expected<T>. The
// target's channel stays with the fleet.
template <class Call>
auto OnTarget(const Context& parent, Fleet& fleet, const ContextTarget& target, Call&& call) {
  return OnRoute(parent, RouteOf(fleet, target), std::forward<Call>(call));
}

}  // namespace nimb::client

#endif  // NIMB_CLIENT_FAN_OUT_H_
