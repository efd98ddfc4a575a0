// Merging client configurations: the contexts of one file added to another
// without ever replacing a context already there. A name taken by a
// different context gets the first free suffix, and a context equal to one
// already present is recognised, so that merging one file twice adds
// nothing.
//
// Thread-safety: pure functions over values the caller owns.
#ifndef NIMB_CLIENTCONFIG_MERGE_H_
#define NIMB_CLIENTCONFIG_MERGE_H_

#include <string>
#include <vector>

#include "src/clientconfig/config.h"

namespace nimb::clientconfig {

// What became of one context of the merged file.
struct MergedContext {
  enum class Outcome {
    kAdded,      // under its own name, which was free
    kUnchanged,  // an equal context already had the name
    kRenamed,    // under `name`, because `from` held a different context
  };
  std::string from;  // its name in the merged file
  std::string name;  // its name in the configuration merged into
  Outcome outcome;
  bool operator==(const MergedContext&) const = default;
};

// Adds `context` under `name` unless an equal context is there already; a
// different context of that name makes it "name-1", "name-2", ..., the
// first suffix that is free or already holds an equal context.
MergedContext MergeContext(Config& config, const std::string& name, const Context& context);

// Merges the contexts of each file in turn, a file's in name order, and
// returns what became of each. The last file whose current context
// (CurrentContext) is one of its own decides the current context of
// `config`: that context under the name it was merged as, unless that name
// is empty (a context can be named ""), which leaves the current context as
// it was.
std::vector<MergedContext> MergeConfigs(Config& config, const std::vector<Config>& files);

}  // namespace nimb::clientconfig

#endif  // NIMB_CLIENTCONFIG_MERGE_H_
