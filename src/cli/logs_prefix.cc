/*
 * Answers a log request over a fleet, writing formatted lines either merged after the streams end
 * or live while they stay open. RunPrefixedLogs settles filter, style and colour in a LogsView
 * before it asks for the fleet, so a bad pattern is refused first, and it closes the fleet once
 * the run is over. PrintMerged gathers one BoundedLog per target through FanOut, then joins and
 * sorts them. Follow registers callbacks on a Follower, and these share one FollowedOutput. Both
 * paths identify a target by its position in fleet.Targets(), the order from which the line format
 * is built.
 */
#include "src/cli/logs_prefix.h"

#include <grpcpp/channel.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "src/base/output.h"
#include "src/cli/followed_output.h"
#include "src/cli/log_lines.h"
#include "src/client/call.h"
#include "src/client/factory.h"
#include "src/client/fan_out.h"
#include "src/client/machine_streams.h"
#include "src/client/methods.h"
#include "src/output/cells.h"
#include "src/output/failures.h"
#include "src/output/target_names.h"
#include "src/runner/color_flag.h"
#include "src/runner/output_flag.h"
#include "src/runner/parallel_flag.h"
#include "src/runner/single_target.h"

namespace nimb::cli {

namespace {

namespace dv = diagnostics::v1alpha1;

// Lines printed together without --follow.
constexpr size_t kWriteBatchBytes = 64 << 10;

// What the run shows and how, settled before any connection.
struct LogsView {
  LogFilter filter;
  LogLineStyle style;
  bool color;
};

Expected<LogsView> ResolveView(const commandtree::CommandEnv& env,
                               const PrefixedLogsOptions& options) {
  Expected<LogFilter> filter = LogFilter::New(options.grep, options.exclude, options.since);
  if (!filter) return Unexpected(filter.error());
  const bool terminal = env.out_is_terminal;
  // Returns before the colour flag is consulted, so --color always puts no escape codes into JSON.
  if (options.output.format() == output::OutputFormat::kJson) {
    return LogsView{*filter, LogLineStyle::kJson, false};
  }
  // Style and colour are chosen separately: through a pipe with --color always the style is
  // kPlain, yet colour is on.
  return LogsView{*filter, terminal ? LogLineStyle::kTerminal : LogLineStyle::kPlain,
                  options.color.Enabled(terminal)};
}

// One target's lines without --follow, newest kept within the bounds.
class BoundedLog {
 public:
  // With a bound of 0, Add drops each line as soon as it is pushed, because one line already
  // exceeds it.
  explicit BoundedLog(size_t max_lines = 0) : max_lines_(max_lines) {}

  // Takes the size before the line is moved away. With a bound of 2, adding a, b and c pops a and
  // leaves b and c.
  void Add(LogLine line) {
    bytes_ += line.data.size();
    lines_.push_back(std::move(line));
    // A single line over the byte bound pushes out everything, itself included, which leaves the
    // log empty and bytes_ at 0.
    while (!lines_.empty() && (lines_.size() > max_lines_ || bytes_ > kMaxBufferedBytesPerTarget)) {
      bytes_ -= lines_.front().data.size();
      lines_.pop_front();
    }
  }
  // Changes made through this reference do not reach bytes_, so nothing may be added once the
  // caller has moved lines out or cleared them.
  std::deque<LogLine>& lines() { return lines_; }

