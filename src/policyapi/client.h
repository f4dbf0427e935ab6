#pragma once
// The client of the port-policy service: fetches the inside addresses to watch and
// pushes the observed peaks back.
//
//   GET  <base>/v0/port-observations/targets[?node=<escaped node>]   -> 200 + targets
//   POST <base>/v0/port-observations  (application/json Batch)       -> 200 or 204
//
// Every request carries "Authorization: Bearer <token>", has an overall limit of 10 s,
// and ends promptly when its context ends. The client never retries and logs nothing;
// the token never appears in an error. The last successful target list is cached and
// returned with any failure of a later fetch.
//
// Thread safety: Targets and Push may be called from any thread; the cache has its
// own lock.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/records.h"

namespace portwarden::policyapi {

inline constexpr auto kRequestLimit = std::chrono::seconds(10);
// A target list of this size would describe millions of addresses: refuse more.
inline constexpr size_t kMaxResponseBytes = 64 << 20;

// "edge 1" -> "edge+1": a URL query component.
std::string QueryEscape(std::string_view s);

class Client {
 public:
  // `base` is used as a plain text prefix; an empty `node_name` sends no query.
  static std::unique_ptr<Client> NewScoped(std::string base, std::string token, std::string node_name,
                                           core::Duration limit = kRequestLimit);

  // The fresh list and success; on any failure the cached list and the error
  // ("targets: HTTP <status>" for a status other than 200).
  std::pair<std::vector<core::Target>, core::Error> Targets(const core::Context& ctx);
  // Success when the service answers 200 or 204; otherwise the error
  // ("push: HTTP <status>" for any other status).
  core::Error Push(const core::Context& ctx, const core::Batch& batch);

 private:
  Client(std::string base, std::string token, std::string node_name, core::Duration limit)
      : base_(std::move(base)), token_(std::move(token)), node_name_(std::move(node_name)), limit_(limit) {}
  std::vector<core::Target> CachedTargets() const;

  const std::string base_;
  const std::string token_;
  const std::string node_name_;
  const core::Duration limit_;
  mutable core::Mutex mu_;
  std::vector<core::Target> cached_ PW_GUARDED_BY(mu_);
};

}  // namespace portwarden::policyapi
