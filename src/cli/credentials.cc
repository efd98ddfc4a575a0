// Client certificates with a life cycle: `config certs` shows whose each
// context's certificate is and when it ends, and checks that none ends
// soon; `gen client` issues a certificate of its own to an operator or a
// job from a cluster's CA; `config renew` re-issues a context's certificate
// in place. New files are written as gen config writes them, and changes of
// the client configuration go through its one safe rewrite.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "src/base/file_system.h"
#include "src/base/output.h"
#include "src/base/system_error.h"
#include "src/base/table_writer.h"
#include "src/base/text.h"
#include "src/cli/client_config_update.h"
#include "src/cli/command_families.h"
#include "src/cli/secret_files.h"
#include "src/client/client_certificate.h"
#include "src/client/credential.h"
#include "src/clientconfig/file.h"
#include "src/clientconfig/selection.h"
#include "src/machineconfig/input.h"
#include "src/machineconfig/redaction.h"
#include "src/output/cells.h"
#include "src/output/output_format.h"
#include "src/pki/certificate_summary.h"
#include "src/pki/certificates.h"
#include "src/runner/output_flag.h"

namespace nimb::cli {
namespace {

namespace cc = clientconfig;

// 8760 hours are 365 days. It is the default of --ttl for both `config renew` and `gen client`,
// since both take the flag from AddTtlFlag; a CA with less time left than this makes a run without
// --ttl print IssueFrom's warning.
constexpr absl::Duration kDefaultLifetime = absl::Hours(8760);
// Filled in by RunGenClient when no --group was given. The help text of --group in
// AddGenClientCommand repeats the value in words, so the two have to change together.
constexpr char kDefaultGroup[] = "nimb:admin";

// ---- The issuing CA of a machine configuration -----------------------------

// A cluster's CA as a machine configuration holds it, checked to be able to
// issue a client certificate now.
struct ClusterCA {
  std::string source;  // the machine configuration's path, for messages
  // Becomes the part after "@" in the name of a context that `gen client` makes.
  std::string cluster;
  // Used twice by ClientConfigFor: as the host of the default endpoint and as the context's server
  // name.
  std::string hostname;
  // Kept as PEM, the form in which the issuing call and TrustsCa take it; ClientConfigFor encodes
  // it in Base64 when it becomes the CA of a context.
  std::string certificate_pem;
  std::string key_pem;
  // The end of the first certificate in certificate_pem. IssueFrom compares against it to know
  // when a requested lifetime is cut short.
  absl::Time not_after;
};

// Runs from the cheapest obstacle to the last one: read the file, parse it, look for a key, read
// the certificate, compare its end with `now`. The caller passes the same `now` on to IssueFrom,
// so the CA is judged at the very moment from which the new certificate is dated.
Expected<ClusterCA> ReadClusterCA(const commandtree::CommandEnv& env, const std::string& path,
                                  absl::Time now) {
  // Only the CA is needed, and what is wrong with it is said below in its
  // own words; the rest of the document is not validated.
  Expected<std::string> data = machineconfig::ReadOfflineConfig(env.ctx, env.in, env.err, path);
  if (!data) return Unexpected(data.error());
  Expected<machineconfig::MachineConfig> config = machineconfig::Load(*data);
  if (!config) {
    return Unexpected(
        Error::Wrap(absl::StrCat("load machine configuration ", Quote(path)), config.error()));
  }
  const machineconfig::IssuingCA& ca = config->security.api.issuing_ca;
  // The trimmed view serves the test below and nothing else; the key that goes into the result is
  // the text as the configuration holds it.
  const std::string_view key = TrimSpace(ca.private_key);
  // A configuration saved from a machine holds the marker in its place.
  if (key.empty() || key == machineconfig::kRedactedSecret) {
    // Tested before the certificate, so a configuration without a usable key gets this message
    // even if its CA has also expired.
    return Unexpected(Error::New(
        absl::StrCat("machine configuration ", path,
                     " holds no CA key: a client certificate cannot be issued from it")));
  }
  Expected<pki::CertificateSummary> summary = pki::SummarizeFirstCertificate(ca.certificate);
  if (!summary) {
    return Unexpected(
        Error::Wrap(absl::StrCat("machine configuration ", path, ": issuing CA"), summary.error()));
  }
  // The comparison is strict, so a CA at exactly its last moment still counts as valid. Left and
  // FailureOf draw the line at the same place.
  if (now > summary->not_after) {
    return Unexpected(Error::New(absl::StrCat("the issuing CA of machine configuration ", path,
                                              " expired on ", pki::Rfc3339(summary->not_after))));
  }
  // The strings are copied out of `config`, which ends with this function; `ca` and `key` merely
  // refer into it.
  return ClusterCA{.source = path,
                   .cluster = config->metadata.cluster,
                   .hostname = config->machine.hostname,
                   .certificate_pem = ca.certificate,
                   .key_pem = ca.private_key,
                   .not_after = summary->not_after};
}

// Issues a client certificate from `ca` for `lifetime`; one that would
// outlive the CA ends with it, which the operator is told on `warnings`.
Expected<pki::IssuedCertificate> IssueFrom(std::ostream& warnings, const ClusterCA& ca,
                                           const std::string& name,
                                           const std::vector<std::string>& groups,
                                           absl::Duration lifetime, absl::Time now) {
  // The whole requested lifetime is handed over even when it reaches past the CA's end. The cut to
  // that end happens inside this call, and the code below just reports it.
  Expected<pki::IssuedCertificate> issued = pki::GenerateShortLivedClientCertificate(
      ca.certificate_pem, ca.key_pem, name, groups, now, lifetime);
  if (!issued) return Unexpected(issued.error());
  // Checked after issuing, so a failed attempt prints no warning about a certificate that does not
  // exist. With a CA that ends in 10 days and the default of 365 days, now + lifetime lies 355
  // days beyond not_after and the warning appears. Ending at the same moment as the CA is not
  // reported.
  if (now + lifetime > ca.not_after) {
    if (Error err =
            WriteTo(warnings, absl::StrCat("warning: --ttl reaches beyond the issuing CA of ",
                                           ca.source, "; the certificate ends with it on ",
                                           pki::Rfc3339(ca.not_after), "\n"))) {
      // A warning that cannot be written fails the whole issue: the operator would otherwise hold
      // a certificate shorter than requested without having been told.
      return Unexpected(err);
    }
  }
  return issued;
}

// The view is rebuilt from pointer and length, which works whether absl::string_view is the
// standard type or a type of its own.
std::string Base64(std::string_view pem) {
  return absl::Base64Escape(absl::string_view(pem.data(), pem.size()));
}

// Follows the convention of flag checks: an empty result accepts the value, and other text is the
// reason for refusing it, which ends up in the error message. White space alone counts as empty.
std::string NotBlank(const std::string& value) {
  return TrimSpace(value).empty() ? "must not be empty" : "";
}

// Zero is refused along with negative values, unlike in --expiring-within, where zero has the
// meaning "no check".
std::string CheckPositive(const absl::Duration& ttl) {
  return ttl > absl::ZeroDuration() ? "" : "must be positive";
}

// The command writes through `ttl` when it parses its arguments, so the pointer has to stay valid
// until then. Both callers point into an options object that the command's action keeps alive
// through a shared_ptr.
void AddTtlFlag(commandtree::Command& cmd, absl::Duration* ttl) {
  cmd.AddFlag(ttl, {.name = "ttl",
                    .help = "how long the certificate is valid, such as 90d or 8h (never beyond "
                            "the CA)",
                    .default_value = kDefaultLifetime,
                    .check = CheckPositive,
                    .days = true});
}

// Shared by `config renew` and `gen client`. As the flag is required, neither action has to deal
// with an absent path; a path that does not lead to a readable file is left to ReadClusterCA.
void AddFromFlag(commandtree::Command& cmd, std::string* from) {
  cmd.AddFlag(from, {.name = "from", .help = "machine configuration holding the cluster's CA"});
  cmd.MarkRequired("from");
  cmd.CompleteFlag("from", commandtree::Completion::Files());
}

// ---- config certs ----------------------------------------------------------

struct ConfigCertsOptions {
  output::OutputFlag output;
  // Zero leaves the check off, so the command lists certificates and succeeds whatever their dates
  // are.
  absl::Duration expiring_within = absl::ZeroDuration();
};

// One context's client certificate as `config certs` shows it.
struct CertRow {
  std::string context;
  std::optional<client::ClientCertificate> certificate = std::nullopt;  // absent: none, or `error`
  std::string error = {};                                               // why it cannot be read
};

// The end is tested before the beginning, and what remains is a certificate valid now, so the last
// difference is not negative. One that ended three days ago reads "expired 3d ago". The JSON
// output carries the same text in "left".
std::string Left(const pki::CertificateSummary& certificate, absl::Time now) {
  if (now > certificate.not_after) {
    return absl::StrCat("expired ", client::TimeLeftText(now - certificate.not_after), " ago");
  }
  if (now < certificate.not_before) return "not yet valid";
  return client::TimeLeftText(certificate.not_after - now);
}

// Why a row fails the check that no certificate ends within a window, in
// the order the check's message counts them.
enum class CheckFailure { kNone, kEndsWithin, kExpired, kNotYetValid, kUnreadable };

// The order of the tests matters. An unreadable row has no certificate either, so testing that
// first would let it pass as kNone. An expired certificate has a negative time left, which is also
// below the window, so it has to be recognised before the comparison with the window. A context
// without a certificate has nothing that could end and passes.
CheckFailure FailureOf(const CertRow& row, absl::Duration window, absl::Time now) {
  if (!row.error.empty()) return CheckFailure::kUnreadable;
  if (!row.certificate) return CheckFailure::kNone;
  const pki::CertificateSummary& certificate = row.certificate->certificate;
  if (now > certificate.not_after) return CheckFailure::kExpired;
  // A certificate that starts later fails even when its end lies far beyond the window: it is of
  // no use at `now`.
  if (now < certificate.not_before) return CheckFailure::kNotYetValid;
  // The bound is inclusive. With 12 days and 1 hour left, a window of 13d reports the certificate
  // and one of 1d12h lets it pass.
  if (certificate.not_after - now <= window) return CheckFailure::kEndsWithin;
  return CheckFailure::kNone;
}

// "2 of 3 client certificates expire within 30d", or with several reasons
// "3 of 5 client certificates: 1 expires within 30d, 1 expired, 1 cannot be
// read".
std::string CheckFailureMessage(const std::vector<CheckFailure>& failures, size_t total,
                                absl::Duration window) {
  // `count` chooses between singular and plural; "expired" and "cannot be read" fit both. The
  // kNone branch is there to make the switch complete, and the loop below does not ask for it.
  auto said = [&](CheckFailure failure, size_t count) -> std::string {
    switch (failure) {
      case CheckFailure::kEndsWithin:
        return absl::StrCat(count == 1 ? "expires" : "expire", " within ",
                            DaysDurationText(window));
      case CheckFailure::kExpired:
        return "expired";
      case CheckFailure::kNotYetValid:
        return count == 1 ? "is not valid yet" : "are not valid yet";
      case CheckFailure::kUnreadable:
        return "cannot be read";
      case CheckFailure::kNone:
        break;
    }
    return "";
  };
  std::vector<std::string> parts;
  // This list fixes the order of the reasons in the message, whatever the order of the rows. The
  // caller has already dropped the rows that pass, so the counts of these four add up to
  // failures.size().
  for (CheckFailure failure : {CheckFailure::kEndsWithin, CheckFailure::kExpired,
                               CheckFailure::kNotYetValid, CheckFailure::kUnreadable}) {
    const size_t count = std::count(failures.begin(), failures.end(), failure);
    if (count == 0) continue;
    // One reason covers all failing rows, so it is said once without a list. `parts` is still
    // empty here, because no other reason can have a count above zero.
    if (count == failures.size()) {
      // The verb follows the number of failures, not the total: "1 of 2 client certificates
      // expires within 13d".
      return absl::StrCat(failures.size(), " of ", total, " client certificates ",
                          said(failure, failures.size()));
    }
    parts.push_back(absl::StrCat(count, " ", said(failure, count)));
  }
  return absl::StrCat(failures.size(), " of ", total,
                      " client certificates: ", absl::StrJoin(parts, ", "));
}

// Gives one row for each name, in the order of `names`. A certificate that cannot be read becomes
// the row's error instead of ending the command, so one damaged context does not hide the others.
// `certificate` and `error` are not both set; with both unset the context has no certificate.
std::vector<CertRow> CertRows(const cc::Config& config, const std::vector<std::string>& names) {
  std::vector<CertRow> rows;
  for (const std::string& name : names) {
    // at() needs a name that exists in this very configuration; the names come from
    // ListedContexts, called with the same one.
    const cc::Context& context = config.contexts.at(name);
    CertRow row{.context = name};
    // A blank certificate is not an error. Such a context, for instance one that reaches a unix
    // socket, gets a row of dashes and passes the check.
    if (!TrimSpace(context.certificate).empty()) {
      Expected<client::ClientCertificate> read =
          client::ReadClientCertificate(context.ca, context.certificate);
      if (read) {
        row.certificate = *std::move(read);
      } else {
        row.error = read.error().message();
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Takes pointers so that RunConfigCerts can print all rows on standard output and the failing ones
// on standard error without copying them. The rows have to outlive the call. Each branch appends
// exactly five cells after the context, to match the six columns of the header.
Error WriteCertsTable(std::ostream& out, const std::vector<const CertRow*>& rows, absl::Time now) {
  TableWriter table(out);
  table.Write("CONTEXT\tSUBJECT\tGROUPS\tNOT AFTER\tLEFT\tCA NOT AFTER\n");
  for (const CertRow* row : rows) {
    // Names and error texts pass through PrintableCell before they are joined, because this code
    // gives tabs and line ends a meaning of their own: they separate cells and rows.
    std::string cells = output::PrintableCell(row->context);
    if (!row->error.empty()) {
      // The message takes the place of the subject, and four dashes fill the remaining columns.
      absl::StrAppend(&cells, "\terror: ", output::PrintableCell(row->error), "\t-\t-\t-\t-");
    } else if (!row->certificate) {
      absl::StrAppend(&cells, "\t-\t-\t-\t-\t-");
    } else {
      const pki::CertificateSummary& certificate = row->certificate->certificate;
      std::string groups;
      for (const std::string& group : certificate.organizations) {
        // The text collected so far decides on the separator, so the first group gets no comma in
        // front: "nimb:admin", then "nimb:admin,ops". Without groups the cell becomes a dash
        // below.
        absl::StrAppend(&groups, groups.empty() ? "" : ",", output::PrintableCell(group));
      }
      std::optional<absl::Time> ca_end = row->certificate->ca_not_after;
      absl::StrAppend(&cells, "\t", output::PrintableCell(certificate.common_name), "\t",
                      groups.empty() ? "-" : groups, "\t", pki::Rfc3339(certificate.not_after),
                      "\t", Left(certificate, now), "\t", ca_end ? pki::Rfc3339(*ca_end) : "-");
    }
    table.Write(cells + "\n");
  }
  return table.Flush();
}

// The whole seconds from `now` to the certificate's end, negative once it
// has ended: what a script compares, where "left" is for people.
std::string SecondsLeft(const pki::CertificateSummary& certificate, absl::Time now) {
  // ToInt64Seconds alone cuts towards zero, so a certificate that ended half a second ago would
  // show 0. Floor turns -0.5 s into -1 s first, which keeps the number negative from the first
  // moment after the end.
  return absl::StrCat(
      absl::ToInt64Seconds(absl::Floor(certificate.not_after - now, absl::Seconds(1))));
}

// [{"context", "subject", "groups", "notBefore", "notAfter", "left",
// "secondsLeft", "caNotAfter", "error"}, ...], every member present; texts
// that do not apply are empty, and "secondsLeft" is null without a
// certificate.
std::string CertsJson(const std::vector<CertRow>& rows, absl::Time now) {
  std::vector<std::string> elements;
  for (const CertRow& row : rows) {
    // Stays default-constructed for a row without a certificate, so the subject is empty and the
    // groups are an empty array without further cases. The times need the guard in `time`, as a
    // default time would otherwise be printed like a real one.
    pki::CertificateSummary certificate;
    std::optional<absl::Time> ca_end;
    if (row.certificate) {
      certificate = row.certificate->certificate;
      ca_end = row.certificate->ca_not_after;
    }
    std::vector<std::string> groups;
    for (const std::string& group : certificate.organizations) {
      groups.push_back(output::JsonString(group));
    }
    auto time = [&](absl::Time t) {
      return output::JsonString(row.certificate ? pki::Rfc3339(t) : "");
    };
    // Add takes values that are already JSON, which is why texts go through JsonString while the
    // number from SecondsLeft and the word null are passed bare.
    elements.push_back(
        output::JsonObject()
            .Add("context", output::JsonString(row.context))
            .Add("subject", output::JsonString(certificate.common_name))
            .Add("groups", output::JsonArray(groups))
            .Add("notBefore", time(certificate.not_before))
            .Add("notAfter", time(certificate.not_after))
            .Add("left", output::JsonString(row.certificate ? Left(certificate, now) : ""))
            .Add("secondsLeft", row.certificate ? SecondsLeft(certificate, now) : "null")
            .Add("caNotAfter", output::JsonString(ca_end ? pki::Rfc3339(*ca_end) : ""))
            .Add("error", output::JsonString(row.error))
            .Text());
  }
  return output::JsonArray(elements);
}

// The contexts --context selects, else all of them, in name order.
Expected<std::vector<std::string>> ListedContexts(const cc::Config& config,
                                                  const runner::ConnectionOptions& root) {
  // Three outcomes share two lines: an error and a non-empty selection are returned as they are,
  // and an empty selection, meaning that --context chose nothing, goes on to the full list.
  Expected<std::vector<std::string>> selected = cc::SelectContexts(config, root.contexts);
  if (!selected || !selected->empty()) return selected;
  std::vector<std::string> all;
  for (const auto& [name, context] : config.contexts) all.push_back(name);
  return all;
}

// Listing and check are two stages. The complete list goes to standard output in the chosen format
// first, and with a window given the failing rows and the reason then go to standard error, so a
// script can read the list even when the command fails.
Error RunConfigCerts(const commandtree::CommandEnv& env, const runner::ConnectionOptions& root,
                     ConfigCertsOptions& options) {
  Expected<runner::ClientConfigPath> where = runner::FindClientConfig(root.config_path);
  if (!where) return where.error();
  Expected<cc::Config> config = cc::LoadFile(where->path);
  if (!config) return config.error();
  Expected<std::vector<std::string>> names = ListedContexts(*config, root);
  if (!names) return names.error();

  // Taken once and handed to the table, the JSON and the check. With separate readings a
  // certificate ending at this moment could be listed as valid and counted as expired in the same
  // run.
  const absl::Time now = absl::Now();
  // `all` and `failed` below point into this vector, so it must not grow or be reassigned once
  // they are filled.
  std::vector<CertRow> rows = CertRows(*config, *names);
  std::vector<const CertRow*> all;
  for (const CertRow& row : rows) all.push_back(&row);
  // The table is built from the rows directly; the other formats start from the one JSON text of
  // CertsJson, so they carry the same members.
  Error written =
      options.output.format() == output::OutputFormat::kTable
          ? WriteCertsTable(env.out, all, now)
          : output::WriteStructured(env.out, options.output.format(), CertsJson(rows, now));
  if (written) return written;
  // An explicit zero is the same as leaving the flag out, so it does not even report certificates
  // that have already expired.
  if (options.expiring_within == absl::ZeroDuration()) return Error();

  std::vector<const CertRow*> failed;
  std::vector<CheckFailure> failures;
  for (const CertRow& row : rows) {
    const CheckFailure failure = FailureOf(row, options.expiring_within, now);
    if (failure == CheckFailure::kNone) continue;
    failed.push_back(&row);
    failures.push_back(failure);
  }
  if (failed.empty()) return Error();
  // The two streams are buffered separately. Flushing here puts the full list before the failing
  // rows where both end up on the same terminal or in the same log.
  env.out.flush();
  // Standard error gets a table here whatever -o says, which leaves the JSON or YAML on standard
  // output whole for a parser. The returned message follows the table.
  if (Error err = WriteCertsTable(env.err, failed, now)) return err;
  return Error::New(CheckFailureMessage(failures, rows.size(), options.expiring_within));
}

// ---- config renew ----------------------------------------------------------

struct ConfigRenewOptions {
  std::string from;
  absl::Duration ttl;
};

// The contexts --context selects, else the current one.
Expected<std::vector<std::string>> RenewedContexts(const cc::Config& config,
                                                   const runner::ConnectionOptions& root) {
  // As in ListedContexts, except that an empty selection leads to a single context and not to all:
  // a plain `config renew` replaces the credentials of the current context alone.
  Expected<std::vector<std::string>> selected = cc::SelectContexts(config, root.contexts);
  if (!selected || !selected->empty()) return selected;
  // The current context may be unset, or name a context that is no longer there. Both are told
  // apart here, so that RunConfigRenew can look up this name with at().
  std::string current = cc::CurrentContext(config);
  if (current.empty()) return Unexpected(cc::ErrContextNotSelected(config));
  if (!config.contexts.contains(current))
    return Unexpected(cc::ErrContextDoesNotExist(config, current));
  return std::vector<std::string>{current};
}

// Works on the configuration in memory; storing it is up to UpdateClientConfig, which calls this
// through RunConfigRenew. Certificate and key of `context` change together or, on an error, not at
// all, and the endpoints, nodes and CA stay as they are.
Error RenewContext(const commandtree::CommandEnv& env, const ClusterCA& ca, absl::Duration ttl,
                   absl::Time now, const std::string& name, cc::Context& context,
                   std::string& report) {
  // Names the context in errors about its own certificate. The mismatch of the CAs just below is
  // returned without this prefix, since it speaks of the machine configuration.
  auto fail = [&](const Error& err) {
    return Error::Wrap(absl::StrCat("renew context ", Quote(name)), err);
  };
  // Comes before issuing: without it a context would receive a certificate from the CA of a
  // different cluster, and its working credentials would be overwritten.
  if (!client::TrustsCa(context.ca, ca.certificate_pem)) {
    return Error::New(
        absl::StrCat("machine configuration ", ca.source, " holds the CA of another cluster"));
  }
  // The old certificate is the source of the new subject and groups, so a context whose
  // certificate cannot be read cannot be renewed. Its dates are not looked at, which lets an
  // expired one be renewed too.
  Expected<client::ClientCertificate> current =
      client::ReadClientCertificate(context.ca, context.certificate);
  if (!current) return fail(current.error());
  Expected<pki::IssuedCertificate> issued = IssueFrom(env.err, ca, current->certificate.common_name,
                                                      current->certificate.organizations, ttl, now);
  if (!issued) return fail(issued.error());
  // The end is read back from the new certificate because now + ttl can be wrong: a lifetime
  // beyond the CA's end has been cut to it. The report then names the date that really applies.
  Expected<pki::CertificateSummary> renewed = pki::SummarizeFirstCertificate(issued->chain_pem);
  if (!renewed) return fail(renewed.error());
  // Nothing after this point can fail, so a new certificate cannot be left beside the old key.
  context.certificate = Base64(issued->chain_pem);
  context.key = Base64(issued->key_pem);
  absl::StrAppend(&report, "renewed the client certificate of context ", Quote(name), " until ",
                  pki::Rfc3339(renewed->not_after), "\n");
  return Error();
}

// The CA is read once, before the update of the client configuration begins, and then serves for
// all selected contexts. A bad --from therefore ends the command without touching that
// configuration.
Error RunConfigRenew(const commandtree::CommandEnv& env, const runner::ConnectionOptions& root,
                     const ConfigRenewOptions& options) {
  const absl::Time now = absl::Now();
  Expected<ClusterCA> ca = ReadClusterCA(env, options.from, now);
  if (!ca) return ca.error();
  return UpdateClientConfig(env, root, false, [&](cc::Config& config, std::string& report) {
    Expected<std::vector<std::string>> names = RenewedContexts(config, root);
    if (!names) return names.error();
    // The first context that fails ends the update with its error, and the contexts already
    // renewed in memory are given up with it. With two contexts of different clusters selected,
    // the CA fits one at most and neither is renewed.
    for (const std::string& name : *names) {
      if (Error err =
              RenewContext(env, *ca, options.ttl, now, name, config.contexts.at(name), report)) {
        return err;
      }
    }
    return Error();
  });
}

// ---- gen client ------------------------------------------------------------

struct GenClientOptions {
  std::string from;
  std::string name;
  // Empty when no --group was given; RunGenClient then puts kDefaultGroup in.
  std::vector<std::string> groups;
  absl::Duration ttl;
  std::string output_directory;
  bool merge = false;
  // Empty means the machine's hostname on port 50000, as ClientConfigFor fills it in.
  std::vector<std::string> endpoints;
  std::vector<std::string> nodes;
};

// Runs before a file is read or a path is checked, so these mistakes are reported first. Blank
// texts are refused, but the values are not trimmed: a name with spaces around it goes into the
// certificate as given.
Error CheckGenClientOptions(const GenClientOptions& options) {
  if (TrimSpace(options.name).empty()) return Error::New("--name must not be empty");
  for (const std::string& group : options.groups) {
    if (TrimSpace(group).empty()) return Error::New("--group must not be empty");
  }
  return Error();
}

// The client configuration of one context for the new certificate, as gen
// config writes one: the machine's API endpoints (its hostname on the
// default port unless given) and server name, and the nodes given.
cc::Config ClientConfigFor(const ClusterCA& ca, const GenClientOptions& options,
                           const std::string& context_name, const pki::IssuedCertificate& issued) {
  cc::Config config;
  config.context = context_name;
  // operator[] creates the entry, under the same name that was just made the current context.
  cc::Context& context = config.contexts[context_name];
  // For the hostname node-a the default is "node-a:50000". Endpoints that were given replace it
  // and are not added to it.
  context.endpoints = options.endpoints.empty() ? std::vector<std::string>{ca.hostname + ":50000"}
                                                : options.endpoints;
  context.nodes = options.nodes;
  context.ca = Base64(ca.certificate_pem);
  context.certificate = Base64(issued.chain_pem);
  context.key = Base64(issued.key_pem);
  context.server_name = ca.hostname;
  return config;
}

// Takes the finished configuration of ClientConfigFor and copies its context into the one being
// updated. The name is looked up inside the update, against the contents about to be changed, and
// not against an earlier reading. A taken name is refused because replacing it would discard the
// key held there.
Error MergeIssued(const commandtree::CommandEnv& env, const runner::ConnectionOptions& root,
                  const cc::Config& issued) {
  return UpdateClientConfig(env, root, true, [&](cc::Config& config, std::string& report) {
    for (const auto& [name, context] : issued.contexts) {
      if (config.contexts.contains(name)) {
        return Error::New(absl::StrCat("client context ", Quote(name), " already exists"));
      }
      config.contexts.emplace(name, context);
      absl::StrAppend(&report, "added context ", Quote(name), "\n");
    }
    // The new context also becomes the current one, so the next command without --context uses the
    // certificate just issued.
    config.context = issued.context;
    absl::StrAppend(&report, CurrentContextLine(config));
    return Error();
  });
}

// `options` is taken by value because the default group is filled in here, which leaves the object
// shared with the command's flags unchanged.
Error RunGenClient(const commandtree::CommandEnv& env, const runner::ConnectionOptions& root,
                   GenClientOptions options) {
  if (Error err = CheckGenClientOptions(options)) return err;
  if (options.groups.empty()) options.groups = {kDefaultGroup};
  const std::string path = JoinPath(options.output_directory, "nimbconfig");
  // An early look, so that a path already taken is reported before a key is made.
  // WriteExclusiveFile at the end is what decides, since a file may appear in between.
  if (!options.merge) {
    if (Error err = CheckNewFilePath(path)) return err;
  }
  const absl::Time now = absl::Now();
  Expected<ClusterCA> ca = ReadClusterCA(env, options.from, now);
  if (!ca) return ca.error();
  // For the name carol and the cluster alpha this gives "carol@alpha". Two certificates of the
  // same name from one cluster therefore collide on --merge.
  const std::string context_name = absl::StrCat(options.name, "@", ca->cluster);
  Expected<pki::IssuedCertificate> issued =
      IssueFrom(env.err, *ca, options.name, options.groups, options.ttl, now);
  if (!issued) return issued.error();
  cc::Config config = ClientConfigFor(*ca, options, context_name, *issued);
  // Leaves before a directory or file is made, so the key goes into the client configuration and
  // nowhere else.
  if (options.merge) return MergeIssued(env, root, config);

  Expected<std::string> yaml = cc::Marshal(config);
  if (!yaml) return Error::Wrap("encode client configuration", yaml.error());
  // Left until the certificate is issued and encoded, so a refused CA or a bad option does not
  // leave an empty output directory behind.
  if (Error err = MakeDirectories(options.output_directory)) {
    return Error::Wrap(absl::StrCat("create output directory ", Quote(options.output_directory)),
                       err);
  }
  if (Error err = WriteExclusiveFile(path, *yaml)) return err;
  return WriteTo(env.out, path + "\n");
}

}  // namespace

// The actions keep a reference to `options`, so the caller's object has to live as long as the
// commands. The flag values live in shared objects that the actions hold by value, because flags
// write into them and actions read them long after this function has returned.
void AddClientCertificateCommands(commandtree::Command& config_group,
                                  const runner::ConnectionOptions& options) {
  auto certs_options = std::make_shared<ConfigCertsOptions>();
  commandtree::Command& certs =
      config_group.AddCommand("certs", "Show the client certificates of the contexts");
  certs.SetManualDescription(
      "Show, for every context (or those --context selects), whose client\n"
      "certificate it holds (SUBJECT and GROUPS), when it ends (NOT AFTER, in UTC)\n"
      "and how long that is from now (LEFT: days, or hours and minutes on the last\n"
      "day; \"expired 3d ago\" once it has ended), and when the CA it trusts ends.\n"
      "With -o json or yaml, secondsLeft counts the whole seconds left, negative once\n"
      "ended.\n"
      "\n"
      "With --expiring-within the command exits 1 when any certificate ends within\n"
      "that time, is out of date or cannot be read, and lists those rows on standard\n"
      "error, for a check from cron or CI.");
  certs.AddExample("Fail when a certificate ends within 30 days:",
                   "nimbctl config certs --expiring-within 30d");
  runner::AddOutputFlag(certs, &certs_options->output);
  // Zero is accepted and means no check, in line with the field's initial value. With `days` set,
  // 30d can be written in place of 720h.
  certs.AddFlag(&certs_options->expiring_within,
                {.name = "expiring-within",
                 .help = "exit 1 when a certificate ends within this time, such as 30d",
                 .check =
                     [](const absl::Duration& within) {
                       return within >= absl::ZeroDuration() ? "" : "must not be negative";
                     },
                 .days = true});
  certs.SetAction([&options, certs_options](const commandtree::CommandEnv& env) {
    return RunConfigCerts(env, options, *certs_options);
  });

  auto renew_options = std::make_shared<ConfigRenewOptions>();
  commandtree::Command& renew =
      config_group.AddCommand("renew", "Renew a context's client certificate");
  renew.SetManualDescription(
      "Issue a new client certificate and key, with the same subject and groups, for\n"
      "the current context (or those --context selects) from the cluster CA in a\n"
      "machine configuration, and replace the old ones in place. The context must\n"
      "trust that CA.");
  renew.AddExample("Renew the context alpha for another 90 days:",
                   "nimbctl config renew --from alpha/machine.yaml --context alpha --ttl 90d");
  AddFromFlag(renew, &renew_options->from);
  AddTtlFlag(renew, &renew_options->ttl);
  renew.SetAction([&options, renew_options](const commandtree::CommandEnv& env) {
    return RunConfigRenew(env, options, *renew_options);
  });
}

void AddGenClientCommand(commandtree::Command& gen_group,
                         const runner::ConnectionOptions& options) {
  // Shared with the action below, which keeps it alive after this function returns; the flags are
  // bound to its fields.
  auto o = std::make_shared<GenClientOptions>();
  commandtree::Command& cmd =
      gen_group.AddCommand("client", "Issue a client certificate for an operator or a job");
  cmd.SetManualDescription(
      "Issue a client certificate of its own for one operator or job from the\n"
      "cluster CA in a machine configuration, and write a client configuration\n"
      "(nimbconfig) with one context, NAME@CLUSTER, that reaches the machine with it.\n"
      "The file is created new, readable by its owner only. With --merge the context\n"
      "goes straight into the client configuration instead, and no file is written, so\n"
      "--merge refuses --output-dir.\n"
      "\n"
      "The context reaches the machine at its hostname on port 50000 unless --endpoint\n"
      "gives the addresses at which nimbctl reaches it, as for gen config; --node sets\n"
      "the context's target nodes.");
  cmd.AddExample("Give a CI job an 8-hour context that reaches the machine at its address:",
                 "nimbctl gen client --from alpha/machine.yaml --name ci --ttl 8h "
                 "--endpoint 10.0.0.5:50000 --merge");
  cmd.AddExample("Give bob a certificate valid for 30 days:",
                 "nimbctl gen client --from alpha/machine.yaml --name bob --ttl 30d -o bob");
  AddFromFlag(cmd, &o->from);
  cmd.AddFlag(&o->name, {.name = "name", .help = "the certificate's subject (common name)"});
  cmd.MarkRequired("name");
  // No default is set here: an empty list has to reach RunGenClient, where it is replaced by the
  // default group. As commas do not split the value, "a,b" is one group, and several groups need
  // the flag several times.
  cmd.AddFlag(&o->groups, {.name = "group",
                           .help = "a group (organization) of the certificate, repeatable "
                                   "(default nimb:admin)",
                           .split_at_commas = false});
  AddTtlFlag(cmd, &o->ttl);
  // The default puts nimbconfig into the working directory. It also means that this field is never
  // empty by omission, so its value cannot tell whether the flag was given.
  cmd.AddFlag(
      &o->output_directory,
      {.name = "output-dir", .shorthand = 'o', .help = "output directory", .default_value = "."});
  cmd.AddFlag(&o->merge, {.name = "merge", .help = "add the context to the client configuration"});
  cmd.CompleteFlag("output-dir", commandtree::Completion::Directories());
  cmd.AddFlag(&o->endpoints, {.name = "endpoint",
                              .help = "API endpoint of the context, repeatable "
                                      "(default HOSTNAME:50000)",
                              .split_at_commas = false,
                              .check = NotBlank});
  cmd.AddFlag(&o->nodes, {.name = "node",
                          .help = "target node of the context, repeatable",
                          .split_at_commas = false,
                          .check = NotBlank});
  // One place for the new key: a file beside the merged context would be a
  // second copy that nobody renews.
  cmd.AddCheck([](const commandtree::CommandEnv& env) {
    // Asks whether the flags were given and not what they hold, because the output directory has a
    // default. Even `-o .` beside --merge is refused.
    if (env.Given("merge") && env.Given("output-dir")) {
      return Error::New(
          "--merge cannot be used with --output-dir: the context goes into the client "
          "configuration and no file is written");
    }
    return Error();
  });
  cmd.SetAction(
      [&options, o](const commandtree::CommandEnv& env) { return RunGenClient(env, options, *o); });
}

}  // namespace nimb::cli
