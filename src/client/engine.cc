#include "src/client/engine.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "src/client/target.h"

namespace nimb::client {

size_t WorkerCount(size_t count, int limit) {
  return limit > 0 && static_cast<size_t>(limit) <= count ? limit : count;
}

void ForEachIndexConcurrently(size_t count, size_t workers,
                              const std::function<void(size_t)>& serve) {
  if (count == 0) return;

  // The queue holds 0..count-1 in order before any worker starts, so it is
  // just a cursor; taking work never blocks.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t index; (index = next.fetch_add(1)) < count;) serve(index);
  };

  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      // Out of threads: the workers already running take the rest.
      break;
    }
  }
  if (threads.empty()) work();
  for (std::thread& thread : threads) thread.join();
}

std::vector<Route> Routes(Factory& factory) {
  std::vector<Route> routes;
  for (std::string& target : factory.Targets()) {
    routes.push_back({factory.ContextName(), std::move(target), &factory, Error()});
  }
  return routes;
}

Route RouteOf(Fleet& fleet, const ContextTarget& target) {
  Expected<Factory*> factory = fleet.FactoryOf(target.context);
  return {target.context, target.target, factory ? *factory : nullptr,
          factory ? Error() : factory.error()};
}

std::vector<Route> Routes(Fleet& fleet) {
  std::vector<Route> routes;
  for (const Fleet::Member& member : fleet.members()) {
    for (const std::string& target : member.targets) {
      routes.push_back({member.context, target, member.factory.get(), member.unusable});
    }
  }
  return routes;
}

ChannelSchedule::ChannelSchedule(const Context& parent, const std::vector<Route>& routes,
                                 size_t workers)
    : parent_(parent),
      routes_(routes),
      workers_(workers),
      keys_(routes.size()),
      // The first targets are taken by the workers at once; their calls
      // connect them.
      connect_next_(workers),
      window_end_(workers) {
  for (size_t i = 0; i < routes.size(); ++i) {
    if (routes[i].factory == nullptr) continue;
    Expected<std::string> grpc_target = NormalizeTarget(routes[i].target);
    if (!grpc_target) continue;
    keys_[i] = {routes[i].factory, *std::move(grpc_target)};
    ++users_left_[keys_[i]];
  }
  if (routes.size() <= workers) return;
  try {
    connector_ = std::thread([this] { ConnectAhead(); });
  } catch (const std::system_error&) {
    // Out of threads: every call connects its own channel.
  }
}

ChannelSchedule::~ChannelSchedule() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wanted_.notify_one();
  if (connector_.joinable()) connector_.join();
}

void ChannelSchedule::Starting(size_t index) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Every index at or below `index` is out of the window from here on.
    connect_next_ = std::max(connect_next_, index + 1);
    window_end_ = std::max(window_end_, std::min(routes_.size(), index + 1 + workers_));
  }
  wanted_.notify_one();
}

void ChannelSchedule::ConnectAhead() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    wanted_.wait(lock, [this] { return stopping_ || connect_next_ < window_end_; });
    if (stopping_) return;
    const size_t index = connect_next_++;
    if (keys_[index].first == nullptr || parent_.Err()) continue;
    lock.unlock();
    Connect(index);
    lock.lock();
    // The target's calls may all have ended while it connected; its
    // channel would then stay open until the factory closes.
    if (users_left_[keys_[index]] == 0) {
      lock.unlock();
      routes_[index].factory->Release(routes_[index].target);
      lock.lock();
    }
  }
}

void ChannelSchedule::Connect(size_t index) {
  const Route& route = routes_[index];
  Expected<std::shared_ptr<grpc::Channel>> channel = route.factory->Connection(route.target);
  // Connecting happens in the background; its failure, if any, is what
  // the target's call reports.
  if (channel) (*channel)->GetState(/*try_to_connect=*/true);
}

void ChannelSchedule::Finished(size_t index) {
  if (keys_[index].first == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (--users_left_[keys_[index]] > 0) return;
  }
  routes_[index].factory->Release(routes_[index].target);
}

Expected<OpenCall> Open(const Context& parent, const Route& route,
                        const std::function<void()>& connecting) {
  if (route.factory == nullptr) return Unexpected(route.unusable);
  if (connecting) connecting();
  Expected<std::shared_ptr<grpc::Channel>> channel = route.factory->Connection(route.target);
  if (!channel) return Unexpected(channel.error());
  auto [request, end] = route.factory->RequestContext(parent);
  return OpenCall{*std::move(channel), std::move(request), std::move(end)};
}

}  // namespace nimb::client
