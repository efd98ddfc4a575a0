// support: one archive with what it takes to look into a fleet's trouble
// later. For every selected machine it holds the answers of version,
// status, metrics, network and k3s status as -o json prints them, the
// configuration as get-config shows it with every secret hidden, and the
// last lines of every log; summary.json says what was collected and what
// failed.
//
// Machines are collected --parallel at a time, each item of a machine in
// turn with the per-request timeout of its own. Small items are written to
// the archive as soon as they arrive. A log is spooled to an unnamed file
// beside the archive while it streams (see spool_file.h for why) and copied
// into the archive once complete, so memory stays bounded by the number of
// machines in flight, whatever the size of the fleet and of its logs.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "cluster/v1alpha1/cluster.pb.h"
#include "diagnostics/v1alpha1/diagnostics.pb.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/api/limits.h"
#include "src/base/output.h"
#include "src/base/rpc_status.h"
#include "src/base/text.h"
#include "src/cli/command_families.h"
#include "src/cli/inspection_outputs.h"
#include "src/cli/logs_prefix.h"
#include "src/cli/spool_file.h"
#include "src/cli/support_archive.h"
#include "src/client/call.h"
#include "src/client/fan_out.h"
#include "src/client/methods.h"
#include "src/machineconfig/config.h"
#include "src/machineconfig/redaction.h"
#include "src/output/cells.h"
#include "src/output/failures.h"
#include "src/output/output_format.h"
#include "src/output/progress.h"
#include "src/runner/fan_out_table.h"

namespace nimb::cli {
namespace {

namespace mv = machine::v1alpha1;
namespace cv = cluster::v1alpha1;
namespace dv = diagnostics::v1alpha1;

// The most of one log an archive keeps; a log cut there is marked
// truncated in the summary.
constexpr uint64_t kMaxLogBytes = uint64_t{16} << 20;

struct SupportOptions {
  std::string output;
  uint32_t tail = api::kMaxTailLines;
  runner::FanOutTableOptions fan_out;
};

// What became of one item of one machine: stored as `file`, or failed.
struct Item {
  std::string name = {};
  std::string file = {};
  uint64_t size = 0;
  std::optional<bool> truncated = {};  // logs only
  Error err = {};
};

// The state one run shares between the machines' workers.
struct Collection {
  const common::v1alpha1::VersionInfo& build;  // this program's
  const Context& ctx;                          // the run's: cancelled on a fatal error
  client::Fleet& fleet;
  SupportArchive& archive;
  uint32_t tail;
  std::atomic<size_t> machines_done{0};
  std::atomic<uint64_t> bytes{0};
  std::mutex mu{};
  Error fatal{};  // guarded by mu: the archive cannot be written
  CancelFunc cancel_run{};

  // Records the first fatal error and stops every worker.
  void Fail(const Error& err) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!fatal) fatal = err;
    }
    cancel_run();
  }
};

std::string Folder(const client::ContextTarget& target) {
  return absl::StrCat(ArchiveComponent(target.context), "/", ArchiveComponent(target.target));
}

// A failure that says the machine itself cannot be reached, rather than
// that it cannot give one item: nothing more is asked of it.
bool MachineUnreachable(const Error& err) {
  const int code = output::FailureStatus(err).code;
  return code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DEADLINE_EXCEEDED ||
         code == grpc::StatusCode::CANCELLED;
}

// Collects every item of one machine on a fan-out worker.
class MachineCollector {
 public:
  MachineCollector(Collection& run, const client::ContextTarget& target)
      : run_(run), target_(target), folder_(Folder(target)) {}

