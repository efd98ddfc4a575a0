#include "src/client/call_burst.h"

#include <algorithm>
#include <vector>

namespace nimb::client {

CallBurst::CallBurst(const Context& ctx, Fleet& fleet, int limit)
    : ctx_(ctx), fleet_(fleet), limit_(limit > 0 ? static_cast<size_t>(limit) : 0) {}

CallBurst::~CallBurst() {
  queue_.Shutdown();
  void* tag;
  bool ok;
  while (queue_.Next(&tag, &ok)) {
  }
}

void CallBurst::Run() {
  std::vector<std::unique_ptr<Call>> in_flight;
  auto start_waiting = [&] {
    while (!waiting_.empty() && (limit_ == 0 || in_flight.size() < limit_)) {
      std::unique_ptr<Call> call = std::move(waiting_.front());
      waiting_.pop_front();
      if (call->Start(ctx_, queue_)) in_flight.push_back(std::move(call));
    }
  };
  start_waiting();
  while (!in_flight.empty()) {
    void* tag;
    bool ok;
    // The queue is shut down only by the destructor, so Next always
    // delivers one of the calls in flight here.
    queue_.Next(&tag, &ok);
    auto done =
        std::ranges::find_if(in_flight, [tag](const auto& call) { return call.get() == tag; });
    std::unique_ptr<Call> call = std::move(*done);
    in_flight.erase(done);
    call->Complete();
    start_waiting();
  }
}

}  // namespace nimb::client
