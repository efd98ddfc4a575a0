/*
 * Keeps each context's error, deadline and callbacks in a State that its handles share. Deriving a
 * child registers a callback with the parent that holds the child only weakly, so cancellation
 * runs down the tree through the same callback lists that outside callers use. The first error
 * recorded stays. Deadlines fire nothing by themselves and are compared with the clock on demand.
 */
#include "src/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace nimb {

// Allocated once and never freed, so the reference stays valid through process exit and the
// identity that Error::Is compares does not change.
const Error& ErrCanceled() {
  static const Error* const err = new Error(Error::New("context canceled"));
  return *err;
}

const Error& ErrDeadlineExceeded() {
  static const Error* const err = new Error(Error::New("context deadline exceeded"));
  return *err;
}

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<absl::Time> deadline;
  std::optional<CallbackId> parent_registration;

  mutable std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::map<CallbackId, std::function<void()>> callbacks;
  CallbackId next_id = 1;

  void Cancel(const Error& reason) {
    // The callbacks are taken out under the lock but run after its release, since they may lock
    // this context again, as a derived context's callback does to read the error. The swap also
    // keeps a second Cancel from finding them.
    std::map<CallbackId, std::function<void()>> to_run;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = reason;
      to_run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, callback] : to_run) callback();
  }
};

Context Context::Background() {
  static const std::shared_ptr<State>* const root = new std::shared_ptr<State>(new State());
  return Context(*root);
}

std::pair<Context, CancelFunc> Context::Derive(const Context& parent,
                                               std::optional<absl::Time> deadline) {
  auto state = std::make_shared<State>();
  state->parent = parent.state_;
  state->deadline = parent.state_->deadline;
  // A child may only shorten the deadline: under a parent due in 20 ms, a request for one hour
  // keeps the 20 ms.
  if (deadline && (!state->deadline || *deadline < *state->deadline)) state->deadline = deadline;

  std::weak_ptr<State> weak = state;
  state->parent_registration = parent.OnCancel([weak] {
    auto child = weak.lock();
    if (!child) return;
    Error reason;
    {
      std::lock_guard<std::mutex> lock(child->parent->mu);
      reason = child->parent->err;
    }
    child->Cancel(reason ? reason : ErrCanceled());
  });

  Context child(state);
  CancelFunc cancel = [state] {
    // Past its deadline a context stays expired, as if a timer had fired.
    bool expired = state->deadline && absl::Now() >= *state->deadline;
    state->Cancel(expired ? ErrDeadlineExceeded() : ErrCanceled());
    // If the parent was already cancelled, the id is 0, which matches no entry because ids start
    // at 1.
    if (state->parent_registration) {
      Context(state->parent).RemoveCallback(*state->parent_registration);
    }
  };
  return {child, cancel};
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  return Derive(parent, std::nullopt);
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, absl::Time deadline) {
  return Derive(parent, deadline);
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, absl::Duration timeout) {
  return Derive(parent, absl::Now() + timeout);
}

Error Context::Err() const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->err) return state_->err;
  }
  if (state_->deadline && absl::Now() >= *state_->deadline) return ErrDeadlineExceeded();
  return Error();
}

std::optional<absl::Time> Context::Deadline() const { return state_->deadline; }

Context::CallbackId Context::OnCancel(std::function<void()> callback) const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->err) {
      CallbackId id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return id;
    }
  }
  // Runs outside the lock, so the callback may call back into this context.
  callback();
  return 0;
}

void Context::RemoveCallback(CallbackId id) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->callbacks.erase(id);
}

Error Context::WaitFor(absl::Duration timeout) const {
  absl::Time until = absl::Now() + timeout;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait_until(lock, absl::ToChronoTime(until),
                        [&] { return static_cast<bool>(state_->err); });
  // Err() takes the same non-recursive mutex, so it must be released first.
  lock.unlock();
  return Err();
}

}  // namespace nimb
