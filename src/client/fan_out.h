// FanOut makes one call on every target of a factory, with a bounded number
// of calls in flight, and returns one TargetResult per target in sorted
// target order. Per-target failures are data in the results; FanOut itself
// never fails and never retries.
//
// The call is any callable
//   (const Context& request_context, const std::string& target,
//    const std::shared_ptr<grpc::Channel>& channel) -> Expected<T>
// and T, the value type of the results, is taken from its return type. It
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

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/client/factory.h"

namespace nimb::client {

// One target's outcome: `value` is T's empty value when `err` is set.
template <class T>
struct TargetResult {
  std::string target;  // as Factory::Targets gives it
  T value{};
  Error err;
};

namespace internal {

// Runs `serve` once for each index in [0, count) on
// min(limit, count) threads, or `count` threads when limit <= 0. The indices
// are handed out in ascending order from a queue filled before the first
// thread starts.
void ForEachIndexConcurrently(size_t count, int limit, const std::function<void(size_t)>& serve);

}  // namespace internal

template <class Call>
auto FanOut(const Context& parent, Factory& factory, int limit, Call&& call) {
  using Result = std::invoke_result_t<Call&, const Context&, const std::string&,
                                      const std::shared_ptr<grpc::Channel>&>;
  using T = typename Result::value_type;
  static_assert(std::is_same_v<Result, Expected<T>>, "the call must return Expected<T>");

  std::vector<std::string> targets = factory.Targets();
  std::vector<TargetResult<T>> results(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) results[i].target = std::move(targets[i]);

  internal::ForEachIndexConcurrently(results.size(), limit, [&](size_t index) {
    TargetResult<T>& result = results[index];
    if (Error ended = parent.Err()) {
      result.err = ended;
      return;
    }
    Expected<std::shared_ptr<grpc::Channel>> channel = factory.Connection(result.target);
    if (!channel) {
      result.err = channel.error();
      return;
    }
    auto [request, cancel] = factory.RequestContext(parent);
    Result outcome = call(request, result.target, *channel);
    cancel();
    if (outcome) {
      result.value = *std::move(outcome);
    } else {
      result.err = outcome.error();
    }
  });
  return results;
}

}  // namespace nimb::client

#endif  // NIMB_CLIENT_FAN_OUT_H_
