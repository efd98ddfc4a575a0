#include "src/client/factory.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>

#include "src/client/target.h"

namespace nimb::client {
namespace {

// How far a stream may run ahead of its reader: room for the largest
// answer the client accepts.
constexpr int kStreamWindowBytes = 4 << 20;

}  // namespace

Expected<absl::Duration> RequestTimeout(absl::Duration timeout) {
  if (timeout < absl::ZeroDuration()) {
    return Unexpected(Error::New("request timeout must not be negative"));
  }
  return timeout == absl::ZeroDuration() ? kDefaultRequestTimeout : timeout;
}

Expected<std::unique_ptr<Factory>> NewFactory(FactoryOptions options) {
  Expected<absl::Duration> timeout = RequestTimeout(options.timeout);
  if (!timeout) return Unexpected(timeout.error());
  options.timeout = *timeout;
  Expected<Transport> transport = TransportCredentials(options);
  if (!transport) return Unexpected(transport.error());
  return std::unique_ptr<Factory>(new Factory(std::move(options), *std::move(transport)));
}

Factory::Factory(FactoryOptions options, Transport transport)
    : options_(std::move(options)), transport_(std::move(transport)) {}

std::vector<std::string> Factory::Targets() const { return options_.context.Targets(); }

std::pair<Context, CancelFunc> Factory::RequestContext(const Context& parent) const {
  return Context::WithTimeout(parent, options_.timeout);
}

Expected<std::shared_ptr<grpc::Channel>> Factory::Connection(const std::string& target) {
  Expected<std::string> grpc_target = NormalizeTarget(target);
  if (!grpc_target) return Unexpected(grpc_target.error());

  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return Unexpected(Error::New("client factory is closed"));
  auto cached = connections_.find(*grpc_target);
  if (cached != connections_.end()) return cached->second;

  grpc::ChannelArguments arguments;
  if (!transport_.server_name.empty()) arguments.SetSslTargetNameOverride(transport_.server_name);
  // A fixed flow-control window: with gRPC's bandwidth probing it grows
  // while a fast log stream outruns the printing, and the process buffers
  // tens of megabytes ahead of its output.
  arguments.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  arguments.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindowBytes);
  // What a channel to one machine never uses, each costing work per
  // channel: debug nodes in the process-wide channelz registry, a service
  // config looked up in DNS (a machine's service takes none), and a
  // subchannel pool shared across channels, whose entries would be keyed
  // by address anyway and are never shared between different machines.
  arguments.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  arguments.SetInt(GRPC_ARG_SERVICE_CONFIG_DISABLE_RESOLUTION, 1);
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Creating a channel does no I/O; the first call connects under its own
  // deadline. gRPC reports an unusable target on that call.
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(ChannelTarget(*grpc_target), transport_.credentials, arguments);
  connections_.emplace(*grpc_target, channel);
  return channel;
}

void Factory::Release(const std::string& target) {
  Expected<std::string> grpc_target = NormalizeTarget(target);
  if (!grpc_target) return;
  std::shared_ptr<grpc::Channel> released;  // destroyed after the lock is let go
  std::lock_guard<std::mutex> lock(mu_);
  auto cached = connections_.find(*grpc_target);
  if (cached == connections_.end()) return;
  released = std::move(cached->second);
  connections_.erase(cached);
}

Error Factory::Close() {
  std::map<std::string, std::shared_ptr<grpc::Channel>> released;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Error();
    closed_ = true;
    released.swap(connections_);
  }
  // A gRPC channel shuts down when its last reference goes; releasing
  // cannot fail.
  released.clear();
  return Error();
}

}  // namespace nimb::client
