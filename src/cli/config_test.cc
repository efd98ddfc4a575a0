// The config commands run as the real binary on real files: the listing,
// each change with its messages, the renaming rule of merge, concurrent
// merges from separate processes, and failures that must leave the
// operator's file as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>

#include "absl/strings/str_cat.h"
#include "src/testing/nimbctl.h"
#include "src/testing/subprocess.h"
#include "src/testing/temp_dir.h"

namespace nimb::cli {
namespace {

using testing::Subprocess;
using testing::SubprocessOptions;
using testing::SubprocessResult;

namespace fs = std::filesystem;

// The leading comment and the flow lists are a layout that merge does not write itself, so
// comparing the file byte for byte shows any rewrite. Tests also search for the `key` text: it
// must never appear in a listing and must survive a merge unchanged.
constexpr char kTwoContexts[] = R"(# hand-written
context: prod
contexts:
  prod:
    endpoints: [10.0.0.1, 10.0.0.2]
    ca: Q0E=
    crt: Q1JU
    key: U0VDUkVULUtFWQ==
    serverName: prod.example.com
  staging:
    endpoints: [lb]
    nodes: [node-b, node-a]
)";

// There is no `context:` line here, yet the commands treat `only` as current because it is the
// sole context. The missing credentials matter too: merge writes them out as empty strings.
constexpr char kSoleContext[] = "contexts:\n  only:\n    endpoints: [x]\n";

// Each test gets a fresh directory that serves as both home and working directory, so the default
// configuration file is `.nimb/config` inside it and nothing carries over between tests.
class ConfigCommandTest : public ::testing::Test {
 protected:
  // The working directory is what lets tests pass bare names such as `good.yaml`, and the same
  // bare name then appears in the error messages they compare.
  SubprocessOptions Options() const {
    SubprocessOptions options;
    options.env.emplace("HOME", dir_);
    // A null value removes the variable from the child's environment. If NIMBCONFIG were inherited
    // from the shell that runs the tests, it would take the place of the file under HOME.
    options.env.emplace("NIMBCONFIG", std::nullopt);
    options.working_directory = dir_;
    return options;
  }
  SubprocessResult Run(std::vector<std::string> args, SubprocessOptions options) {
    return testing::RunNimbctl(std::move(args), std::move(options));
  }
  SubprocessResult Run(std::vector<std::string> args) { return Run(std::move(args), Options()); }

  // Writes the default configuration file (or `path`) with `content`.
  void WriteConfig(const std::string& content, std::string path = "") {
    // Only an empty `path` selects the default file. Empty `content` is a real case and leaves a
    // file of zero bytes, which the commands treat differently from a missing one.
    testing::WriteFileText(path.empty() ? config_ : path, content);
  }

  // The order of these three fields matters: members are initialized as declared, `dir_` reads
  // `temp_`, and `config_` reads `dir_`.
  testing::TempDir temp_{"nimbctl-config"};
  const std::string dir_ = temp_.path();
  const std::string config_ = dir_ + "/.nimb/config";
};

TEST_F(ConfigCommandTest, ContextsListsEveryContextWithoutCredentials) {
  struct Case {
    std::string name;
    std::string content;
    std::string table;
  };
  const Case cases[] = {
      {"current from the file", kTwoContexts,
       "CURRENT  NAME     ENDPOINTS          NODES\n"
       "*        prod     10.0.0.1,10.0.0.2  -\n"
       "         staging  lb                 node-b,node-a\n"},
      {"the only context", kSoleContext,
       "CURRENT  NAME  ENDPOINTS  NODES\n"
       "*        only  x          -\n"},
      {"none selected", "contexts:\n  b: {nodes: [n]}\n  a: {endpoints: []}\n",
       "CURRENT  NAME  ENDPOINTS  NODES\n"
       "         a     -          -\n"
       "         b     -          n\n"},
      {"current named with blanks", "context: ' b '\ncontexts:\n  a: {}\n  b: {}\n",
       "CURRENT  NAME  ENDPOINTS  NODES\n"
       "         a     -          -\n"
       "*        b     -          -\n"},
  };
  for (const Case& c : cases) {
    WriteConfig(c.content);
    SubprocessResult r = Run({"config", "contexts"});
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.table) << c.name;
    // This is the start of the key stored for prod in kTwoContexts, so finding it would mean that
    // the listing printed a credential.
    EXPECT_EQ(r.out.find("U0VDUkVU"), std::string::npos);
    // Listing must not normalize the file: the blanks around ' b ' are ignored when matching, but
    // they stay in the text.
    EXPECT_EQ(testing::ReadFileText(config_), c.content) << c.name;
  }
}

