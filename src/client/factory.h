// Factory hands out one gRPC channel per target of a client context, all
// with the transport security chosen when the factory was created, caches
// them until they are released or the factory closes, and gives each
// request its deadline. A command creates one factory, borrows channels from
// it (never closing them itself) and closes the factory on every way out.
//
// Thread-safety: all methods may be called from several threads at once; a
// mutex guards the channel cache and the closed flag.
#ifndef NIMB_CLIENT_FACTORY_H_
#define NIMB_CLIENT_FACTORY_H_

#include <grpcpp/channel.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/client/factory_options.h"
#include "src/client/transport.h"

namespace nimb::client {

class Factory {
 public:
  Factory(const Factory&) = delete;
  Factory& operator=(const Factory&) = delete;

  // The context's targets, sorted; a new list on every call.
  std::vector<std::string> Targets() const;

  // The name of the context whose targets these are.
  const std::string& ContextName() const { return options_.context.name; }

  // A request context derived from `parent` with a deadline of the request
  // timeout from now. The caller calls the cancel function when done.
  std::pair<Context, CancelFunc> RequestContext(const Context& parent) const;

  // The channel for `target`, created without connecting on first use and
  // shared by every target that normalises to the same gRPC target. Fails
  // with the target's normalisation error, or "client factory is closed".
  Expected<std::shared_ptr<grpc::Channel>> Connection(const std::string& target);

  // Drops the cached channel of `target`'s gRPC target, if any; it closes
  // once its borrowers let go, and a later Connection creates a new one. A
  // fan-out releases each channel after the last call that uses it, so a
  // large fleet does not hold every connection open at once.
  void Release(const std::string& target);

  // Releases every cached channel; later Connection calls fail. A second
  // Close does nothing. Channels still borrowed close when released.
  Error Close();

 private:
  friend Expected<std::unique_ptr<Factory>> NewFactory(FactoryOptions options);
  Factory(FactoryOptions options, Transport transport);

  const FactoryOptions options_;
  const Transport transport_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<grpc::Channel>> connections_;  // guarded by mu_
  bool closed_ = false;                                                // guarded by mu_
};

// `timeout` with zero replaced by the default; fails with "request timeout
// must not be negative".
Expected<absl::Duration> RequestTimeout(absl::Duration timeout);

// A factory for the options, with a zero timeout replaced by the default.
// Fails with "request timeout must not be negative" or the error of
// TransportCredentials.
Expected<std::unique_ptr<Factory>> NewFactory(FactoryOptions options);

}  // namespace nimb::client

#endif  // NIMB_CLIENT_FACTORY_H_