  // The items in order, or the error of the first when the machine cannot
  // be reached at all.
  Expected<std::vector<Item>> Collect() {
    std::vector<Item> items;
    items.push_back(Document(
        "version", "version.json", client::methods::kGetVersion, ServerVersionResults(),
        [this](const std::string& servers) { return VersionDocument(run_.build, servers); }));
    if (items.back().err && MachineUnreachable(items.back().err)) {
      return Unexpected(items.back().err);
    }
    items.push_back(
        Document("status", "status.json", client::methods::kGetStatus, StatusResults()));
    items.push_back(
        Document("metrics", "metrics.json", client::methods::kGetMetrics, MetricsResults()));
    items.push_back(
        Document("network", "network.json", client::methods::kGetNetworkStatus, NetworkResults()));
    items.push_back(Document("k3s-status", "k3s-status.json", client::methods::kGetK3sStatus,
                             K3sStatusResults()));
    items.push_back(Configuration());
    items.push_back(Log("nimbd", dv::LOG_SOURCE_NIMBD));
    items.push_back(Log("k3s", dv::LOG_SOURCE_K3S));
    items.push_back(Log("dmesg", dv::LOG_SOURCE_DMESG));
    return items;
  }

 private:
  // `call(request_context, channel)` on the machine, with a request
  // timeout of its own.
  template <class Call>
  auto OnMachine(Call&& call) {
    return client::OnTarget(run_.ctx, run_.fleet, target_, std::forward<Call>(call));
  }

  // One answer of `method` to its empty request.
  template <class Request, class Response>
  Expected<Response> Ask(client::UnaryMethod<Request, Response> method) {
    return OnMachine([&](const Context& request, const std::shared_ptr<grpc::Channel>& channel) {
      return client::UnaryCall(request, *channel, method, Request());
    });
  }

  // One answer as `-o json` of its command prints it for this machine
  // alone; `document`, when given, wraps that array as the command does.
  template <class Request, class Response>
  Item Document(std::string name, const std::string& file,
                client::UnaryMethod<Request, Response> method,
                const output::ResultsOutput<Response>& shown,
                std::function<Expected<std::string>(const std::string&)> document = nullptr) {
    Expected<Response> response = Ask(method);
    if (!response) return Failed(std::move(name), response.error());
    std::vector<client::TargetResult<Response>> results(1);
    results[0].target = target_.target;
    results[0].value = *std::move(response);
    Expected<std::string> json = output::ResultsJson(results, shown);
    if (json && document) json = document(*json);
    if (!json) return Failed(std::move(name), json.error());
    std::ostringstream text;
    if (Error err = output::WriteStructured(text, output::OutputFormat::kJson, *json)) {
      return Failed(std::move(name), err);
    }
    return Store(std::move(name), file, text.str());
  }

  // The configuration as get-config prints it, but with every secret
  // replaced by the marker whether or not the machine hid it already: an
  // archive is made to be handed on.
  Item Configuration() {
    Expected<mv::GetConfigurationResponse> response = Ask(client::methods::kGetConfiguration);
    if (!response) return Failed("config", response.error());
    Expected<machineconfig::MachineConfig> config = machineconfig::Load(response->yaml());
    if (!config) {
      return Failed("config", Error::Wrap("load the machine's configuration", config.error()));
    }
    machineconfig::MachineConfig hidden = machineconfig::Redacted(*std::move(config));
    Expected<std::string> text = machineconfig::Marshal(&hidden);
    if (!text) return Failed("config", text.error());
    return Store("config", "config.yaml", *text);
  }

