/*
 * Checks the policy at two levels. The text that Tls13PolicyConfig builds is parsed again by
 * OpenSSL and its lists are compared as maps, so quoting and the links between sections are tested
 * as OpenSSL reads them. RequireTls13 is then run for real and a new context inspected; that call
 * changes the whole process, while the other tests only build and parse texts.
 */
#include "src/process/tls13_policy.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <map>
#include <memory>

namespace nimb::process {
namespace {

using Conf = std::unique_ptr<CONF, decltype(&NCONF_free)>;

Conf Parse(const std::string& text) {
  Conf conf(NCONF_new(nullptr), &NCONF_free);
  // The memory BIO reads the bytes of `text` in place, so `text` must stay alive until the load is
  // done.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  long error_line = 0;
  EXPECT_GT(NCONF_load_bio(conf.get(), bio, &error_line), 0) << text;
  BIO_free(bio);
  return conf;
}

// The settings of the list `name` of the policy's "ssl_conf" section.
std::map<std::string, std::string> PolicyList(const CONF* policy, const std::string& name) {
  // Three lookups lead to a list: the application name gives the init section, its ssl_conf entry
  // gives the section that names the lists, and `name` there gives the section with the settings.
  const char* init = NCONF_get_string(policy, nullptr, internal::kTls13PolicyAppName);
  const char* ssl = NCONF_get_string(policy, init, "ssl_conf");
  const char* section = NCONF_get_string(policy, ssl, name.c_str());
  std::map<std::string, std::string> settings;
  if (section == nullptr) return settings;
  STACK_OF(CONF_VALUE)* values = NCONF_get_section(policy, section);
  for (int i = 0; i < sk_CONF_VALUE_num(values); ++i) {
    settings[sk_CONF_VALUE_value(values, i)->name] = sk_CONF_VALUE_value(values, i)->value;
  }
  return settings;
}

TEST(Tls13PolicyConfigTest, KeepsSystemSettingsAndReplacesVersions) {
  // The Options value holds an escaped quote and a dollar sign within quotes. Written back without
  // quotes, $x would be taken as a variable when the policy is parsed.
  Conf system = Parse(
      "openssl_conf = init\n"
      "[init]\nssl_conf = ssl\n"
      "[ssl]\nsystem_default = defaults\nstrict_app = strict\n"
      "[defaults]\nCipherString = DEFAULT:@SECLEVEL=2\nMinProtocol = TLSv1.2\n"
      "Protocol = TLSv1.2\nNumTickets = 4\nOptions = \"Odd\\\"Value$x\"\n"
      "[strict]\nCipherString = HIGH\n");
  Conf policy = Parse(internal::Tls13PolicyConfig(system.get()));

  EXPECT_EQ(PolicyList(policy.get(), "system_default"),
            (std::map<std::string, std::string>{{"CipherString", "DEFAULT:@SECLEVEL=2"},
                                                {"MinProtocol", "TLSv1.3"},
                                                {"Protocol", "-ALL, TLSv1.3"},
                                                {"NumTickets", "0"},
                                                {"Options", "Odd\"Value$x"}}));
  EXPECT_EQ(PolicyList(policy.get(), "strict_app"),
            (std::map<std::string, std::string>{{"CipherString", "HIGH"}}));
}

TEST(Tls13PolicyConfigTest, WorksWithoutSystemConfiguration) {
  Conf policy = Parse(internal::Tls13PolicyConfig(nullptr));
  EXPECT_EQ(PolicyList(policy.get(), "system_default"),
            (std::map<std::string, std::string>{
                {"MinProtocol", "TLSv1.3"}, {"Protocol", "-ALL, TLSv1.3"}, {"NumTickets", "0"}}));
}

// A context that asks for TLS 1.2 as its minimum, as gRPC's do, still
// negotiates nothing below TLS 1.3.
TEST(RequireTls13Test, NewContextsExcludeOlderVersionsAndSendNoTickets) {
  ASSERT_FALSE(RequireTls13());
  // The second call does not install the policy again; it returns the stored result of the first.
  ASSERT_FALSE(RequireTls13());
  SSL_CTX* context = SSL_CTX_new(TLS_method());
  ASSERT_NE(context, nullptr);
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // The exclusion of TLS 1.2 is an option bit of its own, which setting the minimum version leaves
  // in place.
  EXPECT_NE(SSL_CTX_get_options(context) & SSL_OP_NO_TLSv1_2, 0u);
  EXPECT_EQ(SSL_CTX_get_options(context) & SSL_OP_NO_TLSv1_3, 0u);
  EXPECT_EQ(SSL_CTX_get_num_tickets(context), 0u);
  SSL_CTX_free(context);
}

}  // namespace
}  // namespace nimb::process
