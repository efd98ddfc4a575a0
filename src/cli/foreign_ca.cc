/*
 * Compares the issuing CA in a machine configuration with the CA each selected context trusts, and
 * words the outcome for the user. FindForeignCa comes first: it returns a value only with a
 * readable CA fingerprint and at least one context that distrusts it. Both message functions take
 * that value and rely on those two facts without checking them again.
 */
#include "src/cli/foreign_ca.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "src/base/text.h"
#include "src/client/client_certificate.h"
#include "src/client/credential.h"
#include "src/machineconfig/config.h"
#include "src/pki/certificate_summary.h"

namespace nimb::cli {
namespace {

// The fingerprint of the first certificate of `pem`, or empty.
std::string FirstFingerprint(std::string_view pem) {
  std::vector<std::string> der = pki::CertificateBlocksDer(pem);
  return der.empty() ? "" : pki::CertificateFingerprint(der.front());
}

// Expects at least one context: one gives `context "a"`, two give `contexts "a", "b"`.
std::string ContextNames(const ForeignCa& foreign) {
  std::vector<std::string> names;
  for (const ContextTrust& trust : foreign.contexts) names.push_back(Quote(trust.context));
  return absl::StrCat(names.size() == 1 ? "context " : "contexts ", absl::StrJoin(names, ", "));
}

}  // namespace

std::optional<ForeignCa> FindForeignCa(std::string_view document,
                                       const std::vector<clientconfig::ResolvedContext>& contexts) {
  Expected<machineconfig::MachineConfig> config = machineconfig::Load(document);
  // A document that does not load counts as nothing found, since the return type cannot carry the
  // load error.
  if (!config) return std::nullopt;
  const std::string& ca_pem = config->security.api.issuing_ca.certificate;
  ForeignCa foreign{.fingerprint = FirstFingerprint(ca_pem), .contexts = {}};
  if (foreign.fingerprint.empty()) return std::nullopt;
  for (const clientconfig::ResolvedContext& context : contexts) {
    // The blank check comes first, so a context without a CA is never listed as distrusting.
    if (TrimSpace(context.ca).empty() || client::TrustsCa(context.ca, ca_pem)) continue;
    // A context's `ca` is stored encoded, unlike `ca_pem`, and must be decoded before
    // fingerprinting. If that fails the context is still listed, with an empty fingerprint that
    // ForeignCaWarning words as unreadable.
    Expected<std::string> trusted = client::DecodeCredential(context.ca);
    foreign.contexts.push_back(
        {.context = context.name, .fingerprint = trusted ? FirstFingerprint(*trusted) : ""});
  }
  if (foreign.contexts.empty()) return std::nullopt;
  return foreign;
}

std::string ForeignCaWarning(const std::string& file, const ForeignCa& foreign) {
  std::string text = absl::StrCat("warning: ", file, " holds the CA of another cluster\n",
                                  "  its CA: SHA-256 ", foreign.fingerprint, "\n");
  for (const ContextTrust& trust : foreign.contexts) {
    absl::StrAppend(&text, "  context ", Quote(trust.context), " trusts: ",
                    trust.fingerprint.empty() ? "a CA that cannot be read"
                                              : absl::StrCat("SHA-256 ", trust.fingerprint),
                    "\n");
  }
  absl::StrAppend(&text, "once applied, the machines' API restarts with its CA, and ",
                  ContextNames(foreign), " can no longer reach them: use a context made from ",
                  file, " (nimbctl gen client --from ", file, ")\n");
  return text;
}

// Has no trailing line break, unlike the warning.
std::string ForeignCaWaitRefusal(const std::string& file, const ForeignCa& foreign) {
  return absl::StrCat(file, " holds the CA of another cluster (SHA-256 ", foreign.fingerprint,
                      ") than ", ContextNames(foreign),
                      ": --wait could not reach the machines once it is applied; give "
                      "--allow-new-ca to apply it all the same");
}

}  // namespace nimb::cli
