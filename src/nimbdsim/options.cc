/*
 * Turns nimbd-sim's command line into a checked Options value and hands it to the caller's run
 * function. Flag values first land, as written, in a CommandLine that the flags and the action
 * share. When the action runs, ToOptions sends the text through the public parsers and stops at
 * the first value refused, so run is not called with options that failed a check. Failure rules
 * are matched against method names taken from the compiled protobuf schemas, and status codes
 * against their gRPC names.
 */
#include "src/nimbdsim/options.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/strip.h"
#include "cluster/v1alpha1/cluster.pb.h"
#include "diagnostics/v1alpha1/diagnostics.pb.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/base/rpc_status.h"
#include "src/base/text.h"

namespace nimb::nimbdsim {
namespace {

constexpr std::string_view kUnixScheme = "unix://";

// The services this daemon serves, from their compiled schemas, so that the
// accepted method names follow the protocol files.
std::array<const google::protobuf::ServiceDescriptor*, 3> ServedServices() {
  // A message type of each schema serves as the way to its file descriptor, where the service is
  // looked up by name. The lookup gives null when the file has no service of that name.
  return {machine::v1alpha1::GetStatusRequest::descriptor()->file()->FindServiceByName(
              "MachineService"),
          cluster::v1alpha1::GetK3sStatusRequest::descriptor()->file()->FindServiceByName(
              "ClusterService"),
          diagnostics::v1alpha1::LogsRequest::descriptor()->file()->FindServiceByName(
              "DiagnosticsService")};
}

std::vector<std::string> ServedMethodNames() {
  std::vector<std::string> names;
  for (const google::protobuf::ServiceDescriptor* service : ServedServices()) {
    // The null test in the loop condition makes a service that was not found contribute no names
    // instead of crashing.
    for (int i = 0; service != nullptr && i < service->method_count(); ++i) {
      names.push_back(service->method(i)->name());
    }
  }
  return names;
}

bool ValidPort(std::string_view text) {
  int port = 0;
  // At most five characters keeps the value at 99999 or below, so the conversion cannot overflow
  // and the last comparison decides the range. Port 0 passes.
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(c) != 0; }) &&
         absl::SimpleAtoi(absl::string_view(text.data(), text.size()), &port) && port <= 65535;
}

// Quotes the whole address even when only its host or port is at fault, so the user can recognise
// the argument that was refused.
Error InvalidListenAddress(std::string_view text, std::string_view why) {
  return Error::New(absl::StrFormat("invalid listen address %s: %s", Quote(text), why));
}

}  // namespace

// The checks run from the outside in: scheme, then the split at a colon, then host, then port. The
// first that fails picks the message, so their order decides which fault is reported for a text
// with several.
Expected<ListenAddress> ParseListenAddress(std::string_view text) {
  if (text.starts_with(kUnixScheme)) {
    std::string_view path = text.substr(kUnixScheme.size());
    if (path.empty() || path.front() != '/') {
      return Unexpected(InvalidListenAddress(text, "a Unix socket needs an absolute path"));
    }
    return ListenAddress{.grpc_address = std::string(text), .host = "", .unix_socket = true};
  }
  if (text.find("://") != std::string_view::npos) {
    return Unexpected(InvalidListenAddress(text, "only unix:// may carry a scheme"));
  }
  // The last colon is the separator, since a bracketed IPv6 host has colons of its own: [::1]:7000
  // splits into [::1] and 7000.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Unexpected(InvalidListenAddress(text, "want host:port"));
  }
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  // Only a host wrapped in a full pair of brackets may contain colons. A bare ::1:7000 is
  // ambiguous, as 7000 could be part of the address, so it is refused rather than guessed at.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return Unexpected(InvalidListenAddress(text, "write an IPv6 host in brackets"));
  }
  // Reached both by :50000, with nothing before the colon, and by []:50000, whose brackets were
  // just removed.
  if (host.empty()) return Unexpected(InvalidListenAddress(text, "the host is empty"));
  if (!ValidPort(port)) {
    return Unexpected(InvalidListenAddress(text, "the port must be a number from 0 to 65535"));
  }
  // The two fields differ for IPv6: [::1]:7000 keeps its brackets in grpc_address, while host is
  // plain ::1.
  return ListenAddress{.grpc_address = std::string(text), .host = std::string(host)};
}

