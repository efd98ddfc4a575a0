// The rollout's rules without a slow end-to-end run: the checks of its
// flags and the reboot hint; and RunBatches carrying out a plan
// (batch_plan.h) over real machine servers on Unix sockets, in-process.
#include "src/runner/rollout.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "machine/v1alpha1/machine.grpc.pb.h"
#include "src/base/rpc_status.h"
#include "src/client/call.h"
#include "src/client/fleet.h"
#include "src/runner/batch_run.h"
#include "src/testing/fake_machine.h"
#include "src/testing/temp_dir.h"

namespace nimb::runner {
namespace {

namespace mv = machine::v1alpha1;
using client::ContextTarget;

// A command's standard streams and the flags its line gave.
struct Env {
  // `env` refers to the three streams beside it, so it is declared after them and an Env must stay
  // in place while a command uses it. The streams let a test read back what was written to `out`
  // and `err`.
  explicit Env(std::vector<std::string> flags, bool terminal = false,
               Context ctx = Context::Background())
      : env{.ctx = std::move(ctx),
            .in = in,
            .out = out,
            .err = err,
            .args = {},
            .err_is_terminal = terminal,
            .flags_given = std::move(flags)} {}

  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  commandtree::CommandEnv env;
};

// Check needs the flags given as well as the option values: wait_timeout has a default of ten
// minutes, so its value alone cannot tell whether --wait-timeout was on the line. Each case
// therefore pairs the options with the given names. --max-failed is accepted with --wait alone,
// since either --batch or --wait gives it a meaning.
TEST(RolloutOptionsTest, FlagsThatWouldBeIgnoredAreRefused) {
  const RolloutOptions batch{.batch = "2", .command = "reboot"};
  const RolloutOptions wait{.batch = "", .wait = true, .command = "reboot"};
  const RolloutOptions none{.batch = "", .command = "reboot"};
  const RolloutOptions shutdown_wait{
      .batch = "", .wait = true, .command = "shutdown", .can_wait = false};
  const struct {
    RolloutOptions options;
    std::vector<std::string> given;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {none, {}, ""},
      {batch, {"batch", "max-failed"}, ""},
      {wait, {"wait", "wait-timeout", "max-failed"}, ""},
      {none, {"wait-timeout"}, "--wait-timeout needs --wait"},
      {batch, {"batch", "wait-timeout"}, "--wait-timeout needs --wait"},
      {none, {"max-failed"}, "--max-failed needs --batch or --wait"},
      {shutdown_wait,
       {"wait"},
       "--wait cannot be used with shutdown: a machine that shuts down does not come back"},
  };
  for (const auto& c : cases) {
    Env env(c.given);
    Error err = c.options.Check(env.env);
    EXPECT_EQ(err ? err.message() : "", c.refusal) << ::testing::PrintToString(c.given);
  }

  // "mode" is not a rollout flag and is passed over. With "max-failed" given before "wait" the
  // refusal still names --wait, so the order of checking is RefuseWith's own and not that of the
  // command line.
  for (auto [given, refusal] :
       {std::pair{std::vector<std::string>{}, ""},
        std::pair{std::vector<std::string>{"mode", "batch"},
                  "--batch cannot be used with --dry-run"},
        std::pair{std::vector<std::string>{"max-failed", "wait"},
                  "--wait cannot be used with --dry-run"},
        std::pair{std::vector<std::string>{"reboot"}, "--reboot cannot be used with --dry-run"}}) {
    Env env(given);
    Error err = RolloutOptions::RefuseWith(env.env, "--dry-run");
    EXPECT_EQ(err ? err.message() : "", refusal);
  }
}

// The context matters in two separate ways. The command carries --context whenever the machines
// have one, but the names get the "alpha/" prefix only when the machines span several contexts:
// two machines of alpha are listed as "a, b", while one of alpha and two of beta become three
// prefixed names and two commands.
TEST(RebootHintTest, NamesTheMachinesAndTheCommandPerContext) {
  const struct {
    std::vector<ContextTarget> machines;
    std::string hint;
  } cases[] = {
      {{}, ""},
      {{{"", "a"}}, "hint: a still needs a reboot: run \"nimbctl -n a reboot\"\n"},
      {{{"", "a"}, {"", "b"}}, "hint: a, b still need a reboot: run \"nimbctl -n a,b reboot\"\n"},
      {{{"alpha", "a"}, {"alpha", "b"}},
       "hint: a, b still need a reboot: run \"nimbctl --context alpha -n a,b reboot\"\n"},
      {{{"alpha", "a"}, {"beta", "b"}, {"beta", "c"}},
       "hint: alpha/a, beta/b, beta/c still need a reboot: run \"nimbctl --context alpha -n a "
       "reboot\" and \"nimbctl --context beta -n b,c reboot\"\n"},
  };
  for (const auto& c : cases) {
    Env terminal({}, true);
    // An Error converts to true when it holds a failure, so EXPECT_FALSE asserts success, also for
    // the empty list, which writes nothing.
    EXPECT_FALSE(WriteRebootHint(terminal.env, c.machines));
    EXPECT_EQ(terminal.err.str(), c.hint);
    // Through a pipe standard error stays the errors alone.
    Env piped({}, false);
    EXPECT_FALSE(WriteRebootHint(piped.env, c.machines));
    EXPECT_EQ(piped.err.str(), "");
  }
}

// What -o says of each machine: its answer, whether it is back, and why
// it is not.
TEST(RolloutJsonTest, AMachineNotBackSaysWhy) {
  mv::RebootResponse accepted;
  accepted.set_accepted(true);
  // The result's own error stays empty here, because the call succeeded; why such a machine is not
  // back is told by the outcome alone.
  auto answered = [&](std::string target) {
    return client::TargetResult<mv::RebootResponse>{
        .target = std::move(target), .value = accepted, .err = Error(), .context = ""};
  };
  // Each entry is matched by index with the vectors of `outcome` below, so both must keep the same
  // order and length. Only "never-asked" carries an error of its own, and RolloutJson then adds no
  // second "error" from the outcome.
  const std::vector<client::TargetResult<mv::RebootResponse>> results = {
      answered("back"),
      answered("late"),
      answered("stayed-up"),
      {.target = "never-asked", .value = {}, .err = NotAskedInterrupted(), .context = ""}};
  const Error late = WaitInterrupted();
  const RolloutOutcome outcome{
      .errors = {Error(), late, NotAskedInterrupted(), NotAskedInterrupted()},
      .back = {true, false, false, false},
      .answered = {true, true, true, false},
      .still_to_reboot = {false, false, true, false}};
  // RolloutJson reads just `kind` and `shown` of this output and never calls its table.
  const auto shown = output::ResponseOutput<mv::RebootResponse>("reboot", nullptr);
  const std::string value = R"("reboot":{"accepted":true})";
  Expected<std::string> waited = RolloutJson(results, outcome, true, shown);
  ASSERT_TRUE(waited) << waited.error().message();
  // The members RolloutJson adds follow those of the plain element, in the order back, error,
  // rebootAsked. For "never-asked" the error belongs to the plain element instead, which is why it
  // stands before "back" there and after it for "late" and "stayed-up".
  EXPECT_EQ(*waited,
            absl::StrCat(
                R"([{"target":"back",)", value, R"(,"back":true},)", R"({"target":"late",)", value,
                R"(,"back":false,"error":{"code":"Canceled","message":"interrupted while waiting )"
                R"(for it to come back"}},)",
                R"({"target":"stayed-up",)", value,
                R"(,"back":false,"error":{"code":"Aborted","message":"not started: interrupted"},)"
                R"("rebootAsked":false},)",
                R"({"target":"never-asked","error":{"code":"Aborted","message":"not started: )"
                R"(interrupted"},"back":false}])"));
}

