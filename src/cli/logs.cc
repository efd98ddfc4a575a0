// logs: prints one log of one machine, optionally following it.
#include <atomic>
#include <memory>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "diagnostics/v1alpha1/diagnostics.grpc.pb.h"
#include "src/api/limits.h"
#include "src/base/output.h"
#include "src/base/rpc_status.h"
#include "src/base/text.h"
#include "src/cli/command_families.h"
#include "src/cli/logs_prefix.h"
#include "src/client/call.h"
#include "src/client/methods.h"
#include "src/runner/single_target.h"

namespace nimb::cli {

namespace dv = diagnostics::v1alpha1;

Error CheckTailLines(uint32_t tail) {
  if (tail <= api::kMaxTailLines) return Error();
  return Error::New(absl::StrCat("tail must not exceed ", api::kMaxTailLines, " lines"));
}

Expected<dv::LogSource> ParseLogSource(const std::string& source) {
  if (source == "dmesg") return dv::LOG_SOURCE_DMESG;
  if (source == "k3s") return dv::LOG_SOURCE_K3S;
  if (source == "nimbd") return dv::LOG_SOURCE_NIMBD;
  return Unexpected(Error::New(
      absl::StrCat("invalid log source ", Quote(source), ": must be dmesg, k3s, or nimbd")));
}

namespace {

struct LogsOptions {
  uint32_t tail = 100;
  bool follow = false;
};

// Receives the stream entry by entry, printing each entry's data and a
// line break. An interrupt of the command ends an open stream quietly.
Error StreamLogs(const commandtree::CommandEnv& env, const Context& request,
                 const std::shared_ptr<grpc::Channel>& channel,
                 const dv::LogsRequest& logs_request) {
  // A signal before the stream opens fails the command like any call.
  if (Error ended = request.Err()) {
    return RpcError(ended.Is(ErrDeadlineExceeded()) ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                    : grpc::StatusCode::CANCELLED,
                    ended.message());
  }
  // gRPC starts a stream at once and connects afterwards, so the stream is
  // open only once the connection is up; the state is taken when the
  // interrupt arrives, before the call itself is cancelled (callbacks run
  // in the order they were registered).
  auto open_at_interrupt = std::make_shared<std::atomic<bool>>(false);
  const Context::CallbackId interrupt_id = request.OnCancel(
      [channel, open_at_interrupt] { open_at_interrupt->store(client::ConnectionUp(*channel)); });
  absl::Cleanup forget_interrupt = [&] { request.RemoveCallback(interrupt_id); };
  Error err =
      client::ReadStream<dv::LogsResponse>(request, channel, client::methods::kLogs.path,
                                           logs_request, [&](const dv::LogsResponse& response) {
                                             if (!response.has_entry()) return Error();
                                             std::string line = response.entry().data();
                                             line += '\n';
                                             return WriteTo(env.out, line);
                                           });
  if (err && env.ctx.Err() && open_at_interrupt->load()) return Error();
  return err;
}

}  // namespace

void AddLogsCommand(commandtree::Command& root, runner::FleetProvider provider) {
  root.AddCommand(
      "logs <dmesg|k3s|nimbd>", "Read machine logs", [provider](commandtree::Command& cmd) {
        auto options = std::make_shared<LogsOptions>();
        auto prefixed = std::make_shared<PrefixedLogsOptions>();
        cmd.SetManualDescription(
            "Print the last lines of a machine's log (the kernel's, k3s's or the\n"
            "management daemon's) and, with --follow, new lines as they come until\n"
            "interrupted.");
        cmd.AddExample("Follow the daemon's log of one machine:",
                       "nimbctl -n 10.0.0.5 logs nimbd -f");
        // The log source is refused before any flag's value.
        cmd.AddCheck([](const commandtree::CommandEnv& env) {
          Expected<dv::LogSource> source = ParseLogSource(env.args[0]);
          return source ? Error() : source.error();
        });
        cmd.AddFlag(&options->tail,
                    {.name = "tail",
                     .help = "number of existing lines to read",
                     .default_value = 100,
                     .final_check = CheckTailLines,
                     .limit = absl::StrCat("at most ", api::kMaxTailLines, " lines")});
        cmd.AddFlag(&options->follow,
                    {.name = "follow", .shorthand = 'f', .help = "follow new log entries"});
        AddPrefixedLogsFlags(cmd, prefixed.get());
        cmd.CompleteArgs(commandtree::Completion::Words({"dmesg", "k3s", "nimbd"}));
        cmd.SetAction(
            [provider, options, prefixed](const commandtree::CommandEnv& env) -> Error {
              dv::LogsRequest request;
              request.set_source(*ParseLogSource(env.args[0]));  // checked before the action
              request.set_tail_lines(options->tail);
              request.set_follow(options->follow);
              if (PrefixedLogsRequested(*prefixed)) {
                return RunPrefixedLogs(env, provider, *prefixed, request);
              }
              return runner::RunSingleTarget(
                  env, provider, "logs",
                  [&](const Context& ctx, const std::shared_ptr<grpc::Channel>& channel) {
                    return StreamLogs(env, ctx, channel, request);
                  });
            },
            1);
      });
}

}  // namespace nimb::cli
