// A machine configuration of another cluster: its issuing CA is not the
// one a selected context trusts. The machine takes the new CA into use
// when its API restarts, after which that context can no longer reach it,
// so apply-config says so on a terminal before anything is sent, and
// refuses to wait for machines that the wait could not reach.
//
// Thread-safety: pure functions.
#ifndef NIMB_CLI_FOREIGN_CA_H_
#define NIMB_CLI_FOREIGN_CA_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/clientconfig/config.h"

namespace nimb::cli {

// A selected context that does not trust the configuration's CA, and the
// fingerprint of the CA it trusts (empty when its `ca` holds none that
// reads).
struct ContextTrust {
  std::string context;
  std::string fingerprint;
};

struct ForeignCa {
  std::string fingerprint;  // of the configuration's issuing CA
  std::vector<ContextTrust> contexts;
};

// Nothing when every context that trusts a CA trusts the issuing CA of
// `document`, or when the document holds none that reads (the machine
// then judges it); contexts without a CA (maintenance) are not judged.
std::optional<ForeignCa> FindForeignCa(std::string_view document,
                                       const std::vector<clientconfig::ResolvedContext>& contexts);

// The lines a terminal shows before the configuration at `file` is sent:
//   warning: FILE holds the CA of another cluster
//     its CA:             SHA-256 AB:...
//     context "edge-3":   SHA-256 CD:...
//   once applied, the machines' API restarts with its CA, and context
//   "edge-3" can no longer reach them: use a context made from FILE (gen
//   client --from FILE)
std::string ForeignCaWarning(const std::string& file, const ForeignCa& foreign);

// Why --wait is refused without --allow-new-ca.
std::string ForeignCaWaitRefusal(const std::string& file, const ForeignCa& foreign);

}  // namespace nimb::cli

#endif  // NIMB_CLI_FOREIGN_CA_H_