// RunBatches over a fleet of machine servers on Unix sockets, one context,
// whose reboot answers are recorded in the order they are asked.
class RunBatchesTest : public ::testing::Test {
 protected:
  // Serves a machine named `name`; with `failure` not OK its reboot fails.
  void AddMachine(const std::string& name, grpc::Status failure = grpc::Status::OK) {
    // The name becomes the socket's file name in the fixture's directory, so each machine of a
    // test needs a distinct one.
    const std::string target = "unix://" + dir_.Path(name);
    targets_.push_back(target);
    names_[target] = name;
    auto machine = std::make_unique<testing::FakeMachine>(std::vector<std::string>{target},
                                                          grpc::InsecureServerCredentials());
    // `name` and `failure` are captured by value because the handler runs long after AddMachine
    // has returned.
    machine->On("Reboot", [this, name, failure](testing::Call& call) {
      {
        // Machines of one batch can be asked at the same moment, so their handlers may append
        // concurrently. The lock covers only the append, not the writing of the answer.
        std::lock_guard lock(mu_);
        asked_.push_back(name);
      }
      mv::RebootResponse accepted;
      accepted.set_accepted(true);
      if (failure.ok()) call.Write(accepted);
      return failure;
    });
    machines_.push_back(std::move(machine));
  }

