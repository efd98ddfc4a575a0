// Followed streams end to end: in-process machines over loopback mutual
// TLS whose WatchStatus streams the tests script call by call, and a
// listener that accepts connections but never answers them.
#include "src/client/follower.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "src/pki/certificates.h"
#include "src/testing/fake_machine.h"
#include "src/testing/servers.h"

namespace nimb::client {
namespace {

namespace mv = machine::v1alpha1;
using testing::FakeMachine;

// Passed as `ended_message` throughout these tests: a stream that the machine ends with OK is
// reported as "Unavailable: " followed by this text.
constexpr char kEnded[] = "the machine ended the status stream";
// How long a wait may last before it counts as failed. The waits return as soon as their condition
// holds, so a passing test does not spend it; it must stay above the roughly 3 s of back-off that
// the test with two reopenings sits through.
constexpr absl::Duration kPatience = absl::Seconds(20);

mv::WatchStatusResponse Named(const std::string& hostname) {
  mv::WatchStatusResponse response;
  response.mutable_status()->set_hostname(hostname);
  return response;
}

// Machines of one cluster serving over mutual TLS, and addresses that
// accept connections without ever completing a TLS handshake.
class Cluster {
 public:
  // One CA signs both sides: the operator's client certificate, which MakeFleet hands to the
  // fleet, and the server certificate that the machines share. The server certificate carries the
  // name machine.test and no IP address.
  Cluster() {
    const absl::Time now = absl::Now();
    ca_ = pki::GenerateIssuingCA("follow CA", now).value();
    operator_ =
        pki::GenerateClientCertificate(ca_.cert_pem, ca_.key_pem, "operator", {"ops"}, now).value();
    server_ =
        pki::IssueServerCertificate(ca_.cert_pem, ca_.key_pem, "machine", {"machine.test"}, {}, now)
            .value();
  }
  // The sockets are plain descriptors, so nothing else closes them. Tests declare the Cluster
  // before the fleet and the follower, which are therefore gone by the time a silent connection is
  // closed here.
  ~Cluster() {
    for (int fd : connections_) close(fd);
    for (int listener : listeners_) close(listener);
  }

  // A machine; returns its target.
  std::string AddMachine(FakeMachine** machine) {
    // Port 0 lets the kernel choose a free port, which port() then tells. Each machine sits behind
    // its own unique_ptr, so the pointer handed out stays valid when a later call makes the vector
    // grow.
    machines_.push_back(std::make_unique<FakeMachine>(
        std::vector<std::string>{"127.0.0.1:0"},
        testing::TlsServerCredentials(server_.chain_pem, server_.key_pem, ca_.cert_pem)));
    *machine = machines_.back().get();
    return absl::StrCat("127.0.0.1:", machines_.back()->port());
  }

  // An address whose connections are accepted by the kernel and never
  // answered; returns its target.
  std::string AddSilentAddress() {
    // ListenOnLoopback stores the port it got in `port`, which the returned target names. The
    // kernel completes TCP connections for a listening socket without an accept, so a client gets
    // connected and then waits for a TLS answer that does not come.
    int port = 0;
    listeners_.push_back(testing::ListenOnLoopback("follower test", port));
    // Looking for a connection must not wait for one.
    fcntl(listeners_.back(), F_SETFL, O_NONBLOCK);
    return absl::StrCat("127.0.0.1:", port);
  }

  // Whether a connection reached the `index`th silent address; accepts it.
  bool HasConnection(size_t index) {
    // Returns -1 at once when nothing is pending, as the listener is non-blocking. A connection
    // that is found is also taken off the queue, so a second call returns true only for a further
    // connection.
    const int connection = accept(listeners_[index], nullptr, nullptr);
    if (connection < 0) return false;
    // Kept open until the Cluster goes: closing it now would end the client's handshake with an
    // error, where the tests need silence.
    connections_.push_back(connection);
    return true;
  }

  // Waits until a connection reaches the `index`th silent address.
  bool WaitForConnection(size_t index) {
    // Polls every 10 ms, for at most kPatience. Like HasConnection, it consumes the connection it
    // finds.
    for (absl::Time end = absl::Now() + kPatience; absl::Now() < end;
         absl::SleepFor(absl::Milliseconds(10))) {
      if (HasConnection(index)) return true;
    }
    return false;
  }

