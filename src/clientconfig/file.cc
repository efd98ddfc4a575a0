#include "src/clientconfig/file.h"

#include <cerrno>
#include <optional>

#include "absl/strings/str_cat.h"
#include "src/base/file_lock.h"
#include "src/base/file_system.h"
#include "src/base/replace_file.h"
#include "src/base/system_error.h"
#include "src/base/text.h"

namespace nimb::clientconfig {
namespace {

Error PathContext(std::string_view what, const std::string& path, const Error& cause) {
  return Error::Wrap(absl::StrCat(std::string(what), " client configuration ", Quote(path)), cause);
}

// The file's bytes and the configuration they hold; `real_path` is read,
// `path` named in messages.
struct Loaded {
  std::string data;
  Config config;
};

// With `empty_is_none` a file of zero bytes holds a configuration without
// contexts; otherwise it fails to load like any file that is no
// configuration.
Expected<Loaded> Read(const std::string& path, const std::string& real_path, int* read_errno,
                      bool empty_is_none = false) {
  int errnum = 0;
  Expected<std::string> data = ReadWholeFile(real_path, &errnum);
  if (read_errno != nullptr) *read_errno = errnum;
  if (!data) {
    Error cause = data.error();
    if (errnum == ENOENT) cause = Error::WithPayload(cause.message(), MissingFile{path});
    return Unexpected(PathContext("read", path, cause));
  }
  if (empty_is_none && data->empty()) return Loaded{};
  Expected<Config> config = Load(*data);
  if (!config) return Unexpected(PathContext("load", path, config.error()));
  return Loaded{*std::move(data), *std::move(config)};
}

// The marshalled form of `config`, checked to load back equal so that what
// is written is exactly what the next run reads.
Expected<std::string> MarshalChecked(const Config& config) {
  Expected<std::string> data = Marshal(config);
  if (!data) return Unexpected(Error::Wrap("marshal client configuration", data.error()));
  Expected<Config> back = Load(*data);
  if (!back) return Unexpected(Error::Wrap("check marshalled client configuration", back.error()));
  if (*back != config) {
    return Unexpected(Error::New("marshalled client configuration does not load back equal"));
  }
  return data;
}

}  // namespace

Expected<Config> LoadFile(const std::string& path, int* read_errno) {
  Expected<Loaded> loaded = Read(path, path, read_errno);
  if (!loaded) return Unexpected(loaded.error());
  return std::move(loaded->config);
}

Error Update(const nimb::Context& ctx, const std::string& path, const UpdateOptions& options,
             const std::function<Error(Config&)>& change) {
  // Fail on a missing or broken file before leaving a lock file behind.
  if (!options.create_missing) {
    if (Expected<Config> early = LoadFile(path); !early) return early.error();
  }
  Expected<std::string> real_path = ResolveSymlinks(path);
  if (!real_path) return PathContext("write", path, real_path.error());
  if (options.create_missing) {
    if (Error err = MakeDirectories(std::string(DirectoryOf(*real_path)))) {
      return PathContext("write", path, err);
    }
  }
  Expected<FileLock> lock = FileLock::Acquire(ctx, *real_path + ".lock", options.lock_wait);
  if (!lock) return PathContext("lock", path, lock.error());

  int read_errno = 0;
  Expected<Loaded> loaded = Read(path, *real_path, &read_errno, options.create_missing);
  std::optional<std::string> previous;
  Config config;
  if (loaded) {
    previous = std::move(loaded->data);
    config = std::move(loaded->config);
  } else if (!(options.create_missing && read_errno == ENOENT)) {
    return loaded.error();
  }
  const Config before = config;
  if (Error err = change(config)) return err;
  if (previous && config == before) return Error();
  Expected<std::string> data = MarshalChecked(config);
  if (!data) return data.error();
  // Rewriting drops the operator's comments and layout; the backup keeps
  // them.
  if (previous) {
    if (Error err = ReplaceFile(*real_path + ".bak", *previous)) {
      return PathContext("back up", path, err);
    }
  }
  if (Error err = ReplaceFile(*real_path, *data)) return PathContext("write", path, err);
  return Error();
}

}  // namespace nimb::clientconfig
