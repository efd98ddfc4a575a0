// Files that hold secrets, and secrets in messages, as a user meets them:
// a secret file is written completely or not at all and never through a
// symbolic link, and no message, warning or table ever shows private-key or
// token material, however malformed the files that hold it.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "cluster/v1alpha1/cluster.grpc.pb.h"
#include "src/testing/fake_machine.h"
#include "src/testing/nimbctl.h"
#include "src/testing/subprocess.h"
#include "src/testing/temp_dir.h"

namespace {

namespace cv = cluster::v1alpha1;
using nimb::testing::SubprocessOptions;
using nimb::testing::SubprocessResult;

using nimb::testing::ReadFileText;
using nimb::testing::WriteFileText;

class NimbctlSecretsTest : public ::testing::Test {
 protected:
  SubprocessResult Run(std::vector<std::string> args, SubprocessOptions options = {}) {
    options.env.emplace("HOME", dir_);
    options.env.emplace("NIMBCONFIG", config_path_);
    if (options.working_directory.empty()) options.working_directory = dir_;
    return nimb::testing::RunNimbctl(std::move(args), std::move(options));
  }

  // Generates a fleet's configuration into `directory` (under dir_).
  void Generate(const std::string& directory) {
    SubprocessResult r = Run({"gen", "config", "--cluster", "alpha", "--name", "node-a",
                              "--hostname", "node-a", "-o", directory});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Starts a machine on a Unix socket whose kubeconfig is `kubeconfig`,
  // and a client configuration that targets it.
  void ServeKubeconfig(const std::string& kubeconfig) {
    std::string target = "unix://" + dir_ + "/machine.sock";
    machine_server_ = std::make_unique<nimb::testing::FakeMachine>(
        std::vector<std::string>{target}, grpc::InsecureServerCredentials());
    cv::GetKubeconfigResponse response;
    response.set_kubeconfig(kubeconfig);
    machine_server_->On("GetKubeconfig", nimb::testing::Reply::Of(response));
    config_path_ = dir_ + "/kubeconfig-client";
    WriteFileText(config_path_, "contexts:\n  local:\n    endpoints:\n      - " + target + "\n");
  }

  nimb::testing::TempDir temp_{"nimbctl-secrets"};
  const std::string dir_ = temp_.path();
  std::string config_path_ = "/nonexistent/nimbconfig";
  std::unique_ptr<nimb::testing::FakeMachine> machine_server_;
};

TEST_F(NimbctlSecretsTest, OutputDirectoryThatCannotBeCreatedLeavesNothing) {
  WriteFileText(dir_ + "/plain", "not a directory");
  struct Case {
    std::string directory;
    std::string message;
  };
  const Case cases[] = {
      {"plain", "create output directory \"plain\": mkdir plain: not a directory\n"},
      {"plain/nested", "create output directory \"plain/nested\": mkdir plain: not a directory\n"},
  };
  for (const Case& c : cases) {
    SubprocessResult r = Run({"gen", "config", "--cluster", "alpha", "--name", "node-a",
                              "--hostname", "node-a", "-o", c.directory});
    EXPECT_EQ(r.exit_code, 1) << c.directory;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message);
  }
  EXPECT_EQ(ReadFileText(dir_ + "/plain"), "not a directory");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(NimbctlSecretsTest, SymbolicLinkToAnExistingFileIsNeitherFollowedNorReplaced) {
  std::string victim = dir_ + "/victim";
  WriteFileText(victim, "precious");
  std::filesystem::create_directory(dir_ + "/out");
  std::filesystem::create_symlink(victim, dir_ + "/out/machine.yaml");
  SubprocessResult gen = Run({"gen", "config", "--cluster", "alpha", "--name", "node-a",
                              "--hostname", "node-a", "-o", "out"});
  EXPECT_EQ(gen.exit_code, 1);
  EXPECT_EQ(gen.err,
            "create generated file \"out/machine.yaml\": open out/machine.yaml: file exists\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/out/nimbconfig"));