TEST_F(ConfigCommandTest, TheConfigurationIsFoundLikeForEveryOtherCommand) {
  // Each file holds a differently named context, so the name in the listing tells which file was
  // read. The flag wins over NIMBCONFIG, and NIMBCONFIG is enough without any file under HOME.
  WriteConfig(kSoleContext, dir_ + "/from-flag");
  WriteConfig("contexts:\n  env: {}\n", dir_ + "/from-env");
  SubprocessOptions with_env = Options();
  with_env.env["NIMBCONFIG"] = dir_ + "/from-env";
  EXPECT_NE(Run({"config", "contexts"}, with_env).out.find("env"), std::string::npos);
  EXPECT_NE(Run({"--config", "from-flag", "config", "contexts"}, with_env).out.find("only"),
            std::string::npos);
  // Options() already removes NIMBCONFIG, so without HOME there is no source left for a path and
  // the command fails before it opens a file.
  SubprocessOptions no_home = Options();
  no_home.env["HOME"] = std::nullopt;
  SubprocessResult r = Run({"config", "contexts"}, no_home);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "determine home directory: $HOME is not defined\n");
}

TEST_F(ConfigCommandTest, UseContextAndRemoveContext) {
  WriteConfig(kTwoContexts);
  SubprocessResult use = Run({"config", "use-context", "staging"});
  EXPECT_EQ(use.exit_code, 0) << use.err;
  EXPECT_EQ(use.out, "current context is \"staging\"\n");
  // The backup is the previous file byte for byte, including its comment, not a re-encoded copy.
  EXPECT_EQ(testing::ReadFileText(config_ + ".bak"), kTwoContexts);
  EXPECT_EQ(Run({"config", "contexts"}).out,
            "CURRENT  NAME     ENDPOINTS          NODES\n"
            "         prod     10.0.0.1,10.0.0.2  -\n"
            "*        staging  lb                 node-b,node-a\n");

  SubprocessResult remove_other = Run({"config", "remove-context", "prod"});
  EXPECT_EQ(remove_other.exit_code, 0) << remove_other.err;
  EXPECT_EQ(remove_other.out, "removed context \"prod\"\n");
  // The removed context was not the current one, so the selection made by use-context has to stay.
  EXPECT_NE(testing::ReadFileText(config_).find("context: staging"), std::string::npos);

  // This starts over with prod as the current context, because the steps above left only staging
  // in the file.
  WriteConfig(kTwoContexts);
  SubprocessResult remove_current = Run({"config", "remove-context", "prod"});
  EXPECT_EQ(remove_current.exit_code, 0) << remove_current.err;
  // The star on staging does not come from a stored selection. Removing the current context clears
  // the name, and staging is then current only because it is the sole context left.
  EXPECT_EQ(Run({"config", "contexts"}).out,
            "CURRENT  NAME     ENDPOINTS  NODES\n"
            "*        staging  lb         node-b,node-a\n");
  EXPECT_NE(testing::ReadFileText(config_).find("context: \"\""), std::string::npos)
      << testing::ReadFileText(config_);
}

