// Writer produces the block-style YAML form of the configuration records:
// keys in the order they are written, four spaces of indentation per level,
// list items as "- " followed by the item's first key, texts with line
// breaks as literal block scalars, plain scalars only where every YAML
// reader takes them back as the same text, double quotes otherwise, no
// document marker and a final line break.
//
// libyaml's emitter cannot produce this layout (it writes sequences under a
// mapping key without indentation and folds long texts), so the form is
// written here; the fixed record shapes keep it small.
//
// Thread-safety: a Writer is used by one thread at a time.
#ifndef NIMB_BASE_YAML_WRITER_H_
#define NIMB_BASE_YAML_WRITER_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace nimb::yaml {

class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Entries of the current mapping. An empty text is written as "".
  void Text(std::string_view key, std::string_view text);
  void Bool(std::string_view key, bool value);
  // An empty list is written as [].
  void TextList(std::string_view key, const std::vector<std::string>& items);

  // A nested mapping under `key`, closed by EndMapping; written as {} when
  // nothing is put in it.
  void BeginMapping(std::string_view key);
  void EndMapping();

  // A list of mappings under `key`: each item is opened by BeginItem and
  // closed by EndItem; EndList writes [] when there was no item.
  void BeginList(std::string_view key);
  void BeginItem();
  void EndItem();
  void EndList();

  // The document, or the first error: a text that is not valid UTF-8 has no
  // YAML form. Call once, after every Begin has been ended.
  Expected<std::string> Finish();

 private:
  struct Frame {
    bool list = false;
    size_t column = 0;  // of the keys, or of the dashes of a list
    size_t entries = 0;
    bool dash_pending = false;  // a list item whose first key is not written
    std::string key;            // under which the frame hangs, while unwritten
    bool written = false;       // whether that key line is out
  };

  // Writes the start of the line of `key` in `mapping`: the indentation, an
  // item's dash, and the key with its colon.
  void StartEntry(Frame& mapping, std::string_view key);
  // Writes the key lines of the enclosing frames that wait for content.
  void WriteOpenKeys();
  // Writes " " and `text` in its style, and the line break(s) after it.
  void Scalar(std::string_view key, std::string_view text, size_t parent_column,
              size_t content_column);
  void Open(std::string_view key, bool list);
  // Closes the innermost mapping or list; if nothing was put in it, writes
  // its key followed by `empty_form`.
  void Close(std::string_view empty_form);

  std::string out_;
  std::vector<Frame> frames_{Frame{}};
  Error error_;
};

// How a text is written; exposed for tests.
enum class ScalarStyle { kPlain, kDoubleQuoted, kLiteral };
ScalarStyle ChooseStyle(std::string_view text);

}  // namespace nimb::yaml

#endif  // NIMB_BASE_YAML_WRITER_H_
