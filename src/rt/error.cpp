/*
 * Builds errors as chains of shared constant nodes, each with a phrase and an optional cause,
 * where an Error without a node means no error.
 */
#include "rt/error.h"

namespace bellwick::rt {

namespace {
const std::string kEmpty;
}

std::string Error::Message() const {
  if (!node_) return {};
  // Wrapping "eof" with "read" gives "read: eof", while WithCause shows just its own message and
  // keeps the cause for Is.
  if (node_->wrapper && node_->cause) {
    return node_->phrase + ": " + Error(node_->cause).Message();
  }
  return node_->phrase;
}

const std::string& Error::Phrase() const { return node_ ? node_->phrase : kEmpty; }

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

Error NewError(std::string message) {
  return Error(
      std::make_shared<const Error::Node>(Error::Node{std::move(message), nullptr, false}));
}

Error Wrap(std::string_view phrase, const Error& cause) {
  // Wrapping no error yields no error, so results can be wrapped unconditionally.
  if (!cause) return Error();
  return Error(
      std::make_shared<const Error::Node>(Error::Node{std::string(phrase), cause.node_, true}));
}

Error WithCause(std::string message, const Error& cause) {
  return Error(
      std::make_shared<const Error::Node>(Error::Node{std::move(message), cause.node_, false}));
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

}  // namespace bellwick::rt
