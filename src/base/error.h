// Error is the value that every fallible function of nimbctl returns instead
// of throwing. It is an immutable node shared by copies, so copying costs one
// reference count. A default-constructed Error means "no error".
//
// An error may wrap causes (Wrap, WithCause) and may join several errors
// (Join); Is() recognises a sentinel error by identity anywhere in that
// chain, never by text, and As<T>() finds a typed payload such as an RpcStatus
// or a list of violations.
//
// A returned Error is never dropped silently: the type is [[nodiscard]], so a
// caller that has nothing to do with one says so with a cast to void and a
// comment on why.
//
// Thread-safety: Error values are immutable and may be shared freely between
// threads.
#ifndef NIMB_BASE_ERROR_H_
#define NIMB_BASE_ERROR_H_

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimb {

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string message);
  // "prefix: " followed by the cause's message; the cause stays in the chain.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // An error with the given full text whose chain holds the cause.
  static Error WithCause(std::string message, const Error& cause);
  // A new error that carries a typed payload, found again with As<T>().
  template <class T>
  static Error WithPayload(std::string message, T payload) {
    auto node = std::make_shared<Node>();
    node->message = std::move(message);
    node->payload = std::move(payload);
    return Error(std::move(node));
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty for no error.
  const std::string& message() const;

  // True if this error or any error in its chain is `target` itself.
  bool Is(const Error& target) const;

  // The payload of this node alone, or null.
  template <class T>
  const T* Payload() const {
    return node_ ? std::any_cast<T>(&node_->payload) : nullptr;
  }

  // The first payload of type T in the chain, searched depth-first starting
  // with this error, or null.
  template <class T>
  const T* As() const {
    if (!node_) return nullptr;
    if (const T* p = Payload<T>()) return p;
    for (const Error& cause : node_->causes) {
      if (const T* p = cause.As<T>()) return p;
    }
    return nullptr;
  }

  // The direct causes: one for a wrapped error, the parts of a join.
  const std::vector<Error>& causes() const;

  friend Error Join(std::vector<Error> errors);

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// Joins the present errors: no error if none is present, otherwise an error
// whose text is the parts' texts one per line and that Is() each part.
Error Join(std::vector<Error> errors);

// Expected<T> is the result of a fallible function that produces a value.
template <class T>
using Expected = std::expected<T, Error>;

inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace nimb

#endif  // NIMB_BASE_ERROR_H_
