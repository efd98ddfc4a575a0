/*
 * Checks that errors keep their identity and payload through wrapping and joining, and that text
 * plays no part in matching. Sentinels from the context code and an RPC status serve as real
 * examples.
 */
#include "src/base/error.h"

#include <gtest/gtest.h>

#include "src/base/context.h"
#include "src/base/rpc_status.h"

namespace nimb {
namespace {

TEST(ErrorTest, NoErrorIsFalsyAndEmpty) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.message(), "");
}

TEST(ErrorTest, WrapKeepsCauseRecognisable) {
  Error sentinel = Error::New("machine configuration is invalid");
  Error wrapped = Error::Wrap("outer", Error::Wrap("inner", sentinel));
  EXPECT_EQ(wrapped.message(), "outer: inner: machine configuration is invalid");
  EXPECT_TRUE(wrapped.Is(sentinel));
}

TEST(ErrorTest, SameTextIsNotSameError) {
  Error sentinel = Error::New("machine configuration is invalid");
  Error lookalike = Error::New("machine configuration is invalid");
  EXPECT_FALSE(lookalike.Is(sentinel));
  EXPECT_FALSE(Error::Wrap("x", lookalike).Is(sentinel));
}

TEST(ErrorTest, JoinPrintsPartsPerLineAndIsEachPart) {
  Error a = Error::New("a failed");
  Error b = Error::Wrap("target b", ErrCanceled());
  // The absent middle part adds neither a line nor a cause, so the text has one newline for two
  // parts.
  Error joined = Join({a, Error(), b});
  EXPECT_EQ(joined.message(), "a failed\ntarget b: context canceled");
  EXPECT_TRUE(joined.Is(a));
  EXPECT_TRUE(joined.Is(ErrCanceled()));
  EXPECT_FALSE(joined.Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(Join({Error(), Error()}));
  // The match lies three levels down: the outer join holds "deep", which holds joined, which holds
  // a.
  EXPECT_TRUE(Join({Error::WithCause("deep", joined)}).Is(a));
}

TEST(ErrorTest, PayloadFoundThroughChain) {
  Error rpc = RpcError(14, "connection refused");
  EXPECT_EQ(rpc.message(), "rpc error: code = Unavailable desc = connection refused");
  Error wrapped = Error::Wrap("node-a", rpc);
  ASSERT_NE(wrapped.As<RpcStatus>(), nullptr);
  EXPECT_EQ(wrapped.As<RpcStatus>()->code, 14);
  // The status sits on the wrapped node, not on the wrapper, so Payload finds nothing here where
  // As does.
  EXPECT_EQ(wrapped.Payload<RpcStatus>(), nullptr);
  EXPECT_NE(rpc.Payload<RpcStatus>(), nullptr);
  EXPECT_EQ(Error::New("plain").As<RpcStatus>(), nullptr);
}

TEST(ErrorTest, CodeNames) {
  EXPECT_EQ(CodeName(0), "OK");
  EXPECT_EQ(CodeName(4), "DeadlineExceeded");
  EXPECT_EQ(CodeName(16), "Unauthenticated");
  // Numbers just outside the range 0 to 16 are printed as numbers instead of failing.
  EXPECT_EQ(CodeName(17), "Code(17)");
  EXPECT_EQ(CodeName(-1), "Code(-1)");
}

}  // namespace
}  // namespace nimb
