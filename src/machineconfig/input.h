// A machine configuration handed to a program as a file or on standard input
// (nimbctl's validate config, apply-config and diff-config, nimbd-sim's
// --config): the bounded reader, read once and loaded once, the violation
// lines, and the error value that marks an invalid configuration, so that
// every program reports one the same way.
//
// Standard input as "-" is read from the process's own descriptor when the
// stream is std::cin, so that cancelling the context (an interrupt) ends a
// read that waits on a terminal; on a terminal the reader is told once, on
// the error stream, what is awaited and how to end it.
//
// Thread-safety: the functions may run concurrently on different streams;
// the error value is created once and shared read-only.
#ifndef NIMB_MACHINECONFIG_INPUT_H_
#define NIMB_MACHINECONFIG_INPUT_H_

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/machineconfig/config.h"

namespace nimb::machineconfig {

// "machine configuration is invalid"; recognised by identity (the programs
// end with exit status 2 for it, process/exit_status.h).
const Error& ErrInvalidMachineConfig();

// Reads `path`, or `in` when the path is exactly "-", never holding more
// than the size limit plus one byte; a read of standard input ends with the
// context's error once it is cancelled.
Expected<std::string> ReadOfflineConfig(const Context& ctx, std::istream& in, std::ostream& err,
                                        const std::string& path);

// One "field: description" line per violation.
Error WriteViolations(std::ostream& out, const std::vector<Violation>& violations);

// A machine configuration as read: its bytes, and the document they load as.
struct LoadedMachineConfig {
  std::string data;
  MachineConfig config;
};

// ... and the violations found in it.
struct CheckedMachineConfig : LoadedMachineConfig {
  std::vector<Violation> violations;
};

// Reads, loads and validates: the document and its violations; otherwise
// the error of reading or loading.
Expected<CheckedMachineConfig> ReadCheckedMachineConfig(const Context& ctx, std::istream& in,
                                                        std::ostream& err, const std::string& path);

// Reads, loads and validates: the document on success; otherwise the error
// that makes the program fail (violations are written to `err` first).
Expected<LoadedMachineConfig> ReadValidMachineConfig(const Context& ctx, std::istream& in,
                                                     std::ostream& err, const std::string& path);

// As ReadValidMachineConfig, except that a secret holding a machine's
// redaction marker (redaction.h), as get-config prints it, is no violation:
// for a document that is compared with a machine's, never applied.
Expected<LoadedMachineConfig> ReadComparableMachineConfig(const Context& ctx, std::istream& in,
                                                          std::ostream& err,
                                                          const std::string& path);

// As ReadComparableMachineConfig, then refuses, as an invalid configuration,
// a document that holds the redaction marker: applied, it would replace the
// machine's secrets with the marker. The bytes to send on success.
Expected<std::string> ReadApplicableMachineConfig(const Context& ctx, std::istream& in,
                                                  std::ostream& err, const std::string& path);

}  // namespace nimb::machineconfig

#endif  // NIMB_MACHINECONFIG_INPUT_H_
