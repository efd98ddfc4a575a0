/*
 * Builds errors as shared nodes and answers queries by walking their causes. The constructing
 * functions fill a node while it is still mutable and then hand it over as const, after which
 * nothing here changes it.
 */
#include "src/base/error.h"

namespace nimb {
namespace {
// Never freed, so references returned for "no error" stay valid even during static destruction.
const std::string& EmptyText() {
  static const std::string* const empty = new std::string();
  return *empty;
}
const std::vector<Error>& NoCauses() {
  static const std::vector<Error>* const none = new std::vector<Error>();
  return *none;
}
}  // namespace

Error Error::New(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  return Error(std::move(node));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  if (cause) node->causes.push_back(cause);
  return Error(std::move(node));
}

const std::string& Error::message() const { return node_ ? node_->message : EmptyText(); }

const std::vector<Error>& Error::causes() const { return node_ ? node_->causes : NoCauses(); }

bool Error::Is(const Error& target) const {
  if (!node_ || !target.node_) return false;
  // Compares node addresses, so copies of an error match, while two errors with equal text do not.
  if (node_ == target.node_) return true;
  for (const Error& cause : node_->causes) {
    if (cause.Is(target)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errors) {
  auto node = std::make_shared<Error::Node>();
  for (Error& e : errors) {
    if (!e) continue;
    // Tests the causes rather than the text, so a first part with an empty message still gets its
    // line.
    if (!node->causes.empty()) node->message += '\n';
    node->message += e.message();
    node->causes.push_back(std::move(e));
  }
  if (node->causes.empty()) return Error();
  return Error(std::move(node));
}

}  // namespace nimb