TEST_F(ConfigCommandTest, RefusedChangesLeaveTheFileUntouched) {
  struct Case {
    std::vector<std::string> args;
    std::string content;
    std::string error;
  };
  const std::string path = config_;
  const Case cases[] = {
      {{"use-context", "nope"}, kTwoContexts, "client context \"nope\" does not exist"},
      {{"use-context", "Prod"}, kTwoContexts, "client context \"Prod\" does not exist"},
      {{"remove-context", "nope"}, kTwoContexts, "client context \"nope\" does not exist"},
      {{"remove-context", "only"}, kSoleContext, "cannot remove the only context \"only\""},
      {{"use-context", "only"},
       std::string(kSoleContext) + "---\n",
       "load client configuration \"" + path +
           "\": decode client configuration: multiple YAML documents are not supported"},
      {{"merge", "absent.yaml"},
       kTwoContexts,
       "read client configuration \"absent.yaml\": open absent.yaml: no such file or directory"},
      {{"merge", "bad.yaml"},
       kTwoContexts,
       "load client configuration \"bad.yaml\": client configuration has no contexts"},
      {{"merge", "good.yaml", "bad.yaml"},
       kTwoContexts,
       "load client configuration \"bad.yaml\": client configuration has no contexts"},
      {{"merge", "good.yaml"},
       "contexts:\n  a:\n    endpoint: [x]\n",
       "load client configuration \"" + path +
           "\": decode client configuration: yaml: line 3, column 5: field endpoint not found in "
           "type Context"},
      {{"use-context", "a"},
       "",
       "load client configuration \"" + path + "\": decode client configuration: EOF"},
      {{"merge", "empty.yaml"},
       kTwoContexts,
       "load client configuration \"empty.yaml\": decode client configuration: EOF"},
      {{"merge"}, kTwoContexts, "requires at least 1 arg(s), only received 0"},
      {{"use-context"}, kTwoContexts, "accepts 1 arg(s), received 0"},
  };
  // `bad.yaml` is well-formed YAML that fails only for having no contexts, while `empty.yaml` has
  // no document at all; the two give different errors.
  WriteConfig("contexts: {}\n", dir_ + "/bad.yaml");
  WriteConfig("contexts:\n  new: {endpoints: [n]}\n", dir_ + "/good.yaml");
  WriteConfig("", dir_ + "/empty.yaml");
  for (const Case& c : cases) {
    // The file is written anew for each case since the contents differ. The backup is not cleared
    // in between, so one left by any case would also fail the cases after it.
    WriteConfig(c.content);
    std::vector<std::string> args = {"config"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SubprocessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error + "\n");
    EXPECT_EQ(testing::ReadFileText(config_), c.content) << c.error;
    // A backup would mean that the command had begun a change before it found the error.
    EXPECT_FALSE(fs::exists(config_ + ".bak")) << c.error;
  }
  // With the whole directory gone, the commands have to report the missing file and must not
  // create the directory, not even to place a lock file there.
  fs::remove_all(dir_ + "/.nimb");
  for (const char* command : {"contexts", "use-context", "remove-context"}) {
    std::vector<std::string> args = {"config", command};
    // The other two commands take a context name; passing one keeps the argument count from being
    // the error that is tested.
    if (std::string(command) != "contexts") args.push_back("a");
    SubprocessResult r = Run(args);
    EXPECT_EQ(r.err, "read client configuration \"" + path + "\": open " + path +
                         ": no such file or directory\n")
        << command;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/.nimb"));
}

TEST_F(ConfigCommandTest, MergeAddsKeepsAndRenames) {
  WriteConfig(kTwoContexts);
  const std::string prod_b = "  prod:\n    endpoints: [10.9.9.9]\n";
  WriteConfig("context: prod\ncontexts:\n" + prod_b + "  dev: {endpoints: [d]}\n",
              dir_ + "/b.yaml");
  WriteConfig("contexts:\n  prod:\n    endpoints: [10.8.8.8]\n", dir_ + "/c.yaml");
  // The existing staging again, in another layout: equal content.
  WriteConfig("contexts:\n  staging: {nodes: [node-b, node-a], endpoints: [lb]}\n",
              dir_ + "/same.yaml");

  struct Step {
    std::vector<std::string> files;
    std::string out;
  };
  // dev is new and is added. prod exists with other endpoints, so the incoming one becomes prod-1,
  // and the selection in `b.yaml` follows the rename. Merging `b.yaml` again finds its prod equal
  // to prod-1 and makes no further copy. `c.yaml` differs from both, so it gets prod-2. Messages
  // come in name order, and the last step ends on staging, the sole context of the last file
  // given.
  const Step steps[] = {
      {{"b.yaml"},
       "added context \"dev\"\nrenamed context \"prod\" to \"prod-1\"\n"
       "current context is \"prod-1\"\n"},
      {{"b.yaml"},
       "context \"dev\" unchanged\nrenamed context \"prod\" to \"prod-1\"\n"
       "current context is \"prod-1\"\n"},
      {{"c.yaml", "same.yaml"},
       "renamed context \"prod\" to \"prod-2\"\ncontext \"staging\" unchanged\n"
       "current context is \"staging\"\n"},
  };
  // The steps build on one file that is not reset, so each expectation depends on the merges
  // before it.
  for (const Step& step : steps) {
    std::vector<std::string> args = {"config", "merge"};
    args.insert(args.end(), step.files.begin(), step.files.end());
    SubprocessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, step.out);
  }
  EXPECT_EQ(Run({"config", "contexts"}).out,
            "CURRENT  NAME     ENDPOINTS          NODES\n"
            "         dev      d                  -\n"
            "         prod     10.0.0.1,10.0.0.2  -\n"
            "         prod-1   10.9.9.9           -\n"
            "         prod-2   10.8.8.8           -\n"
            "*        staging  lb                 node-b,node-a\n");
  // Credentials travel byte for byte.
  EXPECT_NE(testing::ReadFileText(config_).find("key: U0VDUkVULUtFWQ=="), std::string::npos);
}

