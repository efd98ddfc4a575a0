/*
 * Runs the merging of client configurations through one table of small cases. Each case compares
 * both results of a merge: the list of what became of the contexts, and the whole configuration
 * afterwards, current context included. The contexts differ in their endpoint alone, so that one
 * string decides whether two of them are equal.
 */
#include "src/clientconfig/merge.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "src/clientconfig/config.h"

namespace nimb::clientconfig {
namespace {

using Outcome = MergedContext::Outcome;

// A context told apart from others by its one endpoint.
Context At(const std::string& endpoint) {
  Context context;
  context.endpoints = {endpoint};
  return context;
}

// The map sorts the contexts by name whatever order a case writes them in, which is why the file
// listing "z" before "w" is reported as "w", then "z".
Config File(std::string current, std::map<std::string, Context> contexts) {
  Config config;
  config.context = std::move(current);
  config.contexts = std::move(contexts);
  return config;
}

TEST(MergeConfigsTest, AddsKeepsOrRenamesEachContext) {
  // want_merged runs across all files of the case in merge order, and want is the complete
  // configuration, so a stray extra context or a wrong current name fails the case too.
  struct Case {
    std::string name;
    Config config;
    std::vector<Config> files;
    std::vector<MergedContext> want_merged;
    Config want;
  };
  // A file without a current name still decides when it holds a single context: in the reuse case
  // the lone "a" is merged as "a-2", and "a-2" becomes current. Two contexts without a current
  // name, such as "z" and "w", leave the choice of the earlier files standing.
  const std::vector<Case> cases = {
      {"a new name is added and the file's current context becomes current",
       File("a", {{"a", At("a:1")}}),
       {File("b", {{"b", At("b:1")}})},
       {{"b", "b", Outcome::kAdded}},
       File("b", {{"a", At("a:1")}, {"b", At("b:1")}})},
      {"the same name with the same content is left as it is",
       File("a", {{"a", At("a:1")}}),
       {File("", {{"a", At("a:1")}})},
       {{"a", "a", Outcome::kUnchanged}},
       File("a", {{"a", At("a:1")}})},
      {"the same name with other content is renamed, and current under its new name",
       File("", {{"a", At("a:1")}}),
       {File("a", {{"a", At("a:2")}})},
       {{"a", "a-1", Outcome::kRenamed}},
       File("a-1", {{"a", At("a:1")}, {"a-1", At("a:2")}})},
      {"renames take the first free suffix",
       File("a", {{"a", At("a:1")}, {"a-1", At("a:2")}}),
       {File("", {{"a", At("a:3")}, {"z", At("z:1")}})},
       {{"a", "a-2", Outcome::kRenamed}, {"z", "z", Outcome::kAdded}},
       File("a", {{"a", At("a:1")}, {"a-1", At("a:2")}, {"a-2", At("a:3")}, {"z", At("z:1")}})},
      {"a suffix that holds an equal context is reused: merging twice adds nothing",
       File("a", {{"a", At("a:1")}, {"a-1", At("a:2")}, {"a-2", At("a:3")}}),
       {File("", {{"a", At("a:3")}})},
       {{"a", "a-2", Outcome::kRenamed}},
       File("a-2", {{"a", At("a:1")}, {"a-1", At("a:2")}, {"a-2", At("a:3")}})},
      {"files merge in turn; the last file with a current context decides",
       File("", {}),
       {File("x", {{"x", At("x:1")}}), File("y", {{"x", At("x:2")}, {"y", At("y:1")}}),
        File("", {{"z", At("z:1")}, {"w", At("w:1")}})},
       {{"x", "x", Outcome::kAdded},
        {"x", "x-1", Outcome::kRenamed},
        {"y", "y", Outcome::kAdded},
        {"w", "w", Outcome::kAdded},
        {"z", "z", Outcome::kAdded}},
       File("y", {{"w", At("w:1")},
                  {"x", At("x:1")},
                  {"x-1", At("x:2")},
                  {"y", At("y:1")},
                  {"z", At("z:1")}})},
      {"a file's only context is its current one",
       File("a", {{"a", At("a:1")}}),
       {File("", {{"b", At("b:1")}})},
       {{"b", "b", Outcome::kAdded}},
       File("b", {{"a", At("a:1")}, {"b", At("b:1")}})},
      {"a current name the file does not hold changes nothing",
       File("a", {{"a", At("a:1")}}),
       {File("gone", {{"b", At("b:1")}, {"c", At("c:1")}})},
       {{"b", "b", Outcome::kAdded}, {"c", "c", Outcome::kAdded}},
       File("a", {{"a", At("a:1")}, {"b", At("b:1")}, {"c", At("c:1")}})},
      {"a current context merged under the empty name leaves the current one",
       File("a", {{"a", At("a:1")}}),
       {File("", {{"", At("e:1")}})},
       {{"", "", Outcome::kAdded}},
       File("a", {{"a", At("a:1")}, {"", At("e:1")}})},
  };
  for (const Case& c : cases) {
    // MergeConfigs changes its first argument in place, so each case works on a copy, which is
    // then compared with want.
    Config config = c.config;
    EXPECT_EQ(MergeConfigs(config, c.files), c.want_merged) << c.name;
    EXPECT_EQ(config, c.want) << c.name;
  }
}

}  // namespace
}  // namespace nimb::clientconfig