  // The last --tail lines of one log, each entry as `logs` prints it, cut
  // at kMaxLogBytes.
  Item Log(const std::string& source_name, dv::LogSource source) {
    const std::string name = absl::StrCat("logs/", source_name);
    Expected<std::unique_ptr<SpoolFile>> spool = SpoolFile::Create(run_.archive.directory());
    if (!spool) return Fatal(name, spool.error());
    dv::LogsRequest logs_request;
    logs_request.set_source(source);
    logs_request.set_tail_lines(run_.tail);
    bool truncated = false;
    const Error cap_reached = Error::New("log cut at its size limit");
    Error spool_failed;
    Error err =
        OnMachine([&](const Context& request, const std::shared_ptr<grpc::Channel>& channel) {
          return client::ReadStream(request, channel, client::methods::kLogs, logs_request,
                                    [&](const dv::LogsResponse& response) -> Error {
                                      if (!response.has_entry()) return Error();
                                      std::string line =
                                          absl::StrCat(response.entry().data(), "\n");
                                      const uint64_t room = kMaxLogBytes - (*spool)->size();
                                      if (line.size() > room) {
                                        truncated = true;
                                        line.resize(room);
                                      }
                                      if (Error append_err = (*spool)->Append(line)) {
                                        spool_failed = append_err;
                                        return append_err;
                                      }
                                      return truncated ? cap_reached : Error();
                                    });
        });
    if (spool_failed) return Fatal(name, spool_failed);
    if (err && !err.Is(cap_reached)) return Failed(name, err);
    Item item = StoreSpooled(name, absl::StrCat("logs/", source_name, ".log"), **spool);
    item.truncated = truncated;
    return item;
  }

  Item Failed(std::string name, const Error& err) { return {.name = std::move(name), .err = err}; }

  // An error of this program's own files, which ends the whole run.
  Item Fatal(std::string name, const Error& err) {
    run_.Fail(err);
    return Failed(std::move(name), err);
  }

  Item Store(std::string name, const std::string& file, std::string_view data) {
    const std::string path = absl::StrCat(folder_, "/", file);
    if (Error err = run_.archive.Add(path, data)) return Fatal(std::move(name), err);
    run_.bytes += data.size();
    return {.name = std::move(name), .file = path, .size = data.size()};
  }

  Item StoreSpooled(std::string name, const std::string& file, SpoolFile& spool) {
    const std::string path = absl::StrCat(folder_, "/", file);
    if (Error err = run_.archive.AddSpooled(path, spool)) return Fatal(std::move(name), err);
    run_.bytes += spool.size();
    return {.name = std::move(name), .file = path, .size = spool.size()};
  }

  Collection& run_;
  const client::ContextTarget& target_;
  const std::string folder_;
};

std::string ErrorJson(const Error& err) {
  const RpcStatus status = output::FailureStatus(err);
  output::JsonObject failure;
  failure.Add("code", output::JsonString(CodeName(status.code)))
      .Add("message", output::JsonString(output::PrintableCell(status.message)));
  return failure.Text();
}

std::string ItemJson(const Item& item) {
  output::JsonObject json;
  if (item.err) return json.Add("error", ErrorJson(item.err)).Text();
  json.Add("file", output::JsonString(item.file)).Add("size", absl::StrCat(item.size));
  if (item.truncated) json.Add("truncated", output::JsonBool(*item.truncated));
  return json.Text();
}

std::string StringsJson(const std::vector<std::string>& texts) {
  std::vector<std::string> elements;
  for (const std::string& text : texts) elements.push_back(output::JsonString(text));
  return output::JsonArray(elements);
}