TEST_F(ConfigCommandTest, MergeCreatesAMissingPrivateFile) {
  WriteConfig(kSoleContext, dir_ + "/in.yaml");
  const std::string explicit_path = dir_ + "/elsewhere/deeper/config";
  struct Case {
    std::vector<std::string> flags;
    std::string path;
  };
  // The default path lacks one directory and the explicit one lacks two; merge has to create them
  // in both cases.
  const Case cases[] = {{{}, config_}, {{"--config", explicit_path}, explicit_path}};
  for (const Case& c : cases) {
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"config", "merge", "in.yaml"});
    SubprocessResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "added context \"only\"\ncurrent context is \"only\"\n");
    // The file may be read and written by its owner alone and its directory opened by its owner
    // alone, since the file holds private keys.
    EXPECT_EQ(fs::status(c.path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(fs::path(c.path).parent_path()).permissions(), fs::perms::owner_all);
    // The exact text pins the written layout: the sole context is now named as current although
    // the input named none, empty credentials are kept as fields, and an empty node list is left
    // out.
    EXPECT_EQ(testing::ReadFileText(c.path),
              "context: only\ncontexts:\n    only:\n        endpoints:\n"
              "            - x\n        ca: \"\"\n        crt: \"\"\n"
              "        key: \"\"\n");
    // No earlier file existed, so there is nothing to back up.
    EXPECT_FALSE(fs::exists(c.path + ".bak"));
  }
}

