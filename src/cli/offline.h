// Shared pieces of the commands that read a machine configuration offline
// (validate config, apply-config): the bounded reader and the violation
// printer.
//
// Thread-safety: called from the command's thread.
#ifndef NIMB_CLI_OFFLINE_H_
#define NIMB_CLI_OFFLINE_H_

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/machineconfig/config.h"

namespace nimb::cli {

// Reads `path`, or `in` when the path is exactly "-", never holding more
// than the size limit plus one byte.
Expected<std::string> ReadOfflineConfig(std::istream& in, const std::string& path);

// One "field: description" line per violation.
Error WriteViolations(std::ostream& out, const std::vector<machineconfig::Violation>& violations);

// A machine configuration as read, and the violations found in it.
struct CheckedMachineConfig {
  std::string data;
  std::vector<machineconfig::Violation> violations;
};

// Reads, loads and validates: the bytes and their violations; otherwise the
// error of reading or loading.
Expected<CheckedMachineConfig> ReadCheckedMachineConfig(std::istream& in, const std::string& path);

// Reads, loads and validates: the bytes on success; otherwise the error that
// makes the command fail (violations are written to `err` first).
Expected<std::string> ReadValidMachineConfig(std::istream& in, std::ostream& err,
                                             const std::string& path);

}  // namespace nimb::cli

#endif  // NIMB_CLI_OFFLINE_H_