 private:
  size_t max_lines_;
  size_t bytes_ = 0;
  std::deque<LogLine> lines_;
};

// The line format of the fleet's targets, each named with its context
// when there are several.
LogLineFormat FleetLineFormat(const client::Fleet& fleet, const PrefixedLogsOptions& options,
                              const LogsView& view) {
  std::vector<std::string> targets, contexts;
  for (client::ContextTarget& target : fleet.Targets()) {
    targets.push_back(std::move(target.target));
    contexts.push_back(std::move(target.context));
  }
  if (fleet.members().size() < 2) contexts.clear();
  return LogLineFormat(std::move(targets), std::move(contexts), options.prefix, view.style,
                       view.color);
}

// Filters entries as they arrive and sorts only after the fan-out has returned. Failed targets do
// not hold back the lines of the others: their errors are written last, and that call's result is
// the command's.
Error PrintMerged(const commandtree::CommandEnv& env, const PrefixedLogsOptions& options,
                  const LogsView& view, client::Fleet& fleet, const dv::LogsRequest& request) {
  // Taken once, so --since measures every target against the same instant and a slow stream does
  // not age its own entries out.
  const absl::Time now = absl::Now();
  auto results = client::FanOut(
      env.ctx, fleet, options.parallel,
      [&](const Context& ctx, const std::string&,
          const std::shared_ptr<grpc::Channel>& channel) -> Expected<BoundedLog> {
        // The filter runs before Add, so only lines that will be shown count towards the bounds.
        BoundedLog log(request.tail_lines());
        Error err = client::ReadStream<dv::LogsResponse>(
            ctx, channel, client::methods::kLogs.path, request,
            [&](const dv::LogsResponse& response) {
              if (!response.has_entry()) return Error();
              const absl::Time time = client::EntryTime(response.entry());
              if (view.filter.Shows(time, response.entry().data(), now)) {
                // The callback does not know its target's position; the merge below sets the real
                // index.
                log.Add(
                    LogLine{.target_index = 0, .timestamp = time, .data = response.entry().data()});
              }
              return Error();
            });
        // A stream that breaks midway gives up the lines it had already delivered: the target
        // yields an error in place of a partial log.
        if (err) return Unexpected(err);
        return log;
      });
  std::vector<LogLine> merged;
  // Appending target by target is what lets the stable sort settle ties: equal timestamps keep
  // target order, and within one target the order of arrival.
  for (size_t i = 0; i < results.size(); ++i) {
    for (LogLine& line : results[i].value.lines()) {
      line.target_index = i;
      merged.push_back(std::move(line));
    }
    results[i].value.lines().clear();
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [](const LogLine& a, const LogLine& b) { return a.timestamp < b.timestamp; });
  const LogLineFormat format = FleetLineFormat(fleet, options, view);
  std::string batch;
  for (const LogLine& line : merged) {
    batch += format.Line(line);
    // The size is checked after a whole line is added, so a batch may pass the limit by part of a
    // line but never splits one.
    if (batch.size() < kWriteBatchBytes) continue;
    if (Error err = WriteTo(env.out, std::exchange(batch, {}))) return err;
  }
  // Writes what stayed below the limit. A failed write, here or above, returns before the target
  // errors are reported.
  if (Error err = WriteTo(env.out, batch)) return err;
  return output::WriteTargetErrors(env.err, results);
}

// Lost or unreachable targets only produce notes; the result is that of sink.Close() alone.
Error Follow(const commandtree::CommandEnv& env, const PrefixedLogsOptions& options,
             const LogsView& view, client::Fleet& fleet, const dv::LogsRequest& request) {
  // The sink gets the function that cancels this context, the same one the follower's streams run
  // under.
  auto [ctx, stop] = Context::WithCancel(env.ctx);
  FollowedOutput sink(env.out, env.err, stop);
  const LogLineFormat format = FleetLineFormat(fleet, options, view);
  const std::vector<client::ContextTarget> targets = fleet.Targets();
  // Same threshold as in FleetLineFormat, so notes and lines name a target's context in the same
  // cases.
  const bool several = fleet.members().size() > 1;
  {
    // The inner scope destroys the follower before the sink is closed, and before the sink, format
    // and targets that its callbacks refer to go away.
    client::Follower follower(ctx, fleet, client::LogFollowOptions(options.parallel));
    for (size_t i = 0; i < targets.size(); ++i) {
      const client::ContextTarget& target = targets[i];
      // Local to one pass of the loop, so the callbacks copy it, as they copy i.
      const std::string name =
          output::PrintableCell(output::TargetName(target.context, target.target, several));
      client::FollowLog(
          follower, target, request,
          {.entry =
               [&, i](absl::Time time, const std::string& data) {
                 // Age is measured when the entry arrives, not from the start of the run, since a
                 // followed log has no fixed end.
                 if (!view.filter.Shows(time, data, absl::Now())) return;
                 sink.Line(
                     format.Line(LogLine{.target_index = i, .timestamp = time, .data = data}));
               },
           .lost =
               [&sink, name](const Error& err) {
                 sink.Note(absl::StrCat(name, ": stream lost: ", output::FailureText(err),
                                        "; reconnecting\n"));
               },
           .unreachable =
               [&sink, name](const Error& err) {
                 sink.Note(absl::StrCat(name, ": ", output::FailureText(err), "; retrying\n"));
               },
           .back = [&sink, name] { sink.Note(name + ": stream back\n"); },
           .back_after_gap =
               [&sink, name](absl::Time last, absl::Time first) {
                 sink.Note(absl::StrCat(name, ": stream back; entries between ", LogTimestamp(last),
                                        " and ", LogTimestamp(first), " may be missing\n"));
               }});
    }
    follower.Wait();
  }
  return sink.Close();
}

}  // namespace

// The flags write through this pointer, so the options must outlive the command's parsing; the
// caller shares their ownership with its action.
void AddPrefixedLogsFlags(commandtree::Command& cmd, PrefixedLogsOptions* options) {
  cmd.AddFlag(&options->prefix,
              {.name = "prefix",
               .shorthand = 'p',
               .help = "read every target's log, each line marked with its target"});
  runner::AddParallelFlag(cmd, &options->parallel, "connect to");
  runner::AddLineOutputFlag(cmd, &options->output);
  runner::AddColorFlag(cmd, &options->color);
  cmd.OrderFlagChecks({"color", "output"});
  // A comma belongs to the pattern: a{1,2} has to stay one pattern, not become two broken halves.
  cmd.AddFlag(&options->grep, {.name = "grep",
                               .help = "show only entries matching this RE2 pattern (repeatable)",
                               .split_at_commas = false});
  cmd.AddFlag(&options->exclude, {.name = "exclude",
                                  .help = "hide entries matching this RE2 pattern (repeatable)",
                                  .split_at_commas = false});
  cmd.AddFlag(&options->since, {.name = "since",
                                .help = "show only entries newer than this duration",
                                .check = [](const absl::Duration& since) {
                                  // An empty string accepts the value. Zero passes and stands for
                                  // no age limit.
                                  return since >= absl::ZeroDuration() ? ""
                                                                       : "must not be negative";
                                }});
}

// --color and --parallel do not count, nor do -o table and --since 0s, which equal the defaults:
// with these alone the command keeps its plain stream.
bool PrefixedLogsRequested(const PrefixedLogsOptions& options) {
  return options.prefix || options.output.format() != output::OutputFormat::kTable ||
         !options.grep.empty() || !options.exclude.empty() || options.since != absl::ZeroDuration();
}

Error RunPrefixedLogs(const commandtree::CommandEnv& env, const runner::FleetProvider& provider,
                      const PrefixedLogsOptions& options, const dv::LogsRequest& request) {
  Expected<LogsView> view = ResolveView(env, options);
  if (!view) return view.error();
  Expected<std::unique_ptr<client::Fleet>> fleet = provider();
  if (!fleet) return fleet.error();
  const size_t targets = (*fleet)->Targets().size();
  // Checked on the target count before any stream opens, so --grep on two targets is refused
  // without a call.
  Error err = options.prefix ? Error() : runner::RequireOneTarget("logs", targets);
  if (!err) {
    err = request.follow() ? Follow(env, options, *view, **fleet, request)
                           : PrintMerged(env, options, *view, **fleet, request);
  }
  // Reached after a refusal or a failed run too, so the fleet is closed in each case and an error
  // from closing is not lost.
  return Join({err, (*fleet)->Close()});
}

}  // namespace nimb::cli
