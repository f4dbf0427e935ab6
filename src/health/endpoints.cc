#include "health/endpoints.h"

#include "core/json.h"

namespace portwarden::health {

Handler::Handler(const ConnectionChecker* listener, const StatsChecker* stats_manager)
    : listener_(listener), stats_manager_(stats_manager) {}

Handler& Handler::WithVersion(std::string version) {
  version_ = std::move(version);
  return *this;
}

namespace {

void WriteStatus(core::JsonWriter& w, const stats::ManagerStatus& s) {
  w.BeginObject()
      .Key("TotalCustomers")
      .Int(s.total_customers)
      .Key("NumShards")
      .Int(s.num_shards)
      .Key("MaxCustomers")
      .Int(s.max_customers)
      .EndObject();
}

}  // namespace

void Handler::Health(const http::HttpRequest&, http::HttpResponse& resp) const {
  const core::Time now = std::chrono::system_clock::now();
  std::string overall = "healthy";
  const bool connected = listener_ && listener_->IsConnected();
  const double usage = listener_ ? listener_->GetBufferUsage() : 0.0;
  if (!connected) overall = "unhealthy";
  const bool buffer_high = usage > 0.9;
  if (buffer_high && overall == "healthy") overall = "warning";
  std::optional<stats::ManagerStatus> st = stats_manager_ ? stats_manager_->GetStatus() : std::nullopt;

  core::JsonWriter w;
  w.BeginObject().Key("status").String(overall);
  if (!version_.empty()) w.Key("version").String(version_);
  w.Key("api_version").String("v1").Key("timestamp").TimeValue(now);
  // Checks in byte order of their names.
  w.Key("checks").BeginObject();
  w.Key("event_buffer").BeginObject().Key("status").String(buffer_high ? "warning" : "healthy");
  if (buffer_high) w.Key("message").String("Event buffer usage high");
  w.Key("details").BeginObject().Key("usage_percent").Float(100 * usage).EndObject();
  w.EndObject();
  w.Key("netlink").BeginObject().Key("status").String(connected ? "healthy" : "unhealthy");
  if (!connected) w.Key("message").String("Not connected to netlink");
  w.EndObject();
  w.EndObject();
  if (st) {
    w.Key("details").BeginObject().Key("stats");
    WriteStatus(w, *st);
    w.EndObject();
  }
  w.EndObject();
  resp.status = overall == "unhealthy" ? 503 : 200;
  resp.SetHeader("Content-Type", "application/json");
  resp.body = w.Take();
  resp.body.push_back('\n');
}

void Handler::Ready(const http::HttpRequest&, http::HttpResponse& resp) const {
  const bool connected = listener_ && listener_->IsConnected();
  std::optional<stats::ManagerStatus> st = stats_manager_ ? stats_manager_->GetStatus() : std::nullopt;
  core::JsonWriter w;
  w.BeginObject().Key("ready").Bool(connected);
  if (st) {
    w.Key("stats");
    WriteStatus(w, *st);
  }
  w.Key("timestamp").TimeValue(std::chrono::system_clock::now()).EndObject();
  resp.status = connected ? 200 : 503;
  resp.SetHeader("Content-Type", "application/json");
  resp.body = w.Take();
  resp.body.push_back('\n');
}

}  // namespace portwarden::health
