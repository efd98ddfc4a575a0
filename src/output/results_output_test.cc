#include "src/output/results_output.h"

#include <gtest/gtest.h>

#include <sstream>

#include "absl/strings/str_cat.h"
#include "machine/v1alpha1/machine.pb.h"
#include "src/base/rpc_status.h"

namespace nimb::output {
namespace {

namespace mv = machine::v1alpha1;

// A table of its own, so that the check sees which values reach it.
Error WriteNodeTable(std::ostream& out,
                     const std::vector<client::TargetResult<mv::MachineStatus>>& results) {
  return WriteResultsTable(out, "TARGET\tNODE\tSTAGE\n", results, [](const auto& result) {
    return absl::StrCat(result.target, "\t", result.value.node_id(), "\t", result.value.stage(),
                        "\n");
  });
}

// The fan-out forms: one element per target in order, an absent payload as
// {}, a present but empty one with its defaults, and failures with the code
// and message of their failure line; tables unchanged.
TEST(FieldOutputTest, ElementsPerTargetAndTheSameTable) {
  std::vector<client::TargetResult<mv::GetStatusResponse>> results(4);
  results[0].target = "absent";
  results[1].target = "empty";
  results[1].value.mutable_status();
  results[2].target = "full";
  results[2].value.mutable_status()->set_node_id("n");
  results[2].value.mutable_status()->set_stage(static_cast<mv::MachineStage>(9));
  results[3].target = "failed";
  results[3].err = Error::Wrap("dial", RpcError(14, "down\nnow"));
  ResultsOutput<mv::GetStatusResponse> output = FieldOutput(
      "status", &mv::GetStatusResponse::status, &mv::GetStatusResponse::has_status, WriteNodeTable);

  Expected<std::string> json = ResultsJson(results, output);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "[{\"target\":\"absent\",\"status\":{}},"
            "{\"target\":\"empty\",\"status\":{\"nodeId\":\"\",\"hostname\":\"\",\"stage\":"
            "\"MACHINE_STAGE_UNSPECIFIED\",\"ready\":false,\"conditions\":[]}},"
            "{\"target\":\"full\",\"status\":{\"nodeId\":\"n\",\"hostname\":\"\",\"stage\":9,"
            "\"ready\":false,\"conditions\":[]}},"
            "{\"target\":\"failed\",\"error\":{\"code\":\"Unavailable\",\"message\":\"dial: rpc "
            "error: code = Unavailable desc = down now\"}}]");
  EXPECT_EQ(ResultsJson(std::vector<client::TargetResult<mv::GetStatusResponse>>(), output), "[]");

  std::ostringstream via_output, direct;
  ASSERT_FALSE(WriteResults(via_output, OutputFormat::kTable, results, output));
  std::vector<client::TargetResult<mv::MachineStatus>> statuses;
  for (const auto& r : results) statuses.push_back({r.target, r.value.status(), r.err});
  ASSERT_FALSE(WriteNodeTable(direct, statuses));
  EXPECT_EQ(via_output.str(), direct.str());
  EXPECT_EQ(direct.str(),
            "TARGET  NODE  STAGE\n"
            "absent        0\n"
            "empty         0\n"
            "full    n     9\n");
}

}  // namespace
}  // namespace nimb::output
