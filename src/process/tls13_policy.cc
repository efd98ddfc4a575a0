#include "src/process/tls13_policy.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "src/pki/openssl.h"

namespace nimb::process {
namespace {

using ConfPtr = std::unique_ptr<CONF, pki::OpenSslDeleter<NCONF_free>>;
using Setting = std::pair<std::string, std::string>;

constexpr char kSystemDefault[] = "system_default";

// One named list of TLS settings of the "ssl_conf" module.
struct TlsSettingList {
  std::string name;  // "system_default" or an application's name
  std::vector<Setting> settings;
};

std::vector<TlsSettingList> TlsSettingLists(const CONF* conf) {
  std::vector<TlsSettingList> lists;
  const char* init = conf ? NCONF_get_string(conf, nullptr, "openssl_conf") : nullptr;
  const char* ssl = init ? NCONF_get_string(conf, init, "ssl_conf") : nullptr;
  STACK_OF(CONF_VALUE)* names = ssl ? NCONF_get_section(conf, ssl) : nullptr;
  for (int i = 0; names != nullptr && i < sk_CONF_VALUE_num(names); ++i) {
    const CONF_VALUE* list = sk_CONF_VALUE_value(names, i);
    TlsSettingList& out = lists.emplace_back(TlsSettingList{list->name, {}});
    STACK_OF(CONF_VALUE)* settings = NCONF_get_section(conf, list->value);
    for (int j = 0; settings != nullptr && j < sk_CONF_VALUE_num(settings); ++j) {
      const CONF_VALUE* setting = sk_CONF_VALUE_value(settings, j);
      out.settings.emplace_back(setting->name, setting->value);
    }
  }
  // Lookups of absent entries leave errors behind; they are expected.
  pki::ClearOpenSslErrors();
  return lists;
}

std::string QuotedConfValue(const std::string& value) {
  return absl::StrCat("\"", absl::StrReplaceAll(value, {{"\\", "\\\\"}, {"\"", "\\\""}}), "\"");
}

// The configuration file that OpenSSL loaded at start, or null.
ConfPtr SystemConfig() {
  char* path = CONF_get1_default_config_file();
  ConfPtr conf(NCONF_new(nullptr));
  long error_line = 0;
  if (path == nullptr || conf == nullptr || NCONF_load(conf.get(), path, &error_line) <= 0) {
    conf.reset();
    pki::ClearOpenSslErrors();
  }
  OPENSSL_free(path);
  return conf;
}

Error InstallPolicy() {
  auto failure = [](std::string_view fallback) {
    return Error::Wrap("require TLS 1.3", pki::OpenSslError(fallback));
  };
  // The system configuration is loaded first, or OpenSSL would load it
  // later and replace this policy.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
    return failure("OpenSSL initialisation failed");
  }
  std::string config = internal::Tls13PolicyConfig(SystemConfig().get());
  pki::BioPtr bio(BIO_new_mem_buf(config.data(), static_cast<int>(config.size())));
  ConfPtr conf(NCONF_new(nullptr));
  long error_line = 0;
  if (bio == nullptr || conf == nullptr ||
      NCONF_load_bio(conf.get(), bio.get(), &error_line) <= 0 ||
      CONF_modules_load(conf.get(), internal::kTls13PolicyAppName, 0) <= 0) {
    return failure("invalid TLS configuration");
  }
  return Error();
}

}  // namespace

namespace internal {

// gRPC sets a minimum of TLS 1.2 on its contexts itself, which overrides
// MinProtocol; the version exclusions of "Protocol" survive that, so both
// are set. A server sends no session tickets: every channel of a client
// builds its own TLS context, so no ticket is ever used to resume, and
// OpenSSL would otherwise copy the session into two of them after every
// handshake (a tenth of a server's CPU per call). The setting means
// nothing to a client.
std::string Tls13PolicyConfig(const CONF* system_config) {
  std::vector<TlsSettingList> lists = TlsSettingLists(system_config);
  auto system_default = std::find_if(
      lists.begin(), lists.end(), [](const TlsSettingList& l) { return l.name == kSystemDefault; });
  if (system_default == lists.end()) {
    system_default = lists.insert(lists.end(), TlsSettingList{kSystemDefault, {}});
  }
  std::erase_if(system_default->settings, [](const Setting& s) {
    return s.first == "MinProtocol" || s.first == "Protocol" || s.first == "NumTickets";
  });
  system_default->settings.emplace_back("MinProtocol", "TLSv1.3");
  system_default->settings.emplace_back("Protocol", "-ALL, TLSv1.3");
  system_default->settings.emplace_back("NumTickets", "0");

  std::string text = absl::StrCat(kTls13PolicyAppName, " = nimb_init\n[nimb_init]\n",
                                  "ssl_conf = nimb_ssl\n[nimb_ssl]\n");
  for (size_t i = 0; i < lists.size(); ++i) {
    absl::StrAppend(&text, lists[i].name, " = nimb_ssl_", i, "\n");
  }
  for (size_t i = 0; i < lists.size(); ++i) {
    absl::StrAppend(&text, "[nimb_ssl_", i, "]\n");
    for (const auto& [name, value] : lists[i].settings) {
      absl::StrAppend(&text, name, " = ", QuotedConfValue(value), "\n");
    }
  }
  return text;
}

}  // namespace internal

Error RequireTls13() {
  static std::once_flag once;
  static const Error* result = nullptr;
  std::call_once(once, [] { result = new Error(InstallPolicy()); });
  return *result;
}

}  // namespace nimb::process
