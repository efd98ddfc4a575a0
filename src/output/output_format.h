// The machine-readable output of the commands that print results: the
// value of the -o/--output flag, JSON texts built from messages and small records, and
// the writing of one such JSON value as JSON or as a YAML document.
//
// Every JSON text comes from protobuf's JSON printer, which does all the
// escaping: messages in the canonical mapping, and strings as
// google.protobuf.Value texts. Objects and arrays are assembled from such
// texts in the order their members are added, so keys keep the order of the
// record (a google.protobuf.Struct would not). YAML is the same JSON read
// back event by event with libyaml and emitted block-style by libyaml's
// emitter, each scalar in a style that every YAML 1.2 loader reads back as
// the JSON value it came from.
//
// A record of your own prints as, for example:
//   JsonObject context;
//   context.Add("name", JsonString(name)).Add("current", JsonBool(current));
//   std::string list = JsonArray({context.Text(), ...});
//   if (Error err = WriteStructured(out, format, list)) return err;
//
// Thread-safety: pure functions; a JsonObject or OutputFlag is used by one
// thread.
#ifndef NIMB_OUTPUT_OUTPUT_FORMAT_H_
#define NIMB_OUTPUT_OUTPUT_FORMAT_H_

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "google/protobuf/message.h"
#include "src/base/error.h"

namespace nimb::output {

enum class OutputFormat { kTable, kJson, kYaml };

// The value of a command's -o/--output flag: the name of a format, which
// the command tree has checked (runner/output_flag.h) before the command's
// action reads it.
struct OutputFlag {
  std::string text = "table";

  OutputFormat format() const;
};

// The canonical JSON of `message`: lowerCamelCase names, enum values by
// name (an undeclared number as the number), 64-bit integers as strings,
// timestamps in RFC 3339, and fields at their default values included.
Expected<std::string> MessageJson(const google::protobuf::Message& message);

// A JSON string. JSON has no form for bytes that are not UTF-8, so each
// such byte becomes U+FFFD.
std::string JsonString(std::string_view text);

std::string JsonBool(bool value);

// A JSON object whose members keep the order in which they were added.
class JsonObject {
 public:
  // `json` is the member's value as JSON text.
  JsonObject& Add(std::string_view key, std::string_view json);
  std::string Text() const { return members_ + "}"; }

 private:
  std::string members_ = "{";
};

// A JSON array of the given JSON texts, in order.
std::string JsonArray(const std::vector<std::string>& elements);

// Writes the JSON value `json` as `format` (json or yaml), followed by a
// line break, in one write.
Error WriteStructured(std::ostream& out, OutputFormat format, std::string_view json);

// The block-style YAML document of the JSON value `json`.
Expected<std::string> JsonToYaml(std::string_view json);

}  // namespace nimb::output

#endif  // NIMB_OUTPUT_OUTPUT_FORMAT_H_