  ServeKubeconfig("apiVersion: v1\n");
  std::filesystem::create_symlink(victim, dir_ + "/kubeconfig");
  SubprocessResult kubeconfig = Run({"kubeconfig", "-o", dir_ + "/kubeconfig"});
  EXPECT_EQ(kubeconfig.exit_code, 1);
  EXPECT_EQ(kubeconfig.err, absl::StrCat("create generated file \"", dir_, "/kubeconfig\": open ",
                                         dir_, "/kubeconfig: file exists\n"));

  EXPECT_EQ(ReadFileText(victim), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/out/machine.yaml"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/kubeconfig"));
}

TEST_F(NimbctlSecretsTest, KubeconfigCutShortByTheFileSizeLimitLeavesNoPartialFile) {
  ServeKubeconfig("apiVersion: v1\n" + std::string(8192, '#') + "\n");
  SubprocessOptions options;
  options.file_size_limit = 4096;
  options.ignore_sigxfsz = true;
  std::string path = dir_ + "/kubeconfig";
  SubprocessResult r = Run({"kubeconfig", "-o", path}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(
      r.err.starts_with(absl::StrCat("write generated file \"", path, "\": write ", path, ": ")))
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(path));
}

// What must never be shown of a secret: every run of 16 characters of its
// text, PEM armour lines and line breaks left out; and of what that text
// encodes in base64, the same for PEM text and every run of 8 bytes for
// anything else (such as the DER key inside a PEM block).
std::vector<std::string> Fragments(const std::string& secret) {
  std::string payload;
  for (absl::string_view line : absl::StrSplit(secret, '\n')) {
    if (!absl::StartsWith(line, "-----")) absl::StrAppend(&payload, line);
  }
  std::vector<std::string> fragments;
  auto windows = [&](const std::string& text, size_t width) {
    for (size_t i = 0; i + width <= text.size(); ++i) fragments.push_back(text.substr(i, width));
  };
  windows(payload, 16);
  std::string decoded;
  if (absl::Base64Unescape(payload, &decoded)) {
    if (decoded.find("-----BEGIN") != std::string::npos) {
      std::vector<std::string> inner = Fragments(decoded);
      fragments.insert(fragments.end(), inner.begin(), inner.end());
    } else {
      windows(decoded, 8);
    }
  }
  return fragments;
}

void ExpectNothingOf(const std::vector<std::string>& secrets, const SubprocessResult& r,
                     const std::string& what) {
  for (const std::string& secret : secrets) {
    for (const std::string& fragment : Fragments(secret)) {
      ASSERT_EQ(r.out.find(fragment), std::string::npos) << what << " shows\n" << r.out;
      ASSERT_EQ(r.err.find(fragment), std::string::npos) << what << " shows\n" << r.err;
    }
  }
}

// A generated fleet and broken variants of its secret-holding files.
class SecretMaterialTest : public NimbctlSecretsTest {
 protected:
  void SetUp() override {
    NimbctlSecretsTest::SetUp();
    Generate("fleet");
    Generate("other");
    machine_ = ReadFileText(dir_ + "/fleet/machine.yaml");
    client_ = ReadFileText(dir_ + "/fleet/nimbconfig");
    ca_key_ = Field(machine_, "privateKey: |");
    token_ = Value(machine_, "clusterToken: ");
    k3s_token_ = Value(machine_, "    token: ");
    other_ca_key_ = Field(ReadFileText(dir_ + "/other/machine.yaml"), "privateKey: |");
    client_key_base64_ = Value(client_, "key: ");
    ASSERT_TRUE(absl::Base64Unescape(client_key_base64_, &client_key_));
    other_client_key_base64_ = Value(ReadFileText(dir_ + "/other/nimbconfig"), "key: ");
    secrets_ = {ca_key_,
                other_ca_key_,
                token_,
                k3s_token_,
                client_key_,
                client_key_base64_,
                other_client_key_base64_};
  }

