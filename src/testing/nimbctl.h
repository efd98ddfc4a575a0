// What the tests that run the built nimbctl share: running it with a client
// configuration and a home directory of the test's own, and writing that
// configuration for a fleet that speaks mutual TLS. Each such test defines
// NIMBCTL_PATH (nimb_binary_test in CMake).
//
// Thread-safety: pure functions over their arguments and the file system.
#ifndef NIMB_TESTING_NIMBCTL_H_
#define NIMB_TESTING_NIMBCTL_H_

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "src/testing/subprocess.h"

namespace nimb::testing {

// Runs nimbctl with `args` and `options`.
inline SubprocessResult RunNimbctl(std::vector<std::string> args, SubprocessOptions options = {}) {
  args.insert(args.begin(), NIMBCTL_PATH);
  return RunSubprocess(std::move(args), std::move(options));
}

// Runs nimbctl with `args`, NIMBCONFIG set to `nimbconfig`, HOME to `home`
// and `stdin_data` on its standard input.
inline SubprocessResult RunNimbctl(std::vector<std::string> args, const std::string& nimbconfig,
                                   const std::string& home, std::string stdin_data = "") {
  SubprocessOptions options;
  options.stdin_data = std::move(stdin_data);
  options.env["NIMBCONFIG"] = nimbconfig;
  options.env["HOME"] = home;
  return RunNimbctl(std::move(args), std::move(options));
}

// Generates into `dir` the cluster configuration a user makes with
// `gen config --cluster alpha --name node-a --hostname node-a`: its
// machine.yaml and nimbconfig. Fails the running test when it cannot.
inline void GenerateAlphaCluster(const std::string& dir) {
  SubprocessResult generated = RunNimbctl({"gen", "config", "--cluster", "alpha", "--name",
                                           "node-a", "--hostname", "node-a", "-o", dir});
  ASSERT_EQ(generated.exit_code, 0) << generated.err;
}

// Writes to `path` a client configuration whose one context, "fleet",
// reaches `targets` with the given CA and client key pair (PEM).
inline void WriteMutualTlsClientConfig(const std::string& path,
                                       const std::vector<std::string>& targets,
                                       const std::string& ca_pem, const std::string& crt_pem,
                                       const std::string& key_pem) {
  std::ofstream file(path);
  file << "context: fleet\ncontexts:\n  fleet:\n    endpoints:\n";
  for (const std::string& target : targets) file << "      - \"" << target << "\"\n";
  file << "    ca: " << absl::Base64Escape(ca_pem) << "\n";
  file << "    crt: " << absl::Base64Escape(crt_pem) << "\n";
  file << "    key: " << absl::Base64Escape(key_pem) << "\n";
}

}  // namespace nimb::testing

#endif  // NIMB_TESTING_NIMBCTL_H_