  // A fleet on `targets` with the operator's credentials. `timeout` is the request timeout that
  // bounds the follower's attempts, so each test picks it to be reached soon (1 s) or not at all
  // (minutes). A fleet that cannot be made throws, which fails the test.
  std::unique_ptr<Fleet> MakeFleet(const std::vector<std::string>& targets,
                                   absl::Duration timeout) {
    clientconfig::ResolvedContext context;
    context.name = "follow";
    context.endpoints = targets;
    // The context holds its PEM data base64-encoded, hence the escaping of all three.
    context.ca = absl::Base64Escape(ca_.cert_pem);
    context.certificate = absl::Base64Escape(operator_.chain_pem);
    context.key = absl::Base64Escape(operator_.key_pem);
    // The targets are loopback addresses, which the server certificate does not name; without this
    // name its verification would fail.
    context.server_name = "machine.test";
    Expected<std::unique_ptr<Fleet>> fleet = NewFleet({.contexts = {context}, .timeout = timeout});
    if (!fleet) throw std::runtime_error(fleet.error().message());
    return *std::move(fleet);
  }

 private:
  pki::CertificateAuthority ca_;
  pki::IssuedCertificate operator_;
  pki::IssuedCertificate server_;
  std::vector<std::unique_ptr<FakeMachine>> machines_;
  std::vector<int> listeners_;
  std::vector<int> connections_;
};

// What a followed stream reported, in order, as "event: detail" lines.
class Record {
 public:
  // With `apart`, a stream that never opened reports "unreachable" in
  // place of "lost".
  StreamHandlers<mv::WatchStatusResponse> Handlers(const std::string& name, bool apart = false) {
    // The handlers capture `this`, so a Record must outlive the follower it reports on; tests
    // declare it first. The message handler returns true, so each message starts the back-off
    // anew. `unreachable` stays unset unless `apart`, which makes `lost` report the streams that
    // never opened too.
    StreamHandlers<mv::WatchStatusResponse> handlers = {
        .message =
            [this, name](const mv::WatchStatusResponse& response) {
              // Add takes mu_ itself, so it must run before the lock below; the other way round
              // the thread would deadlock. A waiter can thus see the event before its thread id is
              // stored, and threads() is complete only once the follower has stopped.
              Add(name, "message: " + response.status().hostname());
              std::lock_guard lock(mu_);
              threads_.push_back(std::this_thread::get_id());
              return true;
            },
        .failed = [this, name](const Error& err) { Add(name, "failed: " + StatusText(err)); },
        .lost = [this, name](const Error& err) { Add(name, "lost: " + StatusText(err)); },
        .back = [this, name] { Add(name, "back"); }};
    if (apart) {
      handlers.unreachable = [this, name](const Error& err) {
        Add(name, "unreachable: " + StatusText(err));
      };
    }
    return handlers;
  }

  // Waits until `n` events have been recorded.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // Events are only ever appended, so once `n` is reached it stays reached. More than `n` may be
    // there when this returns; a test that compares the whole list has to make sure that nothing
    // follows. False means that kPatience ran out.
    return changed_.wait_for(lock, absl::ToChronoNanoseconds(kPatience),
                             [&] { return events_.size() >= n; });
  }

