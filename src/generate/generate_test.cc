#include "src/generate/generate.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "absl/strings/escaping.h"
#include "src/clientconfig/config.h"
#include "src/machineconfig/validate.h"
#include "src/testing/machine_config.h"

namespace nimb::generate {
namespace {

using testing::AlphaGeneratorOptions;

std::string Decode(const std::string& base64) {
  std::string out;
  EXPECT_TRUE(absl::Base64Unescape(base64, &out));
  return out;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

std::vector<X509Ptr> ParseChain(const std::string& pem) {
  std::vector<X509Ptr> certs;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs.emplace_back(cert, X509_free);
  }
  return certs;
}

TEST(GenerateTest, ValidMachineConfigAndResolvableClientConfig) {
  Expected<GeneratedConfig> generated = GenerateConfig(AlphaGeneratorOptions());
  ASSERT_TRUE(generated.has_value()) << generated.error().message();

  auto machine = machineconfig::Load(generated->machine_config);
  ASSERT_TRUE(machine.has_value()) << machine.error().message();
  EXPECT_TRUE(machineconfig::Validate(&*machine).empty());
  EXPECT_EQ(machine->security.api.accepted_cas[0].certificate,
            machine->security.api.issuing_ca.certificate);
  EXPECT_EQ(machine->security.api.cluster_token.size(), 43u);
  EXPECT_EQ(machine->k3s.token.size(), 43u);
  EXPECT_EQ(machine->security.api.cluster_token.find('='), std::string::npos);

  auto client = clientconfig::Load(generated->client_config);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto resolved = clientconfig::Resolve(&*client, "", {}, {});
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(resolved->name, "alpha");
  EXPECT_EQ(resolved->endpoints, std::vector<std::string>{"node-a:50000"});
  EXPECT_EQ(resolved->server_name, "node-a");

  EXPECT_EQ(Decode(resolved->ca), machine->security.api.issuing_ca.certificate);
  std::vector<X509Ptr> chain = ParseChain(Decode(resolved->certificate));
  ASSERT_EQ(chain.size(), 2u);
  std::string key = Decode(resolved->key);
  EXPECT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----\n"));

  // The admin certificate verifies against the accepted CA for client use.
  std::vector<X509Ptr> ca = ParseChain(machine->security.api.accepted_cas[0].certificate);
  ASSERT_EQ(ca.size(), 1u);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  X509_STORE_add_cert(store.get(), ca[0].get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  X509_STORE_CTX_init(ctx.get(), store.get(), chain[0].get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  EXPECT_EQ(X509_verify_cert(ctx.get()), 1);
}

TEST(GenerateTest, EndpointRules) {
  GeneratorOptions options = AlphaGeneratorOptions();
  options.endpoint = "10.0.0.9:7000";
  auto explicit_endpoint = GenerateConfig(options);
  ASSERT_TRUE(explicit_endpoint.has_value());
  auto client = clientconfig::Load(explicit_endpoint->client_config);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->contexts["alpha"].endpoints, std::vector<std::string>{"10.0.0.9:7000"});

  options.endpoint = " \u00a0\u3000 ";
  auto blank = GenerateConfig(options);
  ASSERT_TRUE(blank.has_value());
  client = clientconfig::Load(blank->client_config);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->contexts["alpha"].endpoints, std::vector<std::string>{"node-a:50000"});
}

TEST(GenerateTest, TwoRunsDiffer) {
  auto first = GenerateConfig(AlphaGeneratorOptions());
  auto second = GenerateConfig(AlphaGeneratorOptions());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->machine_config, second->machine_config);
  EXPECT_NE(first->client_config, second->client_config);
}

TEST(GenerateTest, InvalidInputsGiveValidationError) {
  struct Case {
    std::function<void(GeneratorOptions&)> change;
    std::string field, description;
  };
  const Case cases[] = {
      {[](GeneratorOptions& o) { o.network_interface.dhcp = false; },
       "machine.network.interfaces[0].addresses",
       "must contain exactly one static IPv4 prefix when DHCP is disabled"},
      {[](GeneratorOptions& o) { o.install_mode = {"usb"}; }, "k3s.installMode",
       "must be airgap or online"},
      {[](GeneratorOptions& o) { o.k3s_version = "1.33.3"; }, "k3s.version",
       "must be a pinned semantic version such as v1.33.3+k3s1"},
      {[](GeneratorOptions& o) { o.hostname = "bad_host"; }, "machine.hostname",
       "must be a valid DNS hostname"},
  };
  for (const Case& c : cases) {
    GeneratorOptions options = AlphaGeneratorOptions();
    c.change(options);
    auto result = GenerateConfig(options);
    ASSERT_FALSE(result.has_value()) << c.field;
    const ValidationError* invalid = result.error().As<ValidationError>();
    ASSERT_NE(invalid, nullptr);
    ASSERT_EQ(invalid->violations.size(), 1u);
    EXPECT_EQ(invalid->violations[0].field, c.field);
    EXPECT_EQ(invalid->violations[0].description, c.description);
    EXPECT_EQ(result.error().message(),
              "generated machine configuration: " + c.field + ": " + c.description);
  }
}

TEST(RandomTokenTest, UnpaddedUrlSafe) {
  auto token = RandomToken();
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->size(), 43u);
  EXPECT_EQ(
      token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
}

}  // namespace
}  // namespace nimb::generate
