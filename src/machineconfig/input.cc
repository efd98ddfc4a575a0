#include "src/machineconfig/input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "absl/strings/str_cat.h"
#include "src/base/cancellable_read.h"
#include "src/base/output.h"
#include "src/base/system_error.h"
#include "src/base/text.h"
#include "src/machineconfig/redaction.h"
#include "src/machineconfig/validate.h"

namespace nimb::machineconfig {
namespace {

constexpr size_t kReadLimit = kMaxMachineConfigSize + 1;
constexpr char kTerminalNotice[] =
    "reading the machine configuration from standard input; end it with Ctrl-D\n";

// The process's standard input, read from its descriptor so that the
// context's cancellation ends the wait (nothing reads std::cin before).
Expected<std::string> ReadStandardInput(const Context& ctx, std::ostream& err) {
  if (::isatty(STDIN_FILENO) == 1) {
    if (Error write_err = WriteTo(err, kTerminalNotice)) return Unexpected(write_err);
  }
  Expected<std::string> data = ReadUntilCancelled(ctx, STDIN_FILENO, kReadLimit, "/dev/stdin");
  if (!data) {
    if (ctx.Done()) return Unexpected(data.error());
    return Unexpected(Error::Wrap("read machine configuration", data.error()));
  }
  return data;
}

Expected<std::string> ReadStream(std::istream& in) {
  std::string data(kReadLimit, '\0');
  in.read(data.data(), static_cast<std::streamsize>(kReadLimit));
  if (in.bad()) {
    return Unexpected(
        Error::Wrap("read machine configuration", PathError("read", "/dev/stdin", EIO)));
  }
  data.resize(static_cast<size_t>(in.gcount()));
  return data;
}

Expected<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Unexpected(Error::Wrap(absl::StrCat("open machine configuration ", Quote(path)),
                                  PathError("open", path, errno)));
  }
  std::string data(kReadLimit, '\0');
  size_t used = 0;
  while (used < kReadLimit) {
    ssize_t n = ::read(fd, data.data() + used, kReadLimit - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      return Unexpected(Error::Wrap("read machine configuration", PathError("read", path, saved)));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(used);
  return data;
}

}  // namespace

const Error& ErrInvalidMachineConfig() {
  static const Error* const err = new Error(Error::New("machine configuration is invalid"));
  return *err;
}

Expected<std::string> ReadOfflineConfig(const Context& ctx, std::istream& in, std::ostream& err,
                                        const std::string& path) {
  Expected<std::string> data = path != "-"        ? ReadFile(path)
                               : &in == &std::cin ? ReadStandardInput(ctx, err)
                                                  : ReadStream(in);
  if (data && data->size() > kMaxMachineConfigSize) {
    return Unexpected(Error::New("machine configuration exceeds size limit"));
  }
  return data;
}

Error WriteViolations(std::ostream& out, const std::vector<Violation>& violations) {
  for (const Violation& v : violations) {
    if (Error err = WriteTo(out, absl::StrCat(v.field, ": ", v.description, "\n"))) return err;
  }
  return Error();
}

Expected<CheckedMachineConfig> ReadCheckedMachineConfig(const Context& ctx, std::istream& in,
                                                        std::ostream& err,
                                                        const std::string& path) {
  Expected<std::string> data = ReadOfflineConfig(ctx, in, err, path);
  if (!data) return Unexpected(data.error());
  Expected<MachineConfig> config = Load(*data);
  if (!config) {
    // The load error contributes its text only; the sentinel is the chain.
    return Unexpected(Error::WithCause(
        absl::StrCat(ErrInvalidMachineConfig().message(), ": ", config.error().message()),
        ErrInvalidMachineConfig()));
  }
  std::vector<Violation> violations = Validate(&*config);
  return CheckedMachineConfig{{*std::move(data), *std::move(config)}, std::move(violations)};
}

namespace {

// The document when no violation is left; otherwise the violation lines on
// `err` and the invalid-configuration error.
Expected<LoadedMachineConfig> ValidDocument(std::ostream& err, CheckedMachineConfig checked) {
  if (!checked.violations.empty()) {
    if (Error write_err = WriteViolations(err, checked.violations)) return Unexpected(write_err);
    return Unexpected(ErrInvalidMachineConfig());
  }
  return LoadedMachineConfig{std::move(checked.data), std::move(checked.config)};
}

}  // namespace

Expected<LoadedMachineConfig> ReadValidMachineConfig(const Context& ctx, std::istream& in,
                                                     std::ostream& err, const std::string& path) {
  Expected<CheckedMachineConfig> checked = ReadCheckedMachineConfig(ctx, in, err, path);
  if (!checked) return Unexpected(checked.error());
  return ValidDocument(err, *std::move(checked));
}

Expected<LoadedMachineConfig> ReadComparableMachineConfig(const Context& ctx, std::istream& in,
                                                          std::ostream& err,
                                                          const std::string& path) {
  Expected<CheckedMachineConfig> checked = ReadCheckedMachineConfig(ctx, in, err, path);
  if (!checked) return Unexpected(checked.error());
  checked->violations = WithoutRedactedSecrets(checked->config, std::move(checked->violations));
  return ValidDocument(err, *std::move(checked));
}

Expected<std::string> ReadApplicableMachineConfig(const Context& ctx, std::istream& in,
                                                  std::ostream& err, const std::string& path) {
  Expected<LoadedMachineConfig> document = ReadComparableMachineConfig(ctx, in, err, path);
  if (!document) return Unexpected(document.error());
  if (HoldsRedactedSecrets(document->config)) {
    return Unexpected(Error::WithCause(
        absl::StrCat(path,
                     " holds redacted secrets (as get-config prints them): it cannot be applied"),
        ErrInvalidMachineConfig()));
  }
  return std::move(document->data);
}

}  // namespace nimb::machineconfig
