// FollowedOutput: what arrives while a write is under way goes out in the
// next write, as one; the order of lines and notes holds; a failed write
// stops the run.
#include "src/cli/followed_output.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace nimb::cli {
namespace {

// A stream buffer that records each flushed write and can hold the first
// flush until it is let go, as a slow terminal or pipe would.
class HeldBuffer : public std::streambuf {
 public:
  // Lets the held flush, and every later one, go.
  void LetGo() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until the first flush is being held.
  void WaitUntilHolding() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return holding_; });
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    pending_.append(data, static_cast<size_t>(size));
    return size;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) pending_.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  int sync() override {
    std::unique_lock lock(mu_);
    if (pending_.empty()) return 0;
    holding_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    writes_.push_back(std::exchange(pending_, {}));
    return 0;
  }

 private:
  std::string pending_;  // written by the writer thread alone
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = true;                 // guarded by mu_
  bool holding_ = false;             // guarded by mu_
  std::vector<std::string> writes_;  // guarded by mu_
};

TEST(FollowedOutputTest, WhatArrivesDuringAWriteGoesOutAsOne) {
  HeldBuffer buffer;
  std::ostream out(&buffer);
  std::ostringstream err;
  int stops = 0;
  FollowedOutput output(out, err, [&] { ++stops; });
  output.Line("1\n");
  buffer.WaitUntilHolding();
  for (const char* line : {"2\n", "3\n", "4\n"}) output.Line(line);
  buffer.LetGo();
  EXPECT_FALSE(output.Close());
  EXPECT_EQ(buffer.writes(), (std::vector<std::string>{"1\n", "2\n3\n4\n"}));
  EXPECT_EQ(stops, 0);
}

TEST(FollowedOutputTest, NotesKeepTheirPlaceAmongTheLines) {
  std::ostringstream both;
  FollowedOutput output(both, both, [] {});
  output.Line("a: 1\n");
  output.Note("b: stream lost\n");
  output.Line("a: 2\n");
  output.Line("b: 1\n");
  EXPECT_FALSE(output.Close());
  EXPECT_EQ(both.str(), "a: 1\nb: stream lost\na: 2\nb: 1\n");
}

TEST(FollowedOutputTest, AFailedWriteStopsTheRun) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  std::ostringstream err;
  int stops = 0;
  FollowedOutput output(out, err, [&] { ++stops; });
  output.Line("lost\n");
  Error failed = output.Close();
  EXPECT_EQ(failed ? failed.message() : "", "write output stream: output stream failed");
  EXPECT_EQ(stops, 1);
  output.Note("dropped\n");
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace nimb::cli