Expected<int> ParseStatusCode(std::string_view text) {
  int number = 0;
  // Text that parses as a number is judged by range alone, so 0 and 17 go straight to the error
  // and are not tried as names. A number too large for int does not parse, and then fails the name
  // lookup instead.
  if (absl::SimpleAtoi(absl::string_view(text.data(), text.size()), &number)) {
    if (number >= 1 && number <= 16) return number;
  } else {
    // Display names ("DeadlineExceeded") and canonical names
    // ("DEADLINE_EXCEEDED") compare equal once case and "_" are dropped.
    auto fold = [](std::string_view s) {
      std::string folded;
      for (char c : s) {
        if (c != '_') folded.push_back(absl::ascii_tolower(static_cast<unsigned char>(c)));
      }
      return folded;
    };
    // gRPC spells code 1 CANCELLED; the display name is Canceled.
    const std::string wanted = fold(text) == "cancelled" ? "canceled" : fold(text);
    // Starts at 1 because code 0 is OK, which is no failure; the name OK is therefore refused just
    // as the number 0 is.
    for (int code = 1; code <= 16; ++code) {
      if (fold(CodeName(code)) == wanted) return code;
    }
  }
  return Unexpected(Error::New(absl::StrCat("invalid status code ", Quote(text),
                                            ": want 1 to 16 or a name such as UNAVAILABLE")));
}

Expected<int> ParseLogRate(std::string_view text) {
  constexpr int kMaxLogRate = 100000;
  // Wider than the int returned, so that 3000000000/s still parses and is told the allowed range
  // instead of being called malformed.
  int64_t rate = 0;
  absl::string_view number(text.data(), text.size());
  // ConsumeSuffix shortens number in place, and the conversion after it relies on that: 100/s
  // becomes 100. A bare 100 without the unit is refused.
  if (!absl::ConsumeSuffix(&number, "/s") || !absl::SimpleAtoi(number, &rate)) {
    return Unexpected(Error::New(absl::StrCat("invalid log rate ", Quote(std::string(text)),
                                              ": want entries per second such as 100/s")));
  }
  if (rate < 0 || rate > kMaxLogRate) {
    return Unexpected(Error::New(absl::StrCat("invalid log rate ", Quote(std::string(text)),
                                              ": want 0/s to ", kMaxLogRate, "/s")));
  }
  // The range check above makes this narrowing lossless.
  return static_cast<int>(rate);
}

Expected<std::pair<std::string, int>> ParseFailRule(std::string_view text) {
  // Splits at the first equals sign and leaves the rest to the code: Logs=14=4 yields the code
  // text 14=4, which ParseStatusCode refuses.
  size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    return Unexpected(
        Error::New(absl::StrCat("invalid failure rule ", Quote(text), ": want METHOD=CODE")));
  }
  std::string method(text.substr(0, equals));
  std::vector<std::string> methods = ServedMethodNames();
  // The match is exact and case-sensitive, unlike that of status names. An empty method, as in
  // =14, also ends here, and the error lists the names that would be accepted.
  if (std::find(methods.begin(), methods.end(), method) == methods.end()) {
    return Unexpected(
        Error::New(absl::StrCat("invalid failure rule ", Quote(text), ": unknown method ",
                                Quote(method), " (one of ", absl::StrJoin(methods, ", "), ")")));
  }
  // Numbers and names both come out as a number, so GetStatus=UNAVAILABLE and GetStatus=14 give
  // the same pair. A failure is wrapped so that the message shows the whole rule as well as the
  // bad code.
  Expected<int> code = ParseStatusCode(text.substr(equals + 1));
  if (!code)
    return Unexpected(
        Error::Wrap(absl::StrCat("invalid failure rule ", Quote(text)), code.error()));
  return std::pair{std::move(method), *code};
}

