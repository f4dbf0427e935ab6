#pragma once
// A fake port-policy service: a real HTTP server on loopback (the daemon's own server
// code, on an ephemeral port) that serves a target list, records every request, and
// answers with whatever status, delay or body the test sets.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "support/wait.h"

namespace portwarden::testing {

class FakePolicy {
 public:
  struct Seen {
    std::string method, target, authorization, content_type, body;
  };

  FakePolicy() {
    http::HttpServerOptions o;
    o.address = "127.0.0.1:0";
    o.max_body_bytes = 256 << 20;
    server_ = std::make_unique<http::HttpServer>(
        o, [this](const http::HttpRequest& q, http::HttpResponse& r) { Handle(q, r); }, nullptr);
    thread_ = std::thread([this] { (void)server_->ListenAndServe(); });
    portwarden::testing::WaitUntil([&] { return server_->port() != 0; }, 500 * std::chrono::milliseconds(10),
                                   std::chrono::milliseconds(10));
  }
  ~FakePolicy() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    (void)server_->Shutdown(core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(5)).first);
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  void SetTargets(std::string json, int status = 200) {
    std::lock_guard lock(mu_);
    targets_ = std::move(json);
    target_status_ = status;
  }
  void SetPushStatus(int status) {
    std::lock_guard lock(mu_);
    push_status_ = status;
  }
  // Every answer waits this long first (cut short when the fake closes).
  void SetDelay(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    delay_ = d;
  }

  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The bodies of the pushes answered with success.
  std::vector<std::string> AcceptedPushes() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  // Waits until at least n pushes were accepted.
  bool WaitForPushes(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return accepted_.size() >= n; });
  }

 private:
  void Handle(const http::HttpRequest& q, http::HttpResponse& r) {
    std::unique_lock lock(mu_);
    seen_.push_back({q.method, q.target, q.Header("Authorization"), q.Header("Content-Type"), q.body});
    if (delay_.count() > 0) {
      r.SetHeader("X-Delayed", "1");
      q.ExtendWriteDeadline(delay_);
      cv_.wait_for(lock, delay_, [&] { return closing_; });
    }
    if (q.method == "GET" && q.path == "/v0/port-observations/targets") {
      r.status = target_status_;
      r.SetHeader("Content-Type", "application/json");
      if (target_status_ != 204) r.body = targets_;  // a 204 carries no body
    } else if (q.method == "POST" && q.path == "/v0/port-observations") {
      r.status = push_status_;
      if (push_status_ == 200 || push_status_ == 204) accepted_.push_back(q.body);
      cv_.notify_all();
    } else {
      r.status = 404;
    }
  }

  std::unique_ptr<http::HttpServer> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::string targets_ = "{\"targets\":[]}";
  int target_status_ = 200;
  int push_status_ = 204;
  std::chrono::milliseconds delay_{0};
  std::vector<Seen> seen_;
  std::vector<std::string> accepted_;
};

}  // namespace portwarden::testing
