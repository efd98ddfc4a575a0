/*
 * Checks how errors become codes, failure lines and one joined error. FailureStatus is tested on
 * its own with a table of error shapes, then through WriteTargetErrors, which writes to a string
 * stream so that the exact lines can be compared. The codes in the table are gRPC's numbers, such
 * as 14 for Unavailable and 16 for Unauthenticated.
 */
#include "src/output/failures.h"

#include <gtest/gtest.h>

#include <sstream>

#include "absl/time/clock.h"
#include "src/base/rpc_status.h"
#include "src/client/client_certificate.h"
#include "src/machineconfig/input.h"
#include "src/process/exit_status.h"

namespace nimb::output {
namespace {

TEST(FailureStatusTest, DerivationRules) {
  // Used both bare and wrapped: alone it yields just "connection refused", wrapped it yields the
  // full chain text including "rpc error: code = ...".
  Error rpc = RpcError(14, "connection refused");
  struct Case {
    Error err;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {Error::Wrap("call", ErrDeadlineExceeded()), 4, "call: context deadline exceeded"},
      {ErrCanceled(), 1, "context canceled"},
      {rpc, 14, "connection refused"},
      {Error::Wrap("outer", rpc), 14,
       "outer: rpc error: code = Unavailable desc = connection refused"},
      {Error::New("client target \"\" is empty"), 2, "client target \"\" is empty"},
      {RpcError(4, "context deadline exceeded"), 4, "context deadline exceeded"},
      // A client certificate refused before connecting, as the handshake
      // would refuse it.
      {Error::Wrap("alpha/10.0.0.1",
                   client::CheckValidity("alpha", {.not_after = absl::UnixEpoch()}, absl::Now())),
       16,
       "alpha/10.0.0.1: client certificate of context \"alpha\" expired on 1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    RpcStatus status = FailureStatus(c.err);
    EXPECT_EQ(status.code, c.code) << c.err.message();
    EXPECT_EQ(status.message, c.message);
  }
}

TEST(WriteTargetErrorsTest, OneLinePerFailureAndJoinedErrors) {
  std::vector<client::TargetResult<bool>> results(3);
  // A success between failures must leave no line and no part in the joined error.
  results[0] = {" a ", true, Error(), ""};
  // The padded name and the line break show the difference between the two results: the written
  // line is cleaned to "b: Unavailable: no route", while the joined error keeps both as they were.
  results[1] = {" b ", false, RpcError(14, "no\nroute"), ""};
  results[2] = {"c", false, Error::WithCause("wrapped", machineconfig::ErrInvalidMachineConfig()),
                ""};
  std::ostringstream err;
  Error joined = WriteTargetErrors(err, results);
  EXPECT_EQ(err.str(), "b: Unavailable: no route\nc: Unknown: wrapped\n");
  EXPECT_EQ(joined.message(), " b : rpc error: code = Unavailable desc = no\nroute\nc: wrapped");
  // The cause does not appear in the message "wrapped", yet it must stay findable through both the
  // wrapping and the join.
  EXPECT_TRUE(joined.Is(machineconfig::ErrInvalidMachineConfig()));
  EXPECT_EQ(process::ExitStatus(joined), 2);
}

TEST(WriteTargetErrorsTest, NoFailuresNoError) {
  std::vector<client::TargetResult<bool>> results = {{"a", true, Error(), ""}};
  std::ostringstream err;
  EXPECT_FALSE(WriteTargetErrors(err, results));
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace nimb::output
