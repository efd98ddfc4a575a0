/*
 * Builds one Factory per client context and routes each (context, target) pair to the right one.
 * NewFleet fixes the members, sorted by name, and later calls find theirs through Find. A member
 * holds either a factory or the error that prevented one, and that error is what its targets
 * report.
 */
#include "src/client/fleet.h"

#include <algorithm>

#include "absl/strings/str_format.h"
#include "src/base/text.h"

namespace nimb::client {

Expected<std::unique_ptr<Fleet>> NewFleet(FleetOptions options) {
  Expected<absl::Duration> timeout = RequestTimeout(options.timeout);
  if (!timeout) return Unexpected(timeout.error());
  // Collected before the sort below, which loses the order in which the contexts were selected.
  std::vector<ContextTarget> as_given;
  for (const clientconfig::ResolvedContext& context : options.contexts) {
    for (std::string& target : context.TargetsAsGiven()) {
      as_given.push_back({context.name, std::move(target)});
    }
  }
  // Find searches by bisection and depends on this order.
  std::ranges::sort(options.contexts, {}, &clientconfig::ResolvedContext::name);

  const bool several = options.contexts.size() > 1;
  std::vector<Fleet::Member> members;
  members.reserve(options.contexts.size());
  for (clientconfig::ResolvedContext& context : options.contexts) {
    // Name and targets are copied here because the context itself is moved into the factory's
    // options next.
    Fleet::Member member{.context = context.name, .targets = context.Targets()};
    Expected<std::unique_ptr<Factory>> factory = NewFactory({.context = std::move(context),
                                                             .timeout = *timeout,
                                                             .maintenance = options.maintenance,
                                                             .fingerprint = options.fingerprint});
    if (factory) {
      member.factory = *std::move(factory);
    } else if (several) {
      // With several contexts the error stays with its member and the loop goes on; a lone context
      // fails the whole fleet.
      member.unusable = factory.error();
    } else {
      return Unexpected(factory.error());
    }
    members.push_back(std::move(member));
  }
  return std::unique_ptr<Fleet>(new Fleet(std::move(members), std::move(as_given), *timeout));
}

Fleet::Fleet(std::vector<Member> members, std::vector<ContextTarget> as_given,
             absl::Duration timeout)
    : members_(std::move(members)), as_given_(std::move(as_given)), timeout_(timeout) {}

std::vector<ContextTarget> Fleet::Targets() const {
  std::vector<ContextTarget> targets;
  for (const Member& member : members_) {
    for (const std::string& target : member.targets) targets.push_back({member.context, target});
  }
  return targets;
}

std::pair<Context, CancelFunc> Fleet::RequestContext(const Context& parent) const {
  return Context::WithTimeout(parent, timeout_);
}

Fleet::Member* Fleet::Find(const std::string& context) {
  // Gives the first name not less than `context`, so a miss can land on a neighbour: with "a" and
  // "c", looking for "b" finds "c", hence the comparison.
  auto member = std::ranges::lower_bound(members_, context, {}, &Member::context);
  if (member == members_.end() || member->context != context) return nullptr;
  return &*member;
}

Expected<Factory*> Fleet::FactoryOf(const std::string& context) {
  Member* member = Find(context);
  if (member == nullptr) {
    return Unexpected(
        Error::New(absl::StrFormat("client context %s is not selected", Quote(context))));
  }
  if (!member->factory) return Unexpected(member->unusable);
  // The fleet keeps ownership; the pointer is valid only as long as the fleet.
  return member->factory.get();
}

Expected<std::shared_ptr<grpc::Channel>> Fleet::Connection(const ContextTarget& target) {
  Expected<Factory*> factory = FactoryOf(target.context);
  if (!factory) return Unexpected(factory.error());
  return (*factory)->Connection(target.target);
}

// An unselected or unusable context is ignored, so a target whose Connection failed may be
// released too.
void Fleet::Release(const ContextTarget& target) {
  Member* member = Find(target.context);
  if (member != nullptr && member->factory) member->factory->Release(target.target);
}

Error Fleet::Close() {
  std::vector<Error> errors;
  for (Member& member : members_) {
    if (member.factory) errors.push_back(member.factory->Close());
  }
  // Errors are joined after the loop, so one failing factory doesn't keep the others open.
  return Join(std::move(errors));
}

}  // namespace nimb::client
