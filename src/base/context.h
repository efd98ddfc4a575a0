// Context carries cancellation and a deadline across API boundaries and
// between threads, as a tree: cancelling a context cancels every context
// derived from it. A Context is a cheap handle to shared state.
//
// Deadlines are checked lazily: Err() reports "context deadline exceeded"
// once the deadline has passed, and remote calls hand the deadline to the
// transport, which enforces it on the wire. Cancellation is active: Cancel
// runs the callbacks registered with OnCancel (used to abort calls in flight).
//
// Thread-safety: every method may be called from any thread.
#ifndef NIMB_BASE_CONTEXT_H_
#define NIMB_BASE_CONTEXT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "src/base/error.h"

namespace nimb {

// The error of a cancelled context: "context canceled".
const Error& ErrCanceled();
// The error of a context past its deadline: "context deadline exceeded".
const Error& ErrDeadlineExceeded();

using CancelFunc = std::function<void()>;

class Context {
 public:
  // The root: never cancelled, no deadline.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // The deadline is the earlier of `deadline` and the parent's.
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, absl::Time deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, absl::Duration timeout);

  // No error while the context is live; ErrCanceled() or ErrDeadlineExceeded()
  // (or the error it was cancelled with) afterwards.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<absl::Time> Deadline() const;

  using CallbackId = std::uint64_t;
  // Runs `callback` once when the context is cancelled, on the cancelling
  // thread; at once if it already is. Deadlines do not trigger callbacks.
  CallbackId OnCancel(std::function<void()> callback) const;
  // Forgets a callback that has not run yet.
  void RemoveCallback(CallbackId id) const;

  // Waits until the context is cancelled, its deadline passes or `timeout`
  // elapses; returns Err() at that moment.
  Error WaitFor(absl::Duration timeout) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static std::pair<Context, CancelFunc> Derive(const Context& parent,
                                               std::optional<absl::Time> deadline);
  std::shared_ptr<State> state_;
};

}  // namespace nimb

#endif  // NIMB_BASE_CONTEXT_H_