// summary.json: this program's version, the time of the run, what was
// selected, and for each target (in target order) each item's file and size
// or its error, or the error that kept the whole machine out.
Expected<std::string> SummaryJson(
    const common::v1alpha1::VersionInfo& build, absl::Time time,
    const runner::ConnectionOptions& connection, const client::Fleet& fleet, uint32_t tail,
    const std::vector<client::TargetResult<std::vector<Item>>>& results) {
  Expected<std::string> version = output::MessageJson(build);
  if (!version) return version;
  std::vector<std::string> contexts;
  for (const client::Fleet::Member& member : fleet.members()) contexts.push_back(member.context);
  output::JsonObject selection;
  selection.Add("contexts", StringsJson(contexts))
      .Add("endpoints", StringsJson(connection.endpoints))
      .Add("nodes", StringsJson(connection.nodes))
      .Add("tail", absl::StrCat(tail));
  std::vector<std::string> targets;
  for (const client::TargetResult<std::vector<Item>>& result : results) {
    output::JsonObject target;
    target.Add("context", output::JsonString(result.context))
        .Add("target", output::JsonString(result.target))
        .Add("folder", output::JsonString(Folder({result.context, result.target})));
    if (result.err) {
      target.Add("error", ErrorJson(result.err));
    } else {
      output::JsonObject items;
      for (const Item& item : result.value) items.Add(item.name, ItemJson(item));
      target.Add("items", items.Text());
    }
    targets.push_back(target.Text());
  }
  output::JsonObject summary;
  summary.Add("version", *version)
      .Add("time",
           output::JsonString(absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", time, absl::UTCTimeZone())))
      .Add("selection", selection.Text())
      .Add("targets", output::JsonArray(targets));
  return summary.Text();
}

// An item's failure under its code, said once: "ITEM: message", without
// the "rpc error: code = ... desc = " of a call's error inside it.
Error ItemFailure(const std::string& prefix, const Error& err) {
  const RpcStatus status = output::FailureStatus(err);
  std::string message = status.message;
  const std::string rpc_text =
      absl::StrCat("rpc error: code = ", CodeName(status.code), " desc = ");
  if (const size_t at = message.find(rpc_text); at != std::string::npos) {
    message.erase(at, rpc_text.size());
  }
  return Error::WithCause(absl::StrCat(prefix, ": ", message), RpcError(status.code, message));
}

// One failure line per machine that could not be reached, per machine that
// stopped answering during the run (its later items fail alike), and per
// item that failed otherwise; returns one error that counts them, each
// failure in its chain. summary.json holds every failure in full.
Error ReportFailures(const commandtree::CommandEnv& env, const std::string& path,
                     const std::vector<client::TargetResult<std::vector<Item>>>& results) {
  std::vector<client::TargetResult<bool>> failures;
  size_t failed = 0, machines = 0;
  for (const client::TargetResult<std::vector<Item>>& result : results) {
    const size_t failed_before = failed;
    // A target without failures keeps its place, so that the lines name
    // the contexts exactly when the run spans several.
    failures.push_back({.target = result.target, .err = result.err, .context = result.context});
    failed += result.err ? 1 : 0;
    for (const Item& item : result.value) {
      if (!item.err) continue;
      const bool gone = MachineUnreachable(item.err);
      failures.push_back(
          {.target = result.target,
           .err = ItemFailure(gone ? "stopped answering at " + item.name : item.name, item.err),
           .context = result.context});
      ++failed;
      if (gone) break;
    }
    machines += failed > failed_before ? 1 : 0;
  }
  Error joined = output::WriteTargetErrors(env.err, failures);
  if (!joined) return Error();
  return Error::WithCause(absl::StrCat(Counted(failed, "failure"), " on ", machines, " of ",
                                       Counted(results.size(), "machine"), "; summary.json in ",
                                       path, " holds each in full"),
                          joined);
}

std::string ProgressText(const Collection& run, size_t total) {
  return absl::StrCat("support: ", run.machines_done.load(), "/", total, " machines \u00b7 ",
                      run.bytes.load() >> 20, " MiB");
}

Error RunSupport(const commandtree::CommandEnv& env, const common::v1alpha1::VersionInfo& build,
                 const runner::FleetProvider& provider, const runner::ConnectionOptions& connection,
                 const SupportOptions& options) {
  const absl::Time now = absl::Now();
  const std::string path =
      options.output.empty()
          ? absl::FormatTime("nimb-support-%Y%m%dT%H%M%SZ.tar.gz", now, absl::UTCTimeZone())
          : options.output;
  Expected<std::unique_ptr<SupportArchive>> archive = SupportArchive::Create(path, now);
  if (!archive) return archive.error();
  Expected<std::unique_ptr<client::Fleet>> fleet = provider();
  if (!fleet) return fleet.error();
  auto [run_ctx, cancel_run] = Context::WithCancel(env.ctx);
  Collection run{.build = build,
                 .ctx = run_ctx,
                 .fleet = **fleet,
                 .archive = **archive,
                 .tail = options.tail,
                 .cancel_run = cancel_run};
  const size_t total = (*fleet)->Targets().size();
  auto results = [&] {
    output::ProgressLine progress(env.err_is_terminal ? &env.err : nullptr,
                                  [&run, total] { return ProgressText(run, total); });
    return client::FanOut(
        run_ctx, **fleet, options.fan_out.parallel,
        [&run](const Context&, const client::ContextTarget& target,
               const std::shared_ptr<grpc::Channel>&) {
          return MachineCollector(run, target).Collect();
        },
        [&run] { ++run.machines_done; });
  }();
  cancel_run();
  Error closed = (*fleet)->Close();
  // Neither an interrupted run nor one whose archive cannot be written
  // leaves anything behind: the archive is discarded as it goes out of
  // scope.
  if (run.fatal) return Join({run.fatal, closed});
  if (Error interrupted = env.ctx.Err()) return Join({interrupted, closed});
  Expected<std::string> summary =
      SummaryJson(build, now, connection, **fleet, options.tail, results);
  if (!summary) return summary.error();
  if (Error err = (*archive)->Add("summary.json", *summary + "\n")) return err;
  if (Error err = (*archive)->Commit()) return err;
  if (Error err = WriteTo(env.out, path + "\n")) return err;
  return Join({ReportFailures(env, path, results), closed});
}

}  // namespace

void AddSupportCommand(commandtree::Command& root, const common::v1alpha1::VersionInfo& build,
                       runner::FleetProvider provider,
                       const runner::ConnectionOptions& connection) {
  root.AddCommand(
      "support", "Collect machines' state and logs into one archive",
      [build, provider, &connection](commandtree::Command& cmd) {
        auto options = std::make_shared<SupportOptions>();
        cmd.SetManualDescription(
            "Collect what it takes to look into trouble later from every target of the\n"
            "selected contexts into one gzip-compressed tar archive: each machine's\n"
            "version, status, metrics, network and k3s status (as -o json prints them),\n"
            "its configuration with every secret hidden, and the last --tail lines of its\n"
            "nimbd, k3s and kernel logs (at most 16 MiB each). Files are laid out as\n"
            "CONTEXT/TARGET/status.json, CONTEXT/TARGET/logs/nimbd.log and so on;\n"
            "summary.json lists what was collected from each machine and what failed.\n"
            "\n"
            "A machine or item that fails gets a line on standard error and makes the\n"
            "command fail, but the archive of the others is still written. The archive is\n"
            "never written over an existing file, is readable by its owner only, and\n"
            "appears only when complete; its path is printed on standard output.");
        cmd.AddExample("Collect the current context's machines:", "nimbctl support");
        cmd.AddExample("Collect two machines of the context prod into a named file:",
                       "nimbctl --context prod -n 10.0.0.5,10.0.0.6 support -o prod.tar.gz");
        cmd.AddFlag(&options->output,
                    {.name = "output",
                     .shorthand = 'o',
                     .help = "archive path (default nimb-support-YYYYMMDDTHHMMSSZ.tar.gz)"});
        cmd.CompleteFlag("output", commandtree::Completion::Files());
        cmd.AddFlag(&options->tail,
                    {.name = "tail",
                     .help = "number of existing lines to read of each log",
                     .default_value = api::kMaxTailLines,
                     .final_check = CheckTailLines,
                     .limit = absl::StrCat("at most ", api::kMaxTailLines, " lines")});
        runner::AddFanOutTableFlags(cmd, &options->fan_out);
        cmd.SetAction(
            [build, provider, options, &connection](const commandtree::CommandEnv& env) -> Error {
              return RunSupport(env, build, provider, connection, *options);
            });
      });
}

}  // namespace nimb::cli
