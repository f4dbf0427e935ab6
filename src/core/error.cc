/*
 * Builds immutable, shared error records linked to their causes. Copies and wrappers point at the
 * same records, so recognising an error compares addresses along the chain, not texts.
 */
#include "core/error.h"

namespace portwarden::core {

Error Error::New(std::string message) { return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr})); }

Error Error::Wrap(std::string_view context, const Error& cause) {
  if (!cause) return Error();
  const std::string& inner = cause.message();
  // The fill character already supplies the colon; the space and both texts are written over the
  // rest.
  std::string msg(context.size() + 2 + inner.size(), ':');
  context.copy(msg.data(), context.size());
  msg[context.size() + 1] = ' ';
  inner.copy(msg.data() + context.size() + 2, inner.size());
  return Error(std::make_shared<const Rep>(Rep{std::move(msg), cause.rep_}));
}

Error Error::WithCause(std::string message, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause.rep_}));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // A success target has no record to find, so it matches only success.
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace portwarden::core
