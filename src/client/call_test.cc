/*
 * Runs unary and streaming calls against an in-process fake machine on a Unix socket and checks
 * both the value and the exact error that reach the caller. The fixture owns the socket path and
 * the server, and a test starts the server with Serve before it makes calls or counts them. Calls
 * go out through a generated stub or a method constant, and both forms are held to the same
 * wording. Failures are steered by the machine's behaviour, such as a hang or a delay, together
 * with a context that is cancelled or runs out.
 */
#include "src/client/call.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <thread>

#include "absl/time/clock.h"
#include "machine/v1alpha1/machine.grpc.pb.h"
#include "src/base/rpc_status.h"
#include "src/testing/fake_machine.h"
#include "src/testing/temp_dir.h"

namespace nimb::client {
namespace {

using machine::v1alpha1::GetStatusRequest;
using machine::v1alpha1::MachineService;
using machine::v1alpha1::RebootRequest;
using machine::v1alpha1::WatchStatusRequest;
using machine::v1alpha1::WatchStatusResponse;
using testing::FakeMachine;
using testing::NamedMachine;

class CallTest : public ::testing::Test {
 protected:
  // A test that skips this has no listener on the socket, which is how the unreachable case is
  // made.
  void Serve(NamedMachine named) {
    server_ =
        testing::StartNamedMachine({"unix:" + socket_}, grpc::InsecureServerCredentials(), named);
  }

  std::shared_ptr<grpc::Channel> Channel() {
    return grpc::CreateChannel("unix://" + socket_, grpc::InsecureChannelCredentials());
  }

  std::unique_ptr<MachineService::Stub> Stub() {
    return MachineService::NewStub(
        grpc::CreateChannel("unix://" + socket_, grpc::InsecureChannelCredentials()));
  }

  // Cancels `cancel` once the server has seen `calls` calls.
  std::jthread CancelAfterCalls(int calls, CancelFunc cancel) {
    // The caller must keep the returned thread in a variable: a discarded std::jthread joins at
    // once and would wait for a call not yet made. Held as a local of the test, it joins before
    // the fixture destroys server_, which the thread uses.
    return std::jthread([this, calls, cancel] {
      EXPECT_TRUE(server_->WaitForCalls(calls));
      cancel();
    });
  }

  // Order matters: socket_ is initialised from dir_, and server_ comes last so that it is
  // destroyed first, while its socket directory still exists.
  testing::TempDir dir_{"nimb-client"};
  std::string socket_ = dir_.Path("api.sock");
  std::unique_ptr<FakeMachine> server_;
};

// A failed ASSERT here leaves only this helper, not the calling test. The null check keeps the
// code comparison from dereferencing an error that carries no RpcStatus.
void ExpectRpcError(const Error& err, int code, const std::string& text) {
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), text);
  const RpcStatus* status = err.As<RpcStatus>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, code);
}

TEST_F(CallTest, UnaryResponse) {
  Serve({.hostname = "m1"});
  // The temporary stub lives until the end of this full expression, so it outlasts the blocking
  // call.
  auto response = UnaryCall(Context::Background(), *Stub(), &MachineService::Stub::GetStatus,
                            GetStatusRequest());
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->status().hostname(), "m1");
}

// 2562047 hours is about 9.22337e18 nanoseconds, which just fits a signed 64-bit count; adding the
// present time since 1970 goes past the limit. The call must still succeed under such a deadline.
TEST_F(CallTest, FarDeadlineDoesNotOverflow) {
  Serve({.hostname = "m1"});
  // The longest timeout a duration flag can hold, beyond the system clock's
  // range in nanoseconds.
  auto [context, cancel] = Context::WithTimeout(Context::Background(), absl::Hours(2562047));
  auto response = UnaryCall(context, *Stub(), &MachineService::Stub::GetStatus, GetStatusRequest());
  cancel();
  ASSERT_TRUE(response.has_value()) << response.error().message();
}

TEST_F(CallTest, ServerStatusPassesThrough) {
  Serve({});
  auto response =
      UnaryCall(Context::Background(), *Stub(), &MachineService::Stub::Reboot, RebootRequest());
  // The context is still live when the call fails, so the server's own code, 9, and text are kept.
  ExpectRpcError(response.error(), 9,
                 "rpc error: code = FailedPrecondition desc = machine is busy");
}

TEST_F(CallTest, UnreachableServerKeepsTransportError) {
  auto [context, cancel] = Context::WithTimeout(Context::Background(), absl::Seconds(5));
  auto response = UnaryCall(context, *Stub(), &MachineService::Stub::GetStatus, GetStatusRequest());
  cancel();
  ASSERT_FALSE(response.has_value());
  // Only the start is compared, as the rest of the text comes from the transport. The five-second
  // timeout merely bounds the wait; it must not be what ends the call.
  EXPECT_TRUE(response.error().message().starts_with("rpc error: code = Unavailable desc = "))
      << response.error().message();
}

