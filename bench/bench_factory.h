// The connection factory of a bench program that talks to a fleet of
// bench/run's: the current context of a client configuration file, with
// the given targets.
//
// Thread-safety: a pure function.
#ifndef NIMB_BENCH_BENCH_FACTORY_H_
#define NIMB_BENCH_BENCH_FACTORY_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/base/file_system.h"
#include "src/client/factory.h"
#include "src/clientconfig/config.h"

namespace nimb::bench {

inline Expected<std::unique_ptr<client::Factory>> FactoryFor(
    const std::string& config_path, const std::vector<std::string>& targets) {
  Expected<std::string> data = ReadWholeFile(config_path);
  if (!data) return Unexpected(data.error());
  Expected<clientconfig::Config> config = clientconfig::Load(*data);
  if (!config) return Unexpected(config.error());
  Expected<clientconfig::ResolvedContext> context =
      clientconfig::Resolve(&*config, "", {}, targets);
  if (!context) return Unexpected(context.error());
  return client::NewFactory({.context = *std::move(context)});
}

}  // namespace nimb::bench

#endif  // NIMB_BENCH_BENCH_FACTORY_H_