namespace {

// The options as written on the command line, before they are checked.
struct CommandLine {
  std::string config_path;
  std::vector<std::string> listen;
  bool maintenance = false;
  std::string state_dir;
  // Durations and the log rate stay text until ToOptions, which can then quote them as typed when
  // it refuses them.
  std::string latency;
  std::string reboot_time;
  bool fail_after_reboot = false;
  bool reboot_after_apply = false;
  std::vector<std::string> failures;
  bool fleet = false;
  std::string log_rate;
  int preload_log_lines = 0;
};

// Checks in a fixed order (listen addresses, latency, reboot time, failure rules, log rate) and
// returns the first error, so a command line with several mistakes reports one at a time.
Expected<Options> ToOptions(const CommandLine& line) {
  Options options;
  options.config_path = line.config_path;
  options.maintenance = line.maintenance;
  options.state_dir = line.state_dir;
  options.fleet = line.fleet;
  // The default applies only when no --listen was given. An explicit empty value makes the list
  // non-empty, so it goes to ParseListenAddress and is refused.
  const std::vector<std::string> listen =
      line.listen.empty() ? std::vector<std::string>{std::string(kDefaultListenAddress)}
                          : line.listen;
  for (const std::string& text : listen) {
    Expected<ListenAddress> address = ParseListenAddress(text);
    if (!address) return Unexpected(address.error());
    options.listen.push_back(std::move(*address));
  }
  // ParseDuration accepts negative durations such as -1s, hence the separate test. Empty text does
  // not parse, so the flag's default of 0s is what lets a run without --latency pass.
  if (!absl::ParseDuration(line.latency, &options.latency) ||
      options.latency < absl::ZeroDuration()) {
    return Unexpected(
        Error::New("invalid latency \"" + line.latency + "\": want a duration such as 20ms or 1s"));
  }
  // Giving a reboot time at all is what turns on the refusal of calls. Without it the text is not
  // parsed and options.reboot_time keeps its three seconds; with 0s the switch is on and the time
  // is zero.
  options.down_while_rebooting = !line.reboot_time.empty();
  if (options.down_while_rebooting &&
      (!absl::ParseDuration(line.reboot_time, &options.reboot_time) ||
       options.reboot_time < absl::ZeroDuration())) {
    return Unexpected(Error::New("invalid reboot time \"" + line.reboot_time +
                                 "\": want a duration such as 2s or 1m"));
  }
  options.fail_after_reboot = line.fail_after_reboot;
  options.reboot_after_apply = line.reboot_after_apply;
  for (const std::string& text : line.failures) {
    Expected<std::pair<std::string, int>> rule = ParseFailRule(text);
    if (!rule) return Unexpected(rule.error());
    // Assignment lets a later rule for the same method replace an earlier one: --fail Logs=14
    // --fail Logs=4 leaves 4.
    options.failures[rule->first] = rule->second;
  }
  Expected<int> log_rate = ParseLogRate(line.log_rate);
  if (!log_rate) return Unexpected(log_rate.error());
  options.log_rate = *log_rate;
  // Copied unchecked, because the flag itself declares the bounds 0 to 10000.
  options.preload_log_lines = line.preload_log_lines;
  return options;
}

}  // namespace