TEST_F(CallTest, DeadlineReportedAsContextDeadline) {
  Serve({.hang = true});
  auto [context, cancel] = Context::WithTimeout(Context::Background(), absl::Milliseconds(200));
  auto response = UnaryCall(context, *Stub(), &MachineService::Stub::GetStatus, GetStatusRequest());
  cancel();
  ExpectRpcError(response.error(), 4,
                 "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
}

TEST_F(CallTest, CancellationEndsCallInFlight) {
  Serve({.hang = true});
  auto [context, cancel] = Context::WithCancel(Context::Background());
  // Waiting for the server to see the call makes this a cancellation in flight, not one before the
  // start.
  std::jthread canceller = CancelAfterCalls(1, cancel);
  auto response = UnaryCall(context, *Stub(), &MachineService::Stub::GetStatus, GetStatusRequest());
  ExpectRpcError(response.error(), 1, "rpc error: code = Canceled desc = context canceled");
}

TEST_F(CallTest, CancelledContextMakesNoCall) {
  Serve({});
  auto [context, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto response = UnaryCall(context, *Stub(), &MachineService::Stub::GetStatus, GetStatusRequest());
  ExpectRpcError(response.error(), 1, "rpc error: code = Canceled desc = context canceled");
  // The error reads the same as for a cancellation in flight, so the server's count is what shows
  // that nothing was sent.
  EXPECT_EQ(server_->calls(), 0);
}

// The blocking call by method constant: each outcome, several calls in
// turn on one thread, and calls on several threads at once.
TEST_F(CallTest, MethodCallOutcomes) {
  // The 20 ms delay lets ordinary calls succeed yet outlasts the 5 ms deadline used further down.
  Serve({.hostname = "m1", .delay = absl::Milliseconds(20)});
  std::shared_ptr<grpc::Channel> channel = Channel();
  auto outcome = [&](const Context& context) {
    auto response = UnaryCall(context, *channel, methods::kGetStatus, GetStatusRequest());
    return response ? response->status().hostname() : response.error().message();
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(outcome(Context::Background()), "m1") << i;
  std::vector<std::jthread> callers;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> outcomes(4);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    callers.emplace_back([&, i] { outcomes[i] = outcome(Context::Background()); });
  }
  // Destroying the threads joins them, so every outcome is written before the comparison reads it.
  callers.clear();
  EXPECT_EQ(outcomes, std::vector<std::string>(4, "m1"));

  auto [short_lived, end] = Context::WithTimeout(Context::Background(), absl::Milliseconds(5));
  EXPECT_EQ(outcome(short_lived),
            "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  end();
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(outcome(cancelled), "rpc error: code = Canceled desc = context canceled");
  auto reboot = UnaryCall(Context::Background(), *channel, methods::kReboot, RebootRequest());
  ExpectRpcError(reboot.error(), 9, "rpc error: code = FailedPrecondition desc = machine is busy");
}

TEST_F(CallTest, MethodCallEndsWhenCancelledInFlight) {
  Serve({.hang = true});
  auto [context, cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller = CancelAfterCalls(1, cancel);
  auto response = UnaryCall(context, *Channel(), methods::kGetStatus, GetStatusRequest());
  ExpectRpcError(response.error(), 1, "rpc error: code = Canceled desc = context canceled");
}

TEST_F(CallTest, StreamEndsWithCancellation) {
  Serve({.hostname = "m1"});
  auto [context, cancel] = Context::WithCancel(Context::Background());
  auto stub = Stub();
  // Declared before the reader, so the client context outlives the stream that uses it.
  CallContext call(context);
  auto reader = stub->WatchStatus(call.get(), WatchStatusRequest());
  WatchStatusResponse update;
  int received = 0;
  while (reader->Read(&update)) {
    EXPECT_EQ(update.status().hostname(), "m1");
    // Cancelling from inside the loop makes a later Read return false, which ends the loop without
    // the server closing the stream.
    if (++received == 2) cancel();
  }
  EXPECT_EQ(received, 2);
  // The reader's Finish yields the final status once Read has returned false; the call's Finish
  // then words it as the context's error.
  ExpectRpcError(call.Finish(reader->Finish()), 1,
                 "rpc error: code = Canceled desc = context canceled");
}

TEST_F(CallTest, StreamEndsAtDeadline) {
  Serve({});
  auto [context, cancel] = Context::WithTimeout(Context::Background(), absl::Milliseconds(300));
  auto stub = Stub();
  CallContext call(context);
  auto reader = stub->WatchStatus(call.get(), WatchStatusRequest());
  WatchStatusResponse update;
  int received = 0;
  while (reader->Read(&update)) ++received;
  // Both updates arrive well within the 300 ms; the stream then stays open with nothing more to
  // read until the deadline ends it.
  EXPECT_EQ(received, 2);
  ExpectRpcError(call.Finish(reader->Finish()), 4,
                 "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  cancel();
}

}  // namespace
}  // namespace nimb::client
