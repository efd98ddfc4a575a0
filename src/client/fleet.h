// Fleet holds one connection factory per client context for a run over
// the targets of several contexts at once. Each context's channels use that
// context's credentials and server name. A context whose transport security
// cannot be built (a key that does not match its certificate, a CA that
// does not decode) keeps that error, and every one of its targets fails with
// it, so one broken context does not stop the others. With a single context
// a fleet is its factory: creating it fails exactly as NewFactory does.
//
// Targets are (context, target) pairs, ordered by context name, then by
// target; a rollout takes them in the order given instead. FanOut (fan_out.h) runs one call on each
// of them; a command that needs exactly one target counts Targets and uses Connection and
// RequestContext, as with a Factory.
//
// Thread-safety: as Factory; the set of contexts is fixed at creation.
#ifndef NIMB_CLIENT_FLEET_H_
#define NIMB_CLIENT_FLEET_H_

#include <grpcpp/channel.h>

#include <compare>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/client/factory.h"
#include "src/clientconfig/config.h"

namespace nimb::client {

// One target of one context.
struct ContextTarget {
  std::string context;
  std::string target;
  auto operator<=>(const ContextTarget&) const = default;
};

// The settings of a fleet: what FactoryOptions holds, for several contexts.
struct FleetOptions {
  std::vector<clientconfig::ResolvedContext> contexts = {};  // distinct names
  absl::Duration timeout = absl::ZeroDuration();
  bool maintenance = false;
  std::string fingerprint = {};
};

class Fleet {
 public:
  // One context's part of the fleet.
  struct Member {
    std::string context;
    std::vector<std::string> targets;            // sorted
    std::unique_ptr<Factory> factory = nullptr;  // null when the context is unusable
    Error unusable = Error();                    // why it has no factory
  };

  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Every context's targets; a new list on every call.
  std::vector<ContextTarget> Targets() const;
  // The same targets in the order given: the contexts as selected, each
  // one's targets as the command line or the file lists them.
  const std::vector<ContextTarget>& TargetsAsGiven() const { return as_given_; }

  // As Factory::RequestContext; every context has the same timeout.
  std::pair<Context, CancelFunc> RequestContext(const Context& parent) const;

  // The factory of `context`; fails with the context's own error when it
  // is unusable, or "client context NAME is not selected".
  Expected<Factory*> FactoryOf(const std::string& context);

  // As Factory::Connection on the target's context; fails as FactoryOf.
  Expected<std::shared_ptr<grpc::Channel>> Connection(const ContextTarget& target);

  // As Factory::Release on the target's context.
  void Release(const ContextTarget& target);

  // Closes every factory; a second Close does nothing.
  Error Close();

  // The contexts in name order.
  const std::vector<Member>& members() const { return members_; }

 private:
  friend Expected<std::unique_ptr<Fleet>> NewFleet(FleetOptions options);
  Fleet(std::vector<Member> members, std::vector<ContextTarget> as_given, absl::Duration timeout);

  // The member of `context`, or null when it is not selected.
  Member* Find(const std::string& context);

  std::vector<Member> members_;
  const std::vector<ContextTarget> as_given_;
  const absl::Duration timeout_;
};

// A fleet of the options' contexts in name order. Fails as NewFactory does
// when there is one context; with several only a negative timeout fails it,
// and a context whose factory cannot be created is kept as unusable.
Expected<std::unique_ptr<Fleet>> NewFleet(FleetOptions options);

}  // namespace nimb::client

#endif  // NIMB_CLIENT_FLEET_H_
