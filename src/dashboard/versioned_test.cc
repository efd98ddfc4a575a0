// Versioned under writers on several threads and a reader on another: no
// change is lost, and every copy comes with the count of exactly the
// changes it holds, which is what lets the view skip unchanged frames.
#include "src/dashboard/versioned.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace nimb::dashboard {
namespace {

// Each change raises both halves by one; a copy taken mid-change would
// show them apart.
struct Pair {
  uint64_t first = 0;
  uint64_t second = 0;
};

TEST(Versioned, CopiesMatchTheirCountUnderConcurrentWriters) {
  constexpr int kWriters = 4;
  constexpr uint64_t kChangesEach = 20000;
  Versioned<Pair> value(Pair{});
  std::atomic<bool> writing = true;

  std::thread reader([&] {
    uint64_t last = 0;
    while (writing) {
      uint64_t version = 0;
      const Pair copy = value.Snapshot(&version);
      ASSERT_EQ(copy.first, copy.second);
      ASSERT_EQ(copy.first, version);
      ASSERT_GE(version, last);
      last = version;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&] {
      for (uint64_t n = 0; n < kChangesEach; ++n) {
        value.Record([](Pair& pair) {
          ++pair.first;
          ++pair.second;
        });
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  writing = false;
  reader.join();

  uint64_t version = 0;
  const Pair settled = value.Snapshot(&version);
  EXPECT_EQ(version, kWriters * kChangesEach);
  EXPECT_EQ(value.Version(), version);
  EXPECT_EQ(settled.first, version);
  EXPECT_EQ(settled.second, version);
}

}  // namespace
}  // namespace nimb::dashboard
