// The client configuration file on disk. LoadFile reads and loads it.
// Update changes it without ever losing the operator's file: under an
// exclusive lock beside the file it loads the file strictly, applies the
// change in memory, checks that the marshalled result loads back equal,
// keeps the previous content as "<file>.bak" and atomically replaces the
// file. A file that does not load is never rewritten, and on any failure
// the file is left byte for byte as it was. A symbolic link is kept: the
// file it points to is replaced. Messages name the path as given and never
// carry a credential.
//
// Thread-safety: functions on the file system; concurrent Updates of one
// file, from threads or processes, take turns on the lock.
#ifndef NIMB_CLIENTCONFIG_FILE_H_
#define NIMB_CLIENTCONFIG_FILE_H_

#include <functional>
#include <string>

#include "absl/time/time.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/clientconfig/config.h"

namespace nimb::clientconfig {

// The payload of the read error for a client configuration file that does
// not exist, so that the user can be told how to make one.
struct MissingFile {
  std::string path;
};

// Reads and loads `path`; fails with "read client configuration %q: %w" or
// "load client configuration %q: %w". On a read failure `read_errno`, when
// given, receives the errno, so that a missing file can be told apart; the
// error of a missing file carries MissingFile.
Expected<Config> LoadFile(const std::string& path, int* read_errno = nullptr);

struct UpdateOptions {
  // A missing file is created (mode 0600, missing directories 0700), and
  // the change starts from a configuration without contexts; so does the
  // change of a file of zero bytes, which is then replaced whole. Otherwise
  // a missing or empty file fails as in LoadFile.
  bool create_missing = false;
  // How long to wait for another process's change to finish.
  absl::Duration lock_wait = absl::Seconds(10);
};

// Runs `change` on the configuration at `path` and writes the result. An
// error of `change` is returned and nothing is written; a change that
// leaves the configuration equal writes nothing either.
Error Update(const nimb::Context& ctx, const std::string& path, const UpdateOptions& options,
             const std::function<Error(Config&)>& change);

}  // namespace nimb::clientconfig

#endif  // NIMB_CLIENTCONFIG_FILE_H_
