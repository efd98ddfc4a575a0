// The engine under all fleet work: where each target's calls go (Route),
// the life of the channels of a run over many targets (ChannelSchedule),
// and the one sequence every call on a target goes through (Open, and
// OnRoute around a blocking call): the run's end checked, the target's
// channel, a request context with the request timeout's deadline from the
// call's start, the call, and the request context ended. Its fronts are FanOut and OnTarget
// (fan_out.h), which block the caller while worker threads make the calls, and CallBurst
// (call_burst.h), whose calls complete on a queue that the caller drains.
//
// Thread-safety: Routes, RouteOf, Open and OnRoute may run on any thread;
// ChannelSchedule's members may be called from every worker.
#ifndef NIMB_CLIENT_ENGINE_H_
#define NIMB_CLIENT_ENGINE_H_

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

// Where one target's call goes: the factory of its context, or the error
// that stands for every call of a context without one.
struct Route {
  std::string context;
  std::string target;
  Factory* factory;
  Error unusable;
};

// Every target of the factory, or of every context of the fleet, in their
// sorted order.
std::vector<Route> Routes(Factory& factory);
std::vector<Route> Routes(Fleet& fleet);
// The route of one target of the fleet; a context the fleet does not hold
// fails its calls as Fleet::Connection does.
Route RouteOf(Fleet& fleet, const ContextTarget& target);

// How many workers serve `count` targets: `limit` when it is positive and
// not larger than `count`, else `count`.
size_t WorkerCount(size_t count, int limit);

// Runs `serve` once for each index in [0, count) on `workers` threads. The
// indices are handed out in ascending order from a queue filled before the
// first thread starts. When no thread can be started, the caller's thread
// serves them all.
void ForEachIndexConcurrently(size_t count, size_t workers,
                              const std::function<void(size_t)>& serve);

// The life of the channels of one run over many targets. While calls are
// in flight, the channels of the next targets in the queue start
// connecting (a window as large as the number of workers), so that a call
// normally finds its connection ready; and each channel is released as
// soon as the last target that uses it is done, so that at most twice as
// many connections as workers are open at once, however large the fleet.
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

// What one call on a target works with: the target's channel and a
// request context with the request timeout's deadline from the call's
// start, which `end` ends once the call is over.
struct OpenCall {
  std::shared_ptr<grpc::Channel> channel;
  Context request;
  CancelFunc end;
};

// The start of every call on `route`, unless the route's context is
// unusable or its channel cannot be made, which the error then reports. `connecting`, when given,
// runs just before the channel is asked for.
Expected<OpenCall> Open(const Context& parent, const Route& route,
                        const std::function<void()>& connecting = nullptr);

// The whole sequence of one blocking call on `route`:
// `call(request_context, channel)`, which returns Error or Expected<T>,
// between Open and the request context's end; an Open that fails stands
// for the call's result.
template <class Call>
auto OnRoute(const Context& parent, const Route& route, Call&& call,
             const std::function<void()>& connecting = nullptr) {
  using Result = std::invoke_result_t<Call&, const Context&, const std::shared_ptr<grpc::Channel>&>;
  Expected<OpenCall> open = Open(parent, route, connecting);
  if (!open) {
    if constexpr (std::is_same_v<Result, Error>) {
      return Result(open.error());
    } else {
      return Result(Unexpected(open.error()));
    }
  }
  Result outcome = call(open->request, open->channel);
  open->end();
  return outcome;
}

}  // namespace nimb::client

#endif  // NIMB_CLIENT_ENGINE_H_
