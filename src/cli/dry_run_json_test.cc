// apply-config --dry-run in the machine-readable formats: each target's
// element carries the verdict that the table shows in its VALID column.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/testing/fake_machine.h"
#include "src/testing/nimbctl.h"
#include "src/testing/output_values.h"
#include "src/testing/subprocess.h"
#include "src/testing/temp_dir.h"

namespace nimb::cli {
namespace {

using testing::SubprocessResult;

namespace mv = machine::v1alpha1;
namespace pb = google::protobuf;

// Runs apply-config --dry-run against two fake machines, one giving an empty validation answer and
// one reporting a field violation, and checks the structured output. A generated machine.yaml goes
// to both through one context of a client configuration, once with JSON output and once with YAML.
// Both outputs are parsed and held against a single expected value, so the two formats have to
// agree. The fakes, their sockets and the files share one temporary directory and are needed until
// the last run ends.
TEST(DryRunJsonTest, EachElementSaysWhetherTheMachineFoundTheDocumentValid) {
  testing::TempDir temp("nimbctl-dry-run-json");
  SubprocessResult gen =
      testing::RunNimbctl({"gen", "config", "--cluster", "alpha", "--name", "node-a", "--hostname",
                           "node-a", "-o", temp.Path("gen")});
  ASSERT_EQ(gen.exit_code, 0) << gen.err;

  // "a" finds the document valid, "b" does not; targets sort by name.
  const std::string valid_target = "unix://" + temp.Path("a.sock");
  const std::string invalid_target = "unix://" + temp.Path("b.sock");
  testing::FakeMachine valid({valid_target}, grpc::InsecureServerCredentials());
  // A response without violations is what makes the command print valid as true with an empty
  // list; no separate verdict is set here.
  valid.On("ValidateConfiguration", testing::Reply::Of(mv::ValidateConfigurationResponse()));
  mv::ValidateConfigurationResponse violations;
  common::v1alpha1::FieldViolation& violation = *violations.add_violations();
  violation.set_field("machine.hostname");
  violation.set_description("must be a DNS name");
  testing::FakeMachine invalid({invalid_target}, grpc::InsecureServerCredentials());
  invalid.On("ValidateConfiguration", testing::Reply::Of(violations));
  const std::string nimbconfig = temp.Path("nimbconfig");
  testing::WriteFileText(nimbconfig, absl::StrCat("contexts:\n  fleet:\n    endpoints: [\"",
                                                  valid_target, "\", \"", invalid_target, "\"]\n"));

  const std::string expected = absl::StrCat(
      R"([{"target":")", valid_target, R"(","validate":{"valid":true,"violations":[]}},)",
      R"({"target":")", invalid_target,
      R"(","validate":{"valid":false,"violations":[{"field":"machine.hostname",)",
      R"("description":"must be a DNS name"}]}}])");
  for (const char* format : {"json", "yaml"}) {
    SCOPED_TRACE(format);
    SubprocessResult r = testing::RunNimbctl(
        {"apply-config", "--dry-run", "-o", format, "-f", temp.Path("gen/machine.yaml")},
        nimbconfig, temp.path());
    // Both calls succeed, yet one machine's violation is enough for status 2.
    EXPECT_EQ(r.exit_code, 2) << r.err;
    Expected<pb::Value> shown =
        std::string(format) == "json" ? testing::LoadJson(r.out) : testing::LoadYaml(r.out);
    // Stops the test on output that does not parse, since the comparison below dereferences shown.
    ASSERT_TRUE(shown) << r.out;
    EXPECT_TRUE(testing::SameValue(*shown, *testing::LoadJson(expected))) << r.out;
  }
}

}  // namespace
}  // namespace nimb::cli
