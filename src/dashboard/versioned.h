// A value that threads gathering data change while the dashboard's view
// thread reads it, with a count of the changes so far, so that the view
// copies the value and draws it again only when it has changed since its
// last copy.
//
// Thread-safety: every member may be called from any thread; changes and
// copies are serialised by a mutex, and a copy always comes with the count
// of exactly the changes it holds.
#ifndef NIMB_DASHBOARD_VERSIONED_H_
#define NIMB_DASHBOARD_VERSIONED_H_

#include <cstdint>
#include <mutex>
#include <utility>

namespace nimb::dashboard {

template <class T>
class Versioned {
 public:
  // Starts from `initial`, with no changes counted.
  explicit Versioned(T initial) : value_(std::move(initial)) {}
  Versioned(const Versioned&) = delete;
  Versioned& operator=(const Versioned&) = delete;

  // Runs `change` on the value under the lock and counts one change.
  template <class Change>
  void Record(Change change) {
    std::lock_guard lock(mu_);
    change(value_);
    ++version_;
  }

  // A copy of the value and, unless `version` is null, the count of changes
  // it holds.
  T Snapshot(uint64_t* version) const {
    std::lock_guard lock(mu_);
    if (version) *version = version_;
    return value_;
  }

  // The count of changes so far.
  uint64_t Version() const {
    std::lock_guard lock(mu_);
    return version_;
  }

 private:
  mutable std::mutex mu_;
  T value_;               // guarded by mu_
  uint64_t version_ = 0;  // guarded by mu_
};

}  // namespace nimb::dashboard

#endif  // NIMB_DASHBOARD_VERSIONED_H_
