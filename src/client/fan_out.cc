#include "src/client/fan_out.h"

#include <atomic>
#include <system_error>
#include <thread>

namespace nimb::client::internal {

void ForEachIndexConcurrently(size_t count, int limit, const std::function<void(size_t)>& serve) {
  if (count == 0) return;
  size_t workers = limit > 0 && static_cast<size_t>(limit) <= count ? limit : count;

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

}  // namespace nimb::client::internal