  // Runs the rollout with `options` over the machines in the order they
  // were added; returns the names of the machines asked, in order.
  std::vector<std::string> Run(const RolloutOptions& options, Env& env) {
    clientconfig::ResolvedContext context;
    context.name = "test";
    context.endpoints = targets_;
    Expected<std::unique_ptr<client::Fleet>> fleet =
        client::NewFleet({.contexts = {context}, .timeout = absl::Seconds(10)});
    // A function that returns a value cannot use ASSERT_TRUE, so the check is followed by an
    // explicit return; without it the code below would dereference a fleet that does not exist.
    EXPECT_TRUE(fleet) << fleet.error().message();
    if (!fleet) return {};
    FanOutTableOptions fan_out;
    fan_out.progress_name = "reboot";
    // Kept in the fixture so that Verdicts and the tests can look at it after Run has returned the
    // names.
    outcome_ = RunBatches(
        env.env, **fleet, fan_out, options, "rebooting",
        [](size_t, const Context& request, const std::shared_ptr<grpc::Channel>& channel) {
          mv::MachineService::Stub stub(channel);
          Expected<mv::RebootResponse> response = client::UnaryCall(
              request, stub, &mv::MachineService::Stub::Reboot, mv::RebootRequest());
          // `restart` keeps its default kNo, so no machine here counts as restarting or as still
          // to reboot; these tests are about batches and failures, not about waiting.
          return RolloutAnswer{.err = response ? Error() : response.error()};
        });
    EXPECT_FALSE((*fleet)->Close());
    std::lock_guard lock(mu_);
    return asked_;
  }

  // Each machine's verdict, by name: "" for none, else the failure.
  std::map<std::string, std::string> Verdicts() const {
    // The outcome is indexed by the fleet's target order, which is sorted, and not by the order in
    // which machines were added. All targets share one directory prefix, so sorting them sorts the
    // names: machines added as c, a, b have their errors at indexes 2, 0, 1.
    std::vector<std::string> sorted = targets_;
    std::sort(sorted.begin(), sorted.end());
    std::map<std::string, std::string> verdicts;
    for (size_t i = 0; i < sorted.size(); ++i) {
      const Error& err = outcome_.errors.at(i);
      verdicts[names_.at(sorted[i])] = err ? err.message() : "";
    }
    return verdicts;
  }

  testing::TempDir dir_{"nimb-rollout"};
  std::vector<std::string> targets_;
  std::map<std::string, std::string> names_;
  std::vector<std::unique_ptr<testing::FakeMachine>> machines_;
  std::mutex mu_;
  std::vector<std::string> asked_;  // guarded by mu_
  RolloutOutcome outcome_;
};