TEST_F(ConfigCommandTest, MergeIntoAnEmptyFileStartsFromNoConfiguration) {
  WriteConfig(kSoleContext, dir_ + "/in.yaml");
  WriteConfig("");
  // The file starts out readable by group and others, so the later permission check shows that
  // merge narrows the mode instead of keeping it.
  fs::permissions(config_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
  // Reading commands keep refusing the empty file.
  SubprocessResult contexts = Run({"config", "contexts"});
  EXPECT_EQ(contexts.exit_code, 1);
  EXPECT_EQ(contexts.err,
            "load client configuration \"" + config_ + "\": decode client configuration: EOF\n");

  SubprocessResult r = Run({"config", "merge", "in.yaml"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "added context \"only\"\ncurrent context is \"only\"\n");
  EXPECT_EQ(testing::ReadFileText(config_),
            "context: only\ncontexts:\n    only:\n        endpoints:\n"
            "            - x\n        ca: \"\"\n        crt: \"\"\n"
            "        key: \"\"\n");
  EXPECT_EQ(fs::status(config_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // An empty file is still an existing file, so it gets a backup, unlike the missing file of the
  // test above.
  EXPECT_EQ(testing::ReadFileText(config_ + ".bak"), "");
  EXPECT_EQ(Run({"config", "contexts"}).exit_code, 0);
}

TEST_F(ConfigCommandTest, ConcurrentMergesFromSeparateProcessesAllLand) {
  constexpr int kMerges = 20;
  // All processes are started before the first wait, so that their merges overlap. Each one reads,
  // changes and rewrites the same file; without mutual exclusion, a later write would drop
  // contexts that another process had just added.
  std::vector<std::unique_ptr<Subprocess>> merges;
  for (int i = 0; i < kMerges; ++i) {
    std::string file = absl::StrCat(dir_, "/c", i, ".yaml");
    WriteConfig(absl::StrCat("contexts:\n  c", i, ":\n    endpoints: [e", i, "]\n"), file);
    merges.push_back(std::make_unique<Subprocess>(
        std::vector<std::string>{NIMBCTL_PATH, "config", "merge", file}, Options()));
  }
  for (auto& merge : merges) {
    SubprocessResult r = merge->Wait();
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  SubprocessResult listed = Run({"config", "contexts"});
  for (int i = 0; i < kMerges; ++i) {
    // The blanks on both sides keep c1 from being found inside c10.
    EXPECT_NE(listed.out.find(absl::StrCat(" c", i, " ")), std::string::npos) << i;
  }
  // The header line adds one to the 20 contexts.
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), kMerges + 1);
  // The exact set shows that no temporary file is left behind; the lock file is expected to stay.
  EXPECT_EQ(testing::DirectoryEntries(dir_ + "/.nimb"),
            (std::set<std::string>{"config", "config.bak", "config.lock"}));
}

TEST_F(ConfigCommandTest, ASizeLimitedWriteLeavesTheOriginal) {
  WriteConfig(kTwoContexts);
  // The endpoint alone has 16384 characters, twice the limit set below, so writing the merged
  // configuration has to fail partway. The small original stays well under the limit.
  const std::string big = "contexts:\n  big:\n    endpoints: [" + std::string(16384, 'b') + "]\n";
  WriteConfig(big, dir_ + "/big.yaml");
  SubprocessOptions limited = Options();
  limited.file_size_limit = 8192;
  // By default SIGXFSZ kills a process that exceeds its file size limit. Ignored, it lets the
  // write fail with an error that nimbctl can report and clean up after.
  limited.ignore_sigxfsz = true;
  SubprocessResult r = Run({"config", "merge", "big.yaml"}, limited);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // Only the start is compared because the temporary name has a variable ending. The path also
  // shows that the new content goes to a temporary file beside the original, not into the
  // original.
  EXPECT_TRUE(r.err.starts_with(absl::StrCat("write client configuration \"", config_, "\": write ",
                                             dir_, "/.nimb/.config.tmp-")))
      << r.err;
  EXPECT_EQ(testing::ReadFileText(config_), kTwoContexts);
  std::set<std::string> entries = testing::DirectoryEntries(dir_ + "/.nimb");
  // The test leaves open whether a backup exists after a failed write; erasing an absent name has
  // no effect. The temporary file, however, must be gone.
  entries.erase("config.bak");
  EXPECT_EQ(entries, (std::set<std::string>{"config", "config.lock"}));
}

}  // namespace
}  // namespace nimb::cli
