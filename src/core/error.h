#pragma once
// Errors as values. An Error is either success (the default) or a message with an
// optional wrapped cause. Wrapping keeps the cause attached, so an outer caller can
// still recognise a sentinel such as the run context's cancellation with Is().
//
//   Error err = DoThing();
//   if (err) return Error::Wrap("doing thing", err);   // "doing thing: <cause>"
//   if (err.Is(ErrCanceled())) ...                      // still true after wrapping

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace portwarden::core {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A fresh error with this message (a sentinel when stored and compared by Is).
  static Error New(std::string message);
  // "context: cause" with the cause kept for Is(). A success cause yields success.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error whose text is fully formatted by the caller but that still carries the
  // cause (used for "%w" in the middle of a message).
  static Error WithCause(std::string message, const Error& cause);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }
  const std::string& message() const;
  // The directly wrapped error, or success.
  Error cause() const;
  // True when this error or any error in its cause chain is `target` itself.
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Result<T>: a value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design

  bool ok() const { return !err_; }
  const Error& error() const { return err_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace portwarden::core
