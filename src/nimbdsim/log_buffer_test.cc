/*
 * Runs the buffer on a single thread: followers are called inside Append, so the results can be
 * compared at once without waiting.
 */
#include "src/nimbdsim/log_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimb::nimbdsim {
namespace {

LogRecord Line(std::string text) { return LogRecord{absl::UnixEpoch(), std::move(text)}; }

std::vector<std::string> Texts(const std::vector<LogRecord>& records) {
  std::vector<std::string> texts;
  for (const LogRecord& r : records) texts.push_back(r.text);
  return texts;
}

TEST(LogBuffer, KeepsTheMostRecentLines) {
  LogBuffer buffer(3);
  for (std::string text : {"a", "b", "c", "d"}) buffer.Append(Line(text));
  // Four lines in a buffer of three drop "a". Asking for 10 is capped at the three that remain,
  // and asking for 2 gives the newest two, still oldest first.
  EXPECT_EQ(Texts(buffer.Open(10, nullptr)->tail), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(Texts(buffer.Open(2, nullptr)->tail), (std::vector<std::string>{"c", "d"}));
  EXPECT_TRUE(buffer.Open(0, nullptr)->tail.empty());
}

TEST(LogBuffer, FollowerGetsEveryLaterLineUntilItsSubscriptionEnds) {
  LogBuffer buffer(10);
  buffer.Append(Line("old"));
  std::vector<std::string> followed;
  Expected<OpenedLog> opened =
      buffer.Open(1, [&](const LogRecord& record) { followed.push_back(record.text); });
  ASSERT_TRUE(opened->following);
  EXPECT_EQ(Texts(opened->tail), (std::vector<std::string>{"old"}));
  buffer.Append(Line("new 1"));
  buffer.Append(Line("new 2"));
  opened->following.reset();
  buffer.Append(Line("after"));
  EXPECT_EQ(followed, (std::vector<std::string>{"new 1", "new 2"}));
}

}  // namespace
}  // namespace nimb::nimbdsim
