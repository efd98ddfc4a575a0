#include "src/process/process_setup.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "src/base/signals.h"

namespace nimb::process {

namespace {

Error LimitError() {
  return Error::New(absl::StrCat("raise open file limit: ", std::strerror(errno)));
}

}  // namespace

Error RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return LimitError();
  if (limit.rlim_cur == limit.rlim_max) return Error();
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return LimitError();
  return Error();
}

void SilenceGrpcLogging() {
  // The verbosity spares formatting lines that the no-op sink would drop.
  gpr_set_log_function([](gpr_log_func_args*) {});
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
  // Protocol Buffers logs on its own, for instance when a machine's answer
  // holds a text that is not UTF-8; the call reports that failure itself.
  google::protobuf::SetLogHandler(nullptr);
}

void DisableMutexDeadlockDetection() {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

Error SetUpProcess() {
  BlockTerminationSignals();
  SilenceGrpcLogging();
  DisableMutexDeadlockDetection();
  return RaiseOpenFileLimit();
}

}  // namespace nimb::process
