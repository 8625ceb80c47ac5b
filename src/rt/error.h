// Errors as values.
//
//   rt::Error err = db.Exec(...);
//   if (err) return rt::Wrap("register agent", err);      // "register agent: <cause>"
//   if (rt::Is(err, session::ErrAgentOffline)) ...         // identity through the chain
//
//   rt::Result<int> n = Count();
//   if (!n) return n.error();
//   use(*n);
//
// An `Error` is either empty (success) or points at an immutable node that
// holds a message and an optional cause. Copies share the node, so fixed
// error values declared once (`inline const rt::Error ErrX = rt::NewError("x")`)
// are recognised by identity wherever they travel, even when wrapped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace bellwick::rt {

class Error {
 public:
  Error() = default;  // no error

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text: "phrase: cause: ..." down the chain. Empty for no error.
  std::string Message() const;
  // The text of this link alone, without its cause.
  const std::string& Phrase() const;
  // The wrapped cause; an empty Error when there is none.
  Error Cause() const;

  // Identity of the node; two Errors are the same error when they share it.
  bool SameAs(const Error& other) const { return node_ && node_ == other.node_; }

 private:
  struct Node {
    std::string phrase;
    std::shared_ptr<const Node> cause;
    bool wrapper = false;  // a Wrap link prints "phrase: cause"
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;

  friend Error NewError(std::string message);
  friend Error Wrap(std::string_view phrase, const Error& cause);
  friend Error WithCause(std::string message, const Error& cause);
};

// A new error with a fixed text.
Error NewError(std::string message);
// "phrase: " + cause's text, with the cause kept inspectable. Wrapping no error
// gives no error.
Error Wrap(std::string_view phrase, const Error& cause);
// An error whose text is `message` exactly but whose cause is `cause` (for
// texts that do not follow the "phrase: cause" form).
Error WithCause(std::string message, const Error& cause);
// True when `target` is `err` or any cause below it (identity, not text).
bool Is(const Error& err, const Error& target);

inline std::string ToString(const Error& err) { return err.Message(); }

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; an empty Error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace bellwick::rt
