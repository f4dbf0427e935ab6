/*
 * Fetches the watched targets and pushes observation batches over HTTP through libcurl. Both
 * public calls build a request, hand it to one blocking routine that runs the transfer, and then
 * judge the returned status themselves, so an HTTP 500 is not a transport failure. A fetched body
 * is decoded before the cache is replaced, so a failed fetch leaves the previous list in place.
 * The cache is the only state that changes between calls, and its lock is not held during network
 * traffic.
 */
#include "policyapi/client.h"

#include <curl/curl.h>

#include <mutex>
#include <stop_token>

#include "core/mutex.h"
#include "http/query.h"
#include "policyapi/wire.h"

namespace portwarden::policyapi {

using core::Error;
using core::Result;

namespace {

struct Request {
  const char* method;  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;
  // Borrowed, not copied: the string must stay alive and unchanged until Perform returns.
  const std::string* body = nullptr;  // POST only
  bool read_body = false;
};

struct Response {
  long status = 0;
  std::string body;
};

// The URL as it may appear in an error: any password in it replaced.
std::string Redacted(const std::string& url) {
  size_t scheme = url.find("://");
  size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", from);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < from) return url;
  size_t colon = url.find(':', from);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

std::string MethodName(const char* m) { return m[0] == 'G' ? "Get" : "Post"; }

size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  size_t len = size * n;
  // Checked before appending, so the body never grows past the limit; a body of exactly the limit
  // is accepted.
  if (r->body.size() + len > kMaxResponseBytes) return 0;  // ends the transfer with an error
  r->body.append(data, len);
  return len;
}

// Has to report the full length, because libcurl treats a short count as a write error.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Runs one request on a multi handle so that the end of `ctx` wakes the wait at once.
Result<Response> Perform(const core::Context& ctx, const Request& req, core::Duration limit) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::string where = MethodName(req.method) + " \"" + Redacted(req.url) + "\"";
  if (ctx.Done()) return Error::Wrap(where, ctx.Err());

  auto remaining = limit;
  if (auto dl = ctx.deadline()) {
    remaining = std::min<core::Duration>(remaining, *dl - core::SteadyClock::now());
  }
  // Rounded up and kept at 1 or more, since libcurl reads a timeout of 0 as no timeout. With 0.4
  // ms left this gives 1, and a deadline already past also gives 1.
  long ms = std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(remaining).count()));

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!easy || !multi) return Error::New(where + ": cannot make an HTTP request");
  curl_slist* list = nullptr;
  for (const auto& h : req.headers) list = curl_slist_append(list, h.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

  Response resp;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
  // Keeps libcurl from using signals for timeouts, which a multi-threaded process needs.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, req.read_body ? Collect : Discard);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &resp);
  if (req.body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the data, and the explicit size below spares it
    // from looking for a terminating zero.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  curl_multi_add_handle(multi.get(), e);

  CURLcode result = CURLE_OK;
  {
    CURLM* m = multi.get();
    // curl_multi_wakeup may be called from another thread while this one polls. The callback is
    // unregistered when the block ends, and its destructor waits for a running call, so it cannot
    // touch the multi handle after cleanup.
    std::stop_callback wake(ctx.token(), [m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        curl_multi_remove_handle(m, e);
        return Error::New(where + ": " + curl_multi_strerror(mc));
      }
      // Tested before the context, so a transfer that has just finished is still used even if the
      // context ended meanwhile.
      if (running == 0) break;
      if (ctx.Done()) {
        curl_multi_remove_handle(m, e);
        return Error::Wrap(where, ctx.Err());
      }
      // Returns early on socket activity, a libcurl timer or the wakeup; otherwise the context is
      // checked again after at most a second.
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    // Read before the handle is removed, because removal invalidates its pending message.
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    curl_multi_remove_handle(m, e);
  }
  if (result != CURLE_OK) {
    // A chunk is at most CURL_MAX_WRITE_SIZE bytes, so when Collect refuses one, the body already
    // lies within that distance of the limit. This tells an oversized response from other write
    // errors.
    if (result == CURLE_WRITE_ERROR && resp.body.size() + CURL_MAX_WRITE_SIZE > kMaxResponseBytes) {
      return Error::New(where + ": response larger than " + std::to_string(kMaxResponseBytes) + " bytes");
    }
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(result);
    return Error::New(where + ": " + text);
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return http::PercentEncode(s, true); }

std::unique_ptr<Client> Client::NewScoped(std::string base, std::string token, std::string node_name,
                                          core::Duration limit) {
  // The constructor is private, so std::make_unique cannot be used here.
  return std::unique_ptr<Client>(new Client(std::move(base), std::move(token), std::move(node_name), limit));
}

std::vector<core::Target> Client::CachedTargets() const {
  core::LockGuard lock(mu_);
  return cached_;
}

std::pair<std::vector<core::Target>, Error> Client::Targets(const core::Context& ctx) {
  Request req{"GET", base_ + "/v0/port-observations/targets", {"Authorization: Bearer " + token_}};
  if (!node_name_.empty()) req.url += "?node=" + QueryEscape(node_name_);
  req.read_body = true;
  auto resp = Perform(ctx, req, limit_);
  if (!resp.ok()) return {CachedTargets(), resp.error()};
  if (resp->status != 200) return {CachedTargets(), Error::New("targets: HTTP " + std::to_string(resp->status))};
  auto targets = DecodeTargets(resp->body);
  if (!targets.ok()) return {CachedTargets(), targets.error()};
  {
    // The lock covers just the copy into the cache; the caller then gets the decoded list by move.
    // With overlapping fetches, the last one to get here decides what is cached.
    core::LockGuard lock(mu_);
    cached_ = *targets;
  }
  return {std::move(*targets), Error()};
}

Error Client::Push(const core::Context& ctx, const core::Batch& batch) {
  std::string body = EncodeBatch(batch);
  Request req{"POST",
              base_ + "/v0/port-observations",
              {"Authorization: Bearer " + token_, "Content-Type: application/json",
               // no 100-continue round trip before a large batch
               "Expect:"}};
  req.body = &body;
  auto resp = Perform(ctx, req, limit_);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200 && resp->status != 204) return Error::New("push: HTTP " + std::to_string(resp->status));
  return Error();
}

}  // namespace portwarden::policyapi