TEST_F(RunBatchesTest, OneBatchAfterTheOtherInTheOrderGiven) {
  // The names are added unsorted so that the order given can be told from the sorted order of the
  // outcome.
  for (const char* name : {"c", "a", "b"}) AddMachine(name);
  Env env({"batch"});
  EXPECT_EQ(Run({.batch = "1", .command = "reboot"}, env),
            (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(env.err.str(),
            "batch 1/3: 1 machine answered, 0 failed\n"
            "batch 2/3: 1 machine answered, 0 failed\n"
            "batch 3/3: 1 machine answered, 0 failed\n");
  EXPECT_EQ(Verdicts(), (std::map<std::string, std::string>{{"a", ""}, {"b", ""}, {"c", ""}}));
  EXPECT_EQ(outcome_.answered, (std::vector<bool>{true, true, true}));
  // Nothing waited, so no machine is known to be back although all of them answered.
  EXPECT_EQ(outcome_.back, (std::vector<bool>{false, false, false}));
  // RunBatches reports only on standard error; the table is written by RunRollout, which is not
  // called here.
  EXPECT_EQ(env.out.str(), "");
}

TEST_F(RunBatchesTest, APercentageOfTheMachinesPerBatch) {
  for (const char* name : {"a", "b", "c", "d", "e"}) AddMachine(name);
  Env env({"batch"});
  // 40% of 5 machines is 2, which leaves batches of 2, 2 and 1.
  std::vector<std::string> asked = Run({.batch = "40%", .command = "reboot"}, env);
  EXPECT_EQ(env.err.str(),
            "batch 1/3: 2 machines answered, 0 failed\n"
            "batch 2/3: 2 machines answered, 0 failed\n"
            "batch 3/3: 1 machine answered, 0 failed\n");
  // Within a batch the calls run at once, in any order.
  ASSERT_EQ(asked.size(), 5u);
  // Sorting inside each pair only keeps the check on the batches: had "c" been asked before "b",
  // it would land in the first pair and the comparison would fail.
  std::sort(asked.begin(), asked.begin() + 2);
  std::sort(asked.begin() + 2, asked.begin() + 4);
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_F(RunBatchesTest, MoreFailuresThanAllowedStopTheRollout) {
  AddMachine("c", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  AddMachine("a");
  AddMachine("b", grpc::Status(grpc::StatusCode::INTERNAL, "broken"));
  AddMachine("d");
  const std::string stopped =
      "rpc error: code = Aborted desc = not started: the rollout stopped after 2 failed machines";
  Env env({"batch", "max-failed"});
  // One failure is still allowed: after c the count is 1, not more than 1, and the rollout goes
  // on. The failure of b makes it 2, so d is never asked. The batch lines count their own
  // failures, while the message for d gives the total.
  EXPECT_EQ(Run({.batch = "1", .max_failed = 1, .command = "reboot"}, env),
            (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(env.err.str(),
            "batch 1/4: 0 machines answered, 1 failed\n"
            "batch 2/4: 1 machine answered, 0 failed\n"
            "batch 3/4: 0 machines answered, 1 failed\n");
  EXPECT_EQ(Verdicts(),
            (std::map<std::string, std::string>{{"a", ""},
                                                {"b", "rpc error: code = Internal desc = broken"},
                                                {"c", "rpc error: code = Unavailable desc = down"},
                                                {"d", stopped}}));
  // In sorted order a, b, c, d only a answered: b and c were asked but their calls failed, and d
  // was not asked.
  EXPECT_EQ(outcome_.answered, (std::vector<bool>{true, false, false, false}));
}

TEST_F(RunBatchesTest, AnInterruptedRolloutAsksNoFurtherMachine) {
  for (const char* name : {"a", "b"}) AddMachine(name);
  auto [interrupted, interrupt] = Context::WithCancel(Context::Background());
  // Cancelled before Run, so the rollout meets the interrupt ahead of its first batch: no machine
  // is asked and no batch line is written, yet every target still gets a verdict.
  interrupt();
  Env env({"batch"}, false, interrupted);
  EXPECT_EQ(Run({.batch = "1", .command = "reboot"}, env), std::vector<std::string>{});
  EXPECT_EQ(env.err.str(), "");
  const std::string not_started = "rpc error: code = Aborted desc = not started: interrupted";
  EXPECT_EQ(Verdicts(),
            (std::map<std::string, std::string>{{"a", not_started}, {"b", not_started}}));
}

}  // namespace
}  // namespace nimb::runner