  std::vector<std::string> events() {
    // Returns a copy made under the lock, as the streams may still be appending from gRPC's
    // threads.
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  // "Code: message" of an error from a call.
  static std::string StatusText(const Error& err) {
    // Null when the error carries no RpcStatus; its plain message is used then. A call that failed
    // with UNAVAILABLE and "gone" reads "Unavailable: gone".
    const RpcStatus* status = err.As<RpcStatus>();
    return status ? absl::StrCat(CodeName(status->code), ": ", status->message) : err.message();
  }

  void Add(const std::string& name, const std::string& event) {
    std::lock_guard lock(mu_);
    // The stream's name ends at the first blank, as in "m lost: Unavailable: gone". The test that
    // sorts events by stream splits there, so its names must not contain blanks.
    events_.push_back(name + " " + event);
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> events_;       // guarded by mu_
  std::vector<std::thread::id> threads_;  // guarded by mu_
};

// Runs the same scripted stream under each limit, since the connection is set up differently in
// each: before the call starts, or by the call itself.
TEST(Follower, DeliversEveryMessageInOrderOnTheThreadThatReceivedIt) {
  for (AttemptLimit limit :
       {AttemptLimit::kFirstMessage, AttemptLimit::kConnection, AttemptLimit::kNone}) {
    Cluster cluster;
    FakeMachine* machine;
    const std::string target = cluster.AddMachine(&machine);
    mv::WatchStatusResponse one = Named("one"), two = Named("two"), three = Named("three");
    testing::Reply reply = testing::Reply::Stream({&one, &two, &three});
    // Without this the stream would end after "three", which adds failure events and a reopened
    // call, and both the exact event list and the single call expected below would no longer hold.
    reply.hold_open = true;
    machine->On("WatchStatus", reply);
    std::unique_ptr<Fleet> fleet = cluster.MakeFleet({target}, absl::Seconds(30));
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Record record;
    Follower follower(ctx, *fleet, {.limit = limit, .ended_message = kEnded});
    const absl::Time start = absl::Now();
    follower.Follow({"follow", target}, methods::kWatchStatus, mv::WatchStatusRequest(),
                    record.Handlers("m"));
    ASSERT_TRUE(record.WaitFor(3));
    // A connection set up before its call starts must not wait for gRPC's
    // backup poll, five seconds apart.
    EXPECT_LT(absl::Now() - start, absl::Seconds(3)) << static_cast<int>(limit);
    // Wait returns only after the context has ended, so the cancel must come first. After Wait no
    // handler is running, which makes the events and thread ids final.
    cancel();
    follower.Wait();
    EXPECT_EQ(record.events(),
              (std::vector<std::string>{"m message: one", "m message: two", "m message: three"}));
    for (std::thread::id thread : record.threads()) EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(machine->calls("WatchStatus"), 1);
    EXPECT_TRUE(fleet->Close().ok());
  }
}

// Follows one stream through three attempts. The first delivers, then fails: message, failed,
// lost. The second ends without a message while the stream is already lost, so it adds only a
// failed. The third delivers: back, then the message. That makes 3 + 1 + 2 = 6 events.
TEST(Follower, ReportsEachFailureLostOnceAndBackOnceWithBackOffBetweenAttempts) {
  Cluster cluster;
  FakeMachine* machine;
  const std::string target = cluster.AddMachine(&machine);
  std::mutex mu;
  std::vector<absl::Time> starts;
  machine->On("WatchStatus", [&](testing::Call& call) {
    size_t attempt;
    {
      // The script runs on the server's threads while the test's thread reads `starts` at the end,
      // so both sides lock. The attempt number is the count including this start, beginning at 1.
      std::lock_guard lock(mu);
      starts.push_back(absl::Now());
      attempt = starts.size();
    }
    switch (attempt) {
      case 1:  // answers, then fails
        call.Write(Named("first"));
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone");
      case 2:  // ends at once without a word
        // OK is still a failure to the follower, which turns it into Unavailable with the ended
        // message.
        return grpc::Status::OK;
      default:  // is back
        call.Write(Named("again"));
        // Keeps the third call open. Returning here would end the stream and lead to a fourth
        // attempt, upsetting the count of `starts`.
        call.WaitUntilCancelled();
        return grpc::Status::OK;
    }
  });
  std::unique_ptr<Fleet> fleet = cluster.MakeFleet({target}, absl::Seconds(5));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Record record;
  Follower follower(ctx, *fleet, {.ended_message = kEnded});
  follower.Follow({"follow", target}, methods::kWatchStatus, mv::WatchStatusRequest(),
                  record.Handlers("m"));
  ASSERT_TRUE(record.WaitFor(6)) << record.events().size();
  cancel();
  follower.Wait();
  EXPECT_EQ(record.events(), (std::vector<std::string>{
                                 "m message: first",
                                 "m failed: Unavailable: gone",
                                 "m lost: Unavailable: gone",
                                 absl::StrCat("m failed: Unavailable: ", kEnded),
                                 "m back",
                                 "m message: again",
                             }));
  std::lock_guard lock(mu);
  ASSERT_EQ(starts.size(), 3u);
  // 1 s after an attempt that delivered, then twice as long; gRPC's timers
  // may fire a millisecond early.
  EXPECT_GE(starts[1] - starts[0], absl::Milliseconds(990));
  // The second attempt delivered nothing, so the wait grows from 1 s to 2 s; 10 ms are left for
  // early timers.
  EXPECT_GE(starts[2] - starts[1], absl::Milliseconds(1990));
  EXPECT_TRUE(fleet->Close().ok());
}

// Each case has its own machine, and all are followed by one follower, which also shows that
// streams fail independently of each other.
TEST(Follower, EachWayAnAttemptEndsIsReportedAsItsFailure) {
  struct Case {
    std::string name;
    testing::Reply reply;
    std::string failure;
  };
  // "ended" uses a default Reply, which finishes with OK and no message. "garbled" sends bytes
  // that do not parse as a response, so the failure arises on the client, in the decoding that
  // Follow wraps around the handler. "silent" hangs without a word until the timeout.
  const std::vector<Case> cases = {
      {"refused", testing::Reply::Failure(grpc::StatusCode::PERMISSION_DENIED, "no entry"),
       "PermissionDenied: no entry"},
      {"ended", testing::Reply(), absl::StrCat("Unavailable: ", kEnded)},
      {"garbled", testing::Reply{.messages = {"\xff\xff\xff"}},
       absl::StrCat("Internal: ", kDecodeFailure)},
      {"silent", testing::Reply{.hang = true}, "DeadlineExceeded: context deadline exceeded"},
  };
  Cluster cluster;
  std::vector<std::string> targets;
  for (const Case& c : cases) {
    FakeMachine* machine;
    targets.push_back(cluster.AddMachine(&machine));
    machine->On("WatchStatus", c.reply);
  }
  // Short because "silent" fails only when the wait for its first message, which the default limit
  // bounds, runs out. The other cases fail without waiting for it.
  std::unique_ptr<Fleet> fleet = cluster.MakeFleet(targets, absl::Seconds(1));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Record record;
  Follower follower(ctx, *fleet, {.ended_message = kEnded});
  for (size_t i = 0; i < cases.size(); ++i) {
    follower.Follow({"follow", targets[i]}, methods::kWatchStatus, mv::WatchStatusRequest(),
                    record.Handlers(cases[i].name));
  }
  // A failure and a loss each.
  ASSERT_TRUE(record.WaitFor(2 * cases.size()));
  cancel();
  follower.Wait();
  const std::vector<std::string> events = record.events();
  // The streams report from different threads in no fixed order, so each failure is looked up
  // instead of comparing the whole list.
  for (const Case& c : cases) {
    EXPECT_NE(std::find(events.begin(), events.end(), c.name + " failed: " + c.failure),
              events.end())
        << c.name;
  }
  EXPECT_TRUE(fleet->Close().ok());
}

// The two limits reach the timeout by different routes, one waiting for the first message and the
// other for a ready connection, and must report it in the same words.
TEST(Follower, AMachineThatNeverAnswersFailsEachAttemptAtTheTimeout) {
  for (AttemptLimit limit : {AttemptLimit::kFirstMessage, AttemptLimit::kConnection}) {
    Cluster cluster;
    const std::string target = cluster.AddSilentAddress();
    std::unique_ptr<Fleet> fleet = cluster.MakeFleet({target}, absl::Seconds(1));
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Record record;
    Follower follower(ctx, *fleet, {.limit = limit, .ended_message = kEnded});
    const absl::Time start = absl::Now();
    follower.Follow({"follow", target}, methods::kWatchStatus, mv::WatchStatusRequest(),
                    record.Handlers("m"));
    // The failure and the loss of the first attempt. The second starts after 1 s of back-off and
    // takes another second to time out, which leaves time to cancel before a third event.
    ASSERT_TRUE(record.WaitFor(2));
    EXPECT_GE(absl::Now() - start, absl::Milliseconds(990));
    cancel();
    follower.Wait();
    EXPECT_EQ(record.events(),
              (std::vector<std::string>{"m failed: DeadlineExceeded: context deadline exceeded",
                                        "m lost: DeadlineExceeded: context deadline exceeded"}))
        << static_cast<int>(limit);
    EXPECT_TRUE(fleet->Close().ok());
  }
}

TEST(Follower, AStreamThatNeverOpenedIsUnreachableAndAFailedConnectionSaysSoAtOnce) {
  Cluster cluster;
  int port = 0;
  // Binding and closing at once yields a port that was free a moment ago, so that connecting to it
  // is refused.
  close(testing::ListenOnLoopback("follower test", port));  // nobody listens there now
  const std::string refused = absl::StrCat("127.0.0.1:", port);
  const std::string silent = cluster.AddSilentAddress();
  FakeMachine* failing;
  const std::string opened = cluster.AddMachine(&failing);
  failing->On("WatchStatus", testing::Reply::Failure(grpc::StatusCode::UNAVAILABLE, "gone"));
  // Far longer than the test waits: a refused connection is said without
  // waiting for a ready one.
  std::unique_ptr<Fleet> refused_fleet = cluster.MakeFleet({refused}, absl::Minutes(5));
  // The timeout belongs to the fleet, so the silent address needs a fleet of its own with a short
  // one. The machine that opens can share it, as its call fails well within a second.
  std::unique_ptr<Fleet> fleet = cluster.MakeFleet({silent, opened}, absl::Seconds(1));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Record record;
  {
    const FollowOptions options = {.limit = AttemptLimit::kConnection, .ended_message = kEnded};
    // A follower serves a single fleet, hence two of them. They share the context, so one cancel
    // ends both.
    Follower at_once(ctx, *refused_fleet, options);
    Follower follower(ctx, *fleet, options);
    at_once.Follow({"follow", refused}, methods::kWatchStatus, mv::WatchStatusRequest(),
                   record.Handlers("refused", true));
    follower.Follow({"follow", silent}, methods::kWatchStatus, mv::WatchStatusRequest(),
                    record.Handlers("silent", true));
    follower.Follow({"follow", opened}, methods::kWatchStatus, mv::WatchStatusRequest(),
                    record.Handlers("opened", true));
    ASSERT_TRUE(record.WaitFor(6)) << record.events().size();
    cancel();
    at_once.Wait();
    follower.Wait();
  }
  std::map<std::string, std::vector<std::string>> by_stream;
  // Events of the three streams interleave, but keep their order within a stream. "silent failed:
  // X" becomes the entry "failed: X" under "silent".
  for (const std::string& event : record.events()) {
    const size_t blank = event.find(' ');
    by_stream[event.substr(0, blank)].push_back(event.substr(blank + 1));
  }
  ASSERT_EQ(by_stream["refused"].size(), 2u);
  EXPECT_TRUE(by_stream["refused"][0].starts_with("failed: Unavailable: "))
      << by_stream["refused"][0];
  EXPECT_NE(by_stream["refused"][0].find("Connection refused"), std::string::npos)
      << by_stream["refused"][0];
  // Dropping the six letters of "failed" leaves ": Unavailable: ..." with its cause, so this
  // checks that both events carry the same error, whatever gRPC's full text is.
  EXPECT_EQ(by_stream["refused"][1], "unreachable" + by_stream["refused"][0].substr(6));
  EXPECT_EQ(by_stream["silent"],
            (std::vector<std::string>{"failed: DeadlineExceeded: context deadline exceeded",
                                      "unreachable: DeadlineExceeded: context deadline exceeded"}));
  // Its call started on a ready connection: it was open, though it said
  // nothing.
  EXPECT_EQ(by_stream["opened"],
            (std::vector<std::string>{"failed: Unavailable: gone", "lost: Unavailable: gone"}));
  EXPECT_TRUE(refused_fleet->Close().ok());
  EXPECT_TRUE(fleet->Close().ok());
}

// Nothing here can complete: both addresses stay silent and the timeout is five minutes. Only the
// cancellation can end the streams, whether they are waiting for a connection, for a place among
// `parallel`, or for a call already started.
TEST(Follower, CancellationWhileConnectingEndsEveryStreamAtOnce) {
  for (AttemptLimit limit :
       {AttemptLimit::kFirstMessage, AttemptLimit::kConnection, AttemptLimit::kNone}) {
    Cluster cluster;
    std::vector<std::string> targets = {cluster.AddSilentAddress(), cluster.AddSilentAddress()};
    std::unique_ptr<Fleet> fleet = cluster.MakeFleet(targets, absl::Minutes(5));
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Record record;
    Follower follower(ctx, *fleet, {.limit = limit, .parallel = 1, .ended_message = kEnded});
    for (const std::string& target : targets) {
      follower.Follow({"follow", target}, methods::kWatchStatus, mv::WatchStatusRequest(),
                      record.Handlers(target));
    }
    // Lets the streams get under way. There is no event to wait for, since none is expected.
    absl::SleepFor(absl::Milliseconds(300));
    const absl::Time cancelled = absl::Now();
    cancel();
    follower.Wait();
    // Far below the five minutes an attempt may wait.
    EXPECT_LT(absl::Now() - cancelled, absl::Seconds(10)) << static_cast<int>(limit);
    // Being stopped by the context is not a failure of the stream, so neither failed nor lost may
    // be reported.
    EXPECT_EQ(record.events(), std::vector<std::string>()) << static_cast<int>(limit);
    EXPECT_TRUE(fleet->Close().ok());
  }
}

TEST(Follower, ParallelBoundsTheStreamsWaitingForAConnection) {
  Cluster cluster;
  const std::vector<std::string> targets = {cluster.AddSilentAddress(), cluster.AddSilentAddress()};
  std::unique_ptr<Fleet> fleet = cluster.MakeFleet(targets, absl::Seconds(5));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Record record;
  Follower follower(ctx, *fleet,
                    {.limit = AttemptLimit::kConnection, .parallel = 1, .ended_message = kEnded});
  for (const std::string& target : targets) {
    follower.Follow({"follow", target}, methods::kWatchStatus, mv::WatchStatusRequest(),
                    record.Handlers(target));
  }
  // The first stream holds the only place until its attempt times out;
  // the second does not even connect meanwhile.
  ASSERT_TRUE(cluster.WaitForConnection(0));
  // Must stay well below the fleet's 5 s timeout, after which the first stream would give up its
  // place and the second could rightly connect.
  absl::SleepFor(absl::Milliseconds(500));
  // Index 1 is the stream followed second. The check does not block, so it tells only whether a
  // connection has arrived by now.
  EXPECT_FALSE(cluster.HasConnection(1));
  cancel();
  follower.Wait();
  EXPECT_EQ(record.events(), std::vector<std::string>());
  EXPECT_TRUE(fleet->Close().ok());
}

TEST(Follower, AFixedRetryReplacesTheBackOffAndTheContextsDeadlineEndsTheFollowing) {
  Cluster cluster;
  FakeMachine* machine;
  const std::string target = cluster.AddMachine(&machine);
  machine->On("WatchStatus", testing::Reply::Failure(grpc::StatusCode::UNAVAILABLE, "down"));
  std::unique_ptr<Fleet> fleet = cluster.MakeFleet({target}, absl::Seconds(5));
  // The deadline ends this test's streams: Wait below returns after about a second without a
  // cancel.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), absl::Seconds(1));
  Record record;
  Follower follower(
      ctx, *fleet,
      {.limit = AttemptLimit::kNone, .ended_message = kEnded, .retry = absl::Milliseconds(100)});
  follower.Follow({"follow", target}, methods::kWatchStatus, mv::WatchStatusRequest(),
                  record.Handlers("m"));
  follower.Wait();
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
  // About ten attempts in the second; StreamBackoff would have made two.
  EXPECT_GE(machine->calls("WatchStatus"), 5);
  // A wait of 100 ms fits ten times into the second, which gives up to eleven attempts with the
  // first; twelve leaves one for early timers. The lower bound of five allows for a slow machine.
  EXPECT_LE(machine->calls("WatchStatus"), 12);
  cancel();
  EXPECT_TRUE(fleet->Close().ok());
}

// The handler cancels the context from gRPC's thread while the owner's thread is in Wait, and the
// follower is destroyed right after. The cancellation must not wait for the very handler that it
// is called from.
TEST(Follower, AHandlerMayEndTheFollowingItIsPartOf) {
  Cluster cluster;
  FakeMachine* machine;
  const std::string target = cluster.AddMachine(&machine);
  mv::WatchStatusResponse away = Named("away"), back = Named("back");
  testing::Reply reply = testing::Reply::Stream({&away, &back});
  reply.hold_open = true;
  machine->On("WatchStatus", reply);
  std::unique_ptr<Fleet> fleet = cluster.MakeFleet({target}, absl::Seconds(5));
  // Repeated because the outcome depends on how the two threads interleave, which differs from
  // round to round. All rounds share the fleet, while context and follower are new each time.
  for (int round = 0; round < 50; ++round) {
    auto [ctx, done] = Context::WithCancel(Context::Background());
    std::vector<std::string> seen;
    {
      Follower follower(ctx, *fleet, {.limit = AttemptLimit::kNone, .ended_message = kEnded});
      follower.Follow({"follow", target}, methods::kWatchStatus, mv::WatchStatusRequest(),
                      {.message = [&, done = done](const mv::WatchStatusResponse& response) {
                        // Needs no lock: the handlers of one stream do not overlap, and the test
                        // reads `seen` only after the follower is destroyed.
                        seen.push_back(response.status().hostname());
                        // "back" is the second message, so both names are in `seen` before the
                        // cancellation starts.
                        if (response.status().hostname() == "back") done();
                        return true;
                      }});
      follower.Wait();
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"away", "back"})) << round;
  }
  EXPECT_TRUE(fleet->Close().ok());
}

}  // namespace
}  // namespace nimb::client
