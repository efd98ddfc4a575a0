// StateDirectory is where the daemon keeps what must survive it: the
// machine configurations it accepted. Files are replaced atomically, so a
// crash leaves either the old or the new document, never a torn one, and
// they are readable by the owner only since they hold keys and tokens.
//
// Thread-safety: distinct files may be written concurrently; writes of one
// file must be serialised by the caller.
#ifndef NIMB_NIMBDSIM_STATE_DIRECTORY_H_
#define NIMB_NIMBDSIM_STATE_DIRECTORY_H_

#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace nimb::nimbdsim {

class StateDirectory {
 public:
  // Uses `path`, creating it (and missing parents) with mode 0700.
  static Expected<StateDirectory> Open(const std::string& path);
  // A fresh private directory under $TMPDIR (or /tmp), removed with all
  // its files by RemoveTemporary.
  static Expected<StateDirectory> CreateTemporary();

  const std::string& path() const { return path_; }
  bool temporary() const { return temporary_; }

  // Replaces the file `name` with `data`: written to a new file in the
  // directory with mode 0600, flushed to stable storage, renamed over
  // `name`, and the directory flushed so that the rename lasts.
  Error WriteAtomically(std::string_view name, std::string_view data) const;
  // The content of the file `name`, or nullopt when there is none.
  Expected<std::optional<std::string>> Read(std::string_view name) const;
  // Moves `from` over `to` atomically, as above.
  Error Rename(std::string_view from, std::string_view to) const;
  // Removes `name`; a missing file is not an error.
  Error Remove(std::string_view name) const;
  // Removes a directory made by CreateTemporary; does nothing otherwise.
  void RemoveTemporary() const;

 private:
  StateDirectory(std::string path, bool temporary)
      : path_(std::move(path)), temporary_(temporary) {}
  Error SyncDirectory() const;
  std::string PathOf(std::string_view name) const;

  std::string path_;
  bool temporary_ = false;
};

}  // namespace nimb::nimbdsim

#endif  // NIMB_NIMBDSIM_STATE_DIRECTORY_H_