  // The text after `key` up to the end of its line.
  static std::string Value(const std::string& document, const std::string& key) {
    size_t start = document.find(key);
    EXPECT_NE(start, std::string::npos) << key;
    start += key.size();
    return document.substr(start, document.find('\n', start) - start);
  }

  // The literal block under `key`, without its indentation.
  static std::string Field(const std::string& document, const std::string& key) {
    size_t start = document.find('\n', document.find(key)) + 1;
    std::string block;
    for (absl::string_view line : absl::StrSplit(document.substr(start), '\n')) {
      absl::string_view text = absl::StripLeadingAsciiWhitespace(line);
      if (!absl::StartsWith(text, "-----") && text.find(':') != absl::string_view::npos) break;
      absl::StrAppend(&block, text, "\n");
      if (absl::StartsWith(text, "-----END")) break;
    }
    return block;
  }

  // The PEM text with its first base64 line reversed, so that the block
  // still decodes but the key inside does not parse.
  static std::string Corrupted(const std::string& pem) {
    std::vector<std::string> lines = absl::StrSplit(pem, '\n');
    std::reverse(lines[1].begin(), lines[1].end());
    return absl::StrJoin(lines, "\n");
  }

  std::string machine_, client_;
  std::string ca_key_, other_ca_key_, token_, k3s_token_;
  std::string client_key_, client_key_base64_, other_client_key_base64_;
  std::vector<std::string> secrets_;
};

// The machine configuration with its issuing CA key replaced by `key`
// (written as a literal block).
std::string WithCAKey(const std::string& machine, const std::string& old_key,
                      const std::string& key) {
  auto indent = [](const std::string& text) {
    std::string out;
    for (absl::string_view line : absl::StrSplit(text, '\n')) {
      if (!line.empty()) absl::StrAppend(&out, "                ", line, "\n");
    }
    return out;
  };
  return absl::StrReplaceAll(machine, {{indent(old_key), indent(key)}});
}

TEST_F(SecretMaterialTest, MalformedMachineConfigurationSecretsAreNeverShown) {
  std::string key_body = absl::StrReplaceAll(
      ca_key_, {{"-----BEGIN PRIVATE KEY-----\n", ""}, {"-----END PRIVATE KEY-----\n", ""}});
  const std::pair<std::string, std::string> documents[] = {
      {"key that does not parse", WithCAKey(machine_, ca_key_, Corrupted(ca_key_))},
      {"key without its armour", WithCAKey(machine_, ca_key_, key_body)},
      {"key followed by the token", WithCAKey(machine_, ca_key_, ca_key_ + token_)},
      {"key of another CA", WithCAKey(machine_, ca_key_, other_ca_key_)},
      {"key in an unsupported block",
       WithCAKey(machine_, ca_key_,
                 absl::StrReplaceAll(ca_key_, {{"PRIVATE KEY", "ENCRYPTED PRIVATE KEY"}}))},
      {"key block cut off", WithCAKey(machine_, ca_key_, ca_key_.substr(0, ca_key_.size() / 2))},
      {"token as a list", absl::StrReplaceAll(machine_, {{"clusterToken: " + token_,
                                                          "clusterToken: [" + token_ + "]"}})},
      {"token with an open quote",
       absl::StrReplaceAll(machine_, {{"clusterToken: " + token_, "clusterToken: \"" + token_}})},
      {"k3s token as a mapping",
       absl::StrReplaceAll(machine_, {{"token: " + k3s_token_, "token: {" + k3s_token_ + ": x}"}})},
      {"k3s token twice", machine_ + "    token: " + k3s_token_ + "\n"},
      {"valid secrets, other rules broken",
       absl::StrReplaceAll(machine_, {{"hostname: node-a", "hostname: node_a"}})},
      {"key pasted at the wrong indentation",
       absl::StrReplaceAll(machine_, {{"                MIG", "MIG"}})},
  };
  for (const auto& [what, document] : documents) {
    SubprocessOptions options;
    options.stdin_data = document;
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"validate", "config"},
          std::vector<std::string>{"apply-config", "-e", "127.0.0.1:1"}}) {
      SubprocessResult r = Run(command, options);
      EXPECT_EQ(r.exit_code, 2) << what << ": " << r.err;
      ExpectNothingOf(secrets_, r, absl::StrCat(command[0], " with ", what));
    }
  }
}

