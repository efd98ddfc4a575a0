// Loaders that tests use to read nimbctl's machine-readable output back:
// JSON through protobuf's JSON parser, and YAML as a YAML 1.2 loader with
// the core schema reads it, both into google.protobuf.Value trees, so that
// the two forms of one output can be compared value for value.
//
// Thread-safety: pure functions.
#ifndef NIMB_TESTING_OUTPUT_VALUES_H_
#define NIMB_TESTING_OUTPUT_VALUES_H_

#include <string_view>

#include "google/protobuf/struct.pb.h"
#include "src/base/error.h"

namespace nimb::testing {

Expected<google::protobuf::Value> LoadJson(std::string_view json);

// One YAML document. Plain scalars resolve by the core schema (null,
// booleans, decimal, octal and hexadecimal integers, floats, .inf, .nan);
// every other scalar is a string. Mapping keys must resolve to strings.
Expected<google::protobuf::Value> LoadYaml(std::string_view yaml);

// Whether two trees hold the same values.
bool SameValue(const google::protobuf::Value& a, const google::protobuf::Value& b);

}  // namespace nimb::testing

#endif  // NIMB_TESTING_OUTPUT_VALUES_H_
