#include "src/runner/rollout.h"

#include <grpcpp/channel.h>

#include <algorithm>
#include <atomic>
#include <semaphore>
#include <thread>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "machine/v1alpha1/machine.grpc.pb.h"
#include "src/base/output.h"
#include "src/base/rpc_status.h"
#include "src/base/text.h"
#include "src/client/call.h"
#include "src/output/progress.h"

namespace nimb::runner {
namespace {

namespace mv = machine::v1alpha1;

// How soon a machine's status stream is opened again after it failed.
constexpr absl::Duration kWatchRetry = absl::Milliseconds(200);

constexpr char kBatchRule[] =
    "must be a number of machines (1 or more) or a percentage (1% to 100%)";

// Watches `target` until it is back in RUNNING and ready, having first
// seen it go away unless `seen_away`: its stream failing or ending, or a
// stage other than RUNNING. Fails when `ctx` ends, or as DeadlineExceeded
// at `deadline`.
Error WaitUntilBack(const Context& ctx, client::Fleet& fleet, const client::ContextTarget& target,
                    bool seen_away, absl::Time deadline, absl::Duration timeout) {
  static const std::string method =
      absl::StrCat("/", mv::MachineService::service_full_name(), "/WatchStatus");
  auto [watch, end_watch] = Context::WithDeadline(ctx, deadline);
  while (true) {
    Expected<std::shared_ptr<grpc::Channel>> channel = fleet.Connection(target);
    if (!channel) return channel.error();
    bool back = false;
    // A stream that fails or ends means the machine is away: it is watched
    // again after the pause below, until the deadline.
    (void)client::ReadStream<mv::WatchStatusResponse>(
        watch, *channel, method, mv::WatchStatusRequest(),
        [&](const mv::WatchStatusResponse& response) {
          const mv::MachineStatus& status = response.status();
          if (status.stage() != mv::MACHINE_STAGE_RUNNING) {
            seen_away = true;
          } else if (seen_away && status.ready()) {
            back = true;
            return ErrCanceled();  // ends the stream: nothing more to see
          }
          return Error();
        });
    if (back) break;
    seen_away = true;
    // A channel whose connection failed waits minutes before it tries
    // again; a machine coming back is to be seen at once.
    grpc::experimental::ChannelResetConnectionBackoff(channel->get());
    if (watch.WaitFor(kWatchRetry)) {
      end_watch();
      if (Error ended = ctx.Err()) return ended;
      return RpcError(grpc::StatusCode::DEADLINE_EXCEEDED,
                      absl::StrCat(kNotBackWithin, DurationText(timeout)));
    }
  }
  end_watch();
  return Error();
}

// What the progress line counts, updated by the machines' threads.
struct Tally {
  std::atomic<size_t> batch{0};
  std::atomic<size_t> done{0};
  std::atomic<size_t> pending{0};
  std::atomic<size_t> failed{0};
};

}  // namespace

size_t BatchSize::Of(size_t total) const {
  if (!percent) return static_cast<size_t>(value);
  return std::max<size_t>(1, (total * static_cast<size_t>(value) + 99) / 100);
}

Expected<BatchSize> ParseBatchSize(std::string_view text) {
  BatchSize size;
  size.percent = text.ends_with('%');
  if (size.percent) text.remove_suffix(1);
  const bool digits = !text.empty() && std::all_of(text.begin(), text.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || !absl::SimpleAtoi(std::string(text), &size.value) || size.value < 1 ||
      (size.percent && size.value > 100)) {
    return Unexpected(Error::New(kBatchRule));
  }
  return size;
}

std::string DurationText(absl::Duration d) {
  if (d < absl::Seconds(1)) return absl::FormatDuration(d);
  const int64_t hours = absl::IDivDuration(d, absl::Hours(1), &d);
  const int64_t minutes = absl::IDivDuration(d, absl::Minutes(1), &d);
  std::string text;
  if (hours > 0) absl::StrAppend(&text, hours, "h");
  if (hours > 0 || minutes > 0) absl::StrAppend(&text, minutes, "m");
  absl::StrAppend(&text, absl::FDivDuration(d, absl::Seconds(1)), "s");
  return text;
}

Error RolloutOptions::Check(const commandtree::CommandEnv& env) const {
  if (wait && !can_wait) {
    return Error::New(absl::StrCat("--wait cannot be used with ", command,
                                   ": a machine that shuts down does not come back"));
  }
  if (env.Given("wait-timeout") && !wait) return Error::New("--wait-timeout needs --wait");
  if (env.Given("max-failed") && batch.empty() && !wait) {
    return Error::New("--max-failed needs --batch or --wait");
  }
  return Error();
}

Error RolloutOptions::RefuseWith(const commandtree::CommandEnv& env, std::string_view flag) {
  for (const char* rollout : {"batch", "wait", "wait-timeout", "max-failed", "reboot"}) {
    if (env.Given(rollout)) {
      return Error::New(absl::StrCat("--", rollout, " cannot be used with ", std::string(flag)));
    }
  }
  return Error();
}

void AddRolloutFlags(commandtree::Command& cmd, RolloutOptions* options, bool can_wait) {
  const std::string path = cmd.Path();
  options->command = path.substr(path.rfind(' ') + 1);
  options->can_wait = can_wait;
  cmd.AddFlag(&options->batch,
              {.name = "batch",
               .help = "ask the machines in batches of N or P% of them, one batch after the other",
               .check = [](const std::string& text) {
                 return ParseBatchSize(text) ? std::string() : std::string(kBatchRule);
               }});
  cmd.AddFlag(&options->max_failed,
              {.name = "max-failed",
               .help = "start no further batch once more than this many machines have failed",
               .default_value = 0,
               .min = 0,
               .max = 1000000});
  if (!can_wait) {
    cmd.AddFlag(&options->wait,
                {.name = "wait", .help = "refused: a machine that shuts down does not come back"});
    return;
  }
  cmd.AddFlag(
      &options->wait,
      {.name = "wait", .help = "end a batch only when its machines are back in RUNNING and ready"});
  cmd.AddFlag(&options->wait_timeout,
              {.name = "wait-timeout",
               .help = "how long a batch may take to come back",
               .default_value = absl::Minutes(10),
               .check = [](const absl::Duration& d) {
                 return d > absl::ZeroDuration() ? std::string() : std::string("must be positive");
               }});
}

RolloutOutcome RunBatches(
    const commandtree::CommandEnv& env, client::Fleet& fleet, const FanOutTableOptions& fan_out,
    const RolloutOptions& options, std::string_view pending,
    const std::function<RolloutAnswer(size_t, const Context&,
                                      const std::shared_ptr<grpc::Channel>&)>& ask) {
  const std::vector<client::ContextTarget> targets = fleet.Targets();
  const size_t total = targets.size();
  RolloutOutcome outcome{.errors = std::vector<Error>(total), .back = std::vector<bool>(total)};
  if (total == 0) return outcome;
  const size_t per_batch =
      options.batch.empty() ? total : std::max<size_t>(1, ParseBatchSize(options.batch)->Of(total));
  const size_t batches = (total + per_batch - 1) / per_batch;

  Tally tally;
  output::ProgressLine progress(env.err_is_terminal ? &env.err : nullptr, [&] {
    return absl::StrCat(fan_out.progress_name, ": batch ", tally.batch.load(), "/", batches, " · ",
                        tally.done.load(), " done · ", tally.pending.load(), " ",
                        std::string(pending), " · ", tally.failed.load(), " failed");
  });
  std::counting_semaphore<> calls(fan_out.parallel);

  // One machine: its call, when a slot is free, then the wait for it.
  auto roll = [&](size_t index, absl::Time deadline) -> Error {
    RolloutAnswer answer;
    calls.acquire();
    if (Error ended = env.ctx.Err()) {
      answer.err = ended;
    } else if (Expected<std::shared_ptr<grpc::Channel>> channel = fleet.Connection(targets[index]);
               !channel) {
      answer.err = channel.error();
    } else {
      auto [request, cancel] = fleet.RequestContext(env.ctx);
      answer = ask(index, request, *channel);
      cancel();
    }
    calls.release();
    if (answer.err || !options.wait) return answer.err;
    ++tally.pending;
    Error err = WaitUntilBack(env.ctx, fleet, targets[index], !answer.restarts, deadline,
                              options.wait_timeout);
    --tally.pending;
    outcome.back[index] = !err;
    return err;
  };

  size_t failed = 0;
  size_t next = 0;
  for (size_t batch = 1; next < total; ++batch) {
    if (env.ctx.Done() || failed > static_cast<size_t>(options.max_failed)) break;
    tally.batch = batch;
    const size_t first = next;
    next = std::min(total, first + per_batch);
    const absl::Time deadline = absl::Now() + options.wait_timeout;
    std::vector<std::thread> machines;
    for (size_t i = first; i < next; ++i) {
      machines.emplace_back([&, i] {
        outcome.errors[i] = roll(i, deadline);
        ++(outcome.errors[i] ? tally.failed : tally.done);
        fleet.Release(targets[i]);
      });
    }
    for (std::thread& machine : machines) machine.join();
    const size_t batch_failed =
        std::count_if(outcome.errors.begin() + first, outcome.errors.begin() + next,
                      [](const Error& err) { return static_cast<bool>(err); });
    failed += batch_failed;
    if (!env.err_is_terminal) {
      // A broken error stream shows again in the failure lines.
      (void)WriteTo(env.err, absl::StrCat("batch ", batch, "/", batches, ": ",
                                          Counted(next - first - batch_failed, "machine"),
                                          options.wait ? " back, " : " answered, ", batch_failed,
                                          " failed\n"));
    }
  }
  progress.Stop();

  const Error never_asked = env.ctx.Done()
                                ? env.ctx.Err()
                                : RpcError(grpc::StatusCode::ABORTED,
                                           absl::StrCat("not started: the rollout stopped after ",
                                                        Counted(failed, "failed machine")));
  std::fill(outcome.errors.begin() + next, outcome.errors.end(), never_asked);
  return outcome;
}

}  // namespace nimb::runner