TEST_F(SecretMaterialTest, MalformedClientCredentialsAreNeverShown) {
  const std::pair<std::string, std::string> keys[] = {
      {"key that does not parse", absl::Base64Escape(Corrupted(client_key_))},
      {"raw key that does not parse",
       "|\n            " + absl::StrReplaceAll(Corrupted(client_key_), {{"\n", "\n            "}})},
      {"key without PEM armour",
       absl::StrReplaceAll(
           client_key_,
           {{"-----BEGIN PRIVATE KEY-----", ""}, {"-----END PRIVATE KEY-----", ""}, {"\n", ""}})},
      {"key of another client", other_client_key_base64_},
      {"key not base64", client_key_base64_.substr(1)},
      {"key as a list", "[" + client_key_base64_ + "]"},
      {"key as a mapping", "{" + client_key_base64_ + ": x}"},
  };
  SubprocessOptions with_document;
  with_document.stdin_data = machine_;
  const std::vector<std::vector<std::string>> commands = {
      {"status"},   {"metrics"},       {"version", "--remote"}, {"apply-config"}, {"reboot"},
      {"shutdown"}, {"k3s", "status"}, {"kubeconfig"},          {"logs", "dmesg"}};
  for (const auto& [what, key] : keys) {
    config_path_ = dir_ + "/broken-nimbconfig";
    std::string config =
        absl::StrReplaceAll(client_, {{"key: " + client_key_base64_, "key: " + key}});
    config = absl::StrReplaceAll(config, {{"node-a:50000", "127.0.0.1:1"}});
    WriteFileText(config_path_, config);
    for (const std::vector<std::string>& command : commands) {
      SubprocessResult r = Run(command, with_document);
      EXPECT_EQ(r.exit_code, 1) << what << ": " << r.err;
      ExpectNothingOf(secrets_, r, absl::StrCat(command[0], " with ", what));
    }
  }
  // Credentials in the wrong fields: the key where certificates belong.
  config_path_ = dir_ + "/swapped-nimbconfig";
  std::string ca = Value(client_, "ca: ");
  std::string crt = Value(client_, "crt: ");
  WriteFileText(config_path_,
                absl::StrReplaceAll(client_, {{"ca: " + ca, "ca: " + client_key_base64_},
                                              {"crt: " + crt, "crt: " + client_key_base64_},
                                              {"node-a:50000", "127.0.0.1:1"}}));
  SubprocessResult r = Run({"status"});
  EXPECT_EQ(r.exit_code, 1);
  ExpectNothingOf(secrets_, r, "status with the key as CA and certificate");
}

TEST_F(SecretMaterialTest, GeneratingShowsOnlyPaths) {
  SubprocessResult fresh = Run({"gen", "config", "--cluster", "beta", "--name", "node-b",
                                "--hostname", "node-b", "-o", "beta"});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_EQ(fresh.out, "beta/machine.yaml\nbeta/nimbconfig\n");
  std::string machine = ReadFileText(dir_ + "/beta/machine.yaml");
  std::string client = ReadFileText(dir_ + "/beta/nimbconfig");
  std::vector<std::string> generated = {Field(machine, "privateKey: |"),
                                        Value(machine, "clusterToken: "), Value(client, "key: ")};

  std::filesystem::remove(dir_ + "/beta/machine.yaml");
  SubprocessResult clash = Run({"gen", "config", "--cluster", "beta", "--name", "node-b",
                                "--hostname", "node-b", "-o", "beta"});
  EXPECT_EQ(clash.exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/beta/machine.yaml"));
  EXPECT_EQ(ReadFileText(dir_ + "/beta/nimbconfig"), client);
  for (const SubprocessResult* r : {&fresh, &clash}) ExpectNothingOf(generated, *r, "gen config");
}

}  // namespace