std::unique_ptr<commandtree::Command> NewCommand(std::function<Error(const Options&)> run) {
  using commandtree::Completion;
  auto command = std::make_unique<commandtree::Command>(
      "nimbd-sim", "Serve the machine API on this host from a machine configuration");
  command->SetDescription(
      "nimbd-sim is a small machine daemon for trying nimbctl(1) and for testing it\n"
      "without a fleet. It reads a machine configuration, checks it as nimbctl\n"
      "validate config does, and serves the machine API with the configuration's\n"
      "certificates: mutual TLS that trusts the configuration's certificate\n"
      "authority, or with --maintenance a self-signed certificate without client\n"
      "authentication, whose SPKI SHA-256 fingerprint it prints for nimbctl\n"
      "--cert-fingerprint.\n"
      "\n"
      "Once every address is bound it prints one line \"listening on ADDRESS\" per\n"
      "address, preceded in maintenance mode by \"maintenance fingerprint: ...\", and\n"
      "then \"ready\". Log lines go to standard error. A reboot or shutdown shows its\n"
      "stage for three seconds while still answering calls; with --reboot-time a\n"
      "reboot lasts that long instead, and every new call is answered Unavailable\n"
      "until it is over. With --fail-after-reboot the machine comes back from a\n"
      "reboot not ready; with --reboot-after-apply it reboots by itself after\n"
      "applying a configuration that requires a reboot. An applied configuration\n"
      "is kept in the state directory.\n"
      "SIGINT or SIGTERM stops the daemon.\n"
      "\n"
      "With --fleet each --listen address is a machine of its own, so that one\n"
      "process stands in for a fleet: the machines are named after the\n"
      "configuration's node with their position (NAME-1, NAME-2, ... in the order\n"
      "given), and each has its own state, in a directory of its name under\n"
      "--state-dir. Without it, every address serves the one machine.\n"
      "\n"
      "--fail names an operation (such as GetStatus or Logs) and a gRPC status code\n"
      "by number, by canonical name (UNAVAILABLE) or by display name (Unavailable).\n"
      "\n"
      "Exit status: 0 when stopped by a signal, 2 when the machine configuration is\n"
      "invalid, 1 on any other failure.");
  command->AddManSection(
      {"EXIT STATUS",
       {{"0", "Stopped by SIGINT or SIGTERM."},
        {"1", "Any other failure, such as an address that cannot be bound."},
        {"2", "The machine configuration is invalid; its violations are listed."}}});
  command->AddManSection(
      {"FILES",
       {{"STATE-DIR", "The configurations applied through the API, kept across restarts."}}});
  command->AddExample("Serve a generated configuration for nimbctl on the default address:",
                      "nimbd-sim --config alpha/machine.yaml");
  command->AddExample("Stand in for a fleet of three machines:",
                      "nimbd-sim --config alpha/machine.yaml --fleet --listen 127.0.0.1:41001 "
                      "--listen 127.0.0.1:41002 --listen 127.0.0.1:41003");
  // The flags below hold raw pointers into this object, so it must outlive this function. The
  // action's copy of the shared pointer keeps it alive as long as the command holds the action.
  auto line = std::make_shared<CommandLine>();
  command->AddFlag(&line->config_path,
                   {.name = "config", .help = "machine configuration path or - for stdin"});
  command->MarkRequired("config");
  command->CompleteFlag("config", Completion::Files());
  // Each value is one address: a comma is no separator, and an empty value
  // is refused like any other address that cannot be bound.
  command->AddFlag(&line->listen, {.name = "listen",
                                   .help = "listen address host:port or unix:///path, repeatable "
                                           "(default 127.0.0.1:50000)",
                                   .split_at_commas = false});
  command->AddFlag(&line->maintenance,
                   {.name = "maintenance",
                    .help = "serve a self-signed certificate without client authentication"});
  command->AddFlag(&line->state_dir,
                   {.name = "state-dir",
                    .help = "directory for applied configurations (default: a temporary one)"});
  command->CompleteFlag("state-dir", Completion::Directories());
  // Read as text and checked with the other options, in their words.
  command->AddFlag(&line->latency, {.name = "latency",
                                    .help = "delay before every answer, such as 20ms",
                                    .default_value = "0s"});
  // Has no default value on purpose: ToOptions reads empty text as "not given", and a default
  // would make every reboot refuse calls.
  command->AddFlag(&line->reboot_time,
                   {.name = "reboot-time",
                    .help = "make a reboot or shutdown last this long, such as "
                            "2s, with new calls answered Unavailable meanwhile"});
  command->AddFlag(&line->fail_after_reboot,
                   {.name = "fail-after-reboot", .help = "come back from a reboot not ready"});
  command->AddFlag(&line->reboot_after_apply,
                   {.name = "reboot-after-apply",
                    .help = "reboot by itself after applying a configuration that requires it"});
  // Each value is a single rule. Logs=14,GetStatus=4 is not split in two but refused, since
  // 14,GetStatus=4 is no status code.
  command->AddFlag(&line->failures,
                   {.name = "fail",
                    .help = "make METHOD answer with status CODE (METHOD=CODE, repeatable)",
                    .split_at_commas = false});
  command->AddFlag(&line->fleet,
                   {.name = "fleet",
                    .help = "serve each --listen address as a machine of its own (NAME-1, NAME-2, "
                            "...)"});
  command->AddFlag(&line->log_rate,
                   {.name = "log-rate",
                    .help = "append simulated nimbd log entries at this rate, such as 100/s",
                    .default_value = "0/s"});
  command->AddFlag(&line->preload_log_lines,
                   {.name = "preload-log-lines",
                    .help = "start with this many simulated lines in each log (nimbd, k3s and "
                            "dmesg, which then leaves the kernel's log alone), 0 to 10000",
                    .default_value = 0,
                    .min = 0,
                    .max = 10000});
  // The conversion waits until the command runs, because the flags are not yet parsed while the
  // command is being built.
  command->SetAction([line, run = std::move(run)](const commandtree::CommandEnv&) -> Error {
    Expected<Options> options = ToOptions(*line);
    if (!options) return options.error();
    // An empty run counts as success, but only after the options passed their checks, so bad
    // values are still refused. A default-constructed Error means no error.
    return run ? run(*options) : Error();
  });
  return command;
}

}  // namespace nimb::nimbdsim
