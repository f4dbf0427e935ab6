#include "client/daemon_client.h"

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/hostport.h"

namespace portwarden::client {
namespace {

// The daemon's address for a local client: a wildcard listen address is reached on
// loopback.
std::string LocalAddress(const std::string& listen) {
  std::string host, port;
  if (!core::SplitHostPort(listen, host, port)) return listen;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

size_t Append(char* data, size_t size, size_t n, void* out) {
  auto* a = static_cast<Answer*>(out);
  if (a->body.size() + size * n > kMaxAnswer) {
    a->too_large = true;
    return 0;  // ends the transfer
  }
  a->body.append(data, size * n);
  return size * n;
}

}  // namespace

bool ResolveTarget(const std::string& config_path, const std::string& addr, Target& t, std::string& err) {
  config::ConfigPtr cfg;
  if (auto text = config::ReadFile(config_path); text.ok()) {
    auto loaded = config::LoadFromString(*text);
    if (!loaded.ok()) {
      err = config_path + ": " + loaded.error().message();
      return false;
    }
    cfg = *loaded;
  } else if (addr.empty()) {
    err = text.error().message() + " (give -addr host:port to reach the daemon without it)";
    return false;
  }
  const bool tls = cfg && cfg->tls.enabled;
  t.base =
      std::string(tls ? "https://" : "http://") + (addr.empty() ? LocalAddress(cfg->prometheus.listen_address) : addr);
  if (cfg) {
    if (tls) t.ca_file = cfg->tls.cert_file;
    if (cfg->http_auth.enabled) {
      t.user = cfg->http_auth.username;
      t.password = cfg->http_auth.password;
    }
    t.debug_user = cfg->debug.pprof_auth_user;
    t.debug_password = cfg->debug.pprof_auth_pass;
  }
  return true;
}

Easy NewRequest(const Target& t, const std::string& path, Answer& answer, char* errbuf, long timeout_ms, bool debug) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Easy c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return c;
  const std::string url = t.base + path;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, 3000L));
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  if (!t.ca_file.empty()) {
    // The daemon's own certificate is the trust anchor; it names the gateway, not
    // the loopback address this client dials, so the name is not compared.
    curl_easy_setopt(c.get(), CURLOPT_CAINFO, t.ca_file.c_str());
    curl_easy_setopt(c.get(), CURLOPT_SSL_VERIFYHOST, 0L);
  }
  const std::string& user = debug && !t.debug_user.empty() ? t.debug_user : t.user;
  const std::string& pass = debug && !t.debug_user.empty() ? t.debug_password : t.password;
  if (!user.empty()) {
    curl_easy_setopt(c.get(), CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c.get(), CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(c.get(), CURLOPT_PASSWORD, pass.c_str());
  }
  return c;
}

// The status of a finished request (0 when the daemon could not be reached or its
// answer was refused; `err` says why).
long Finish(CURL* c, const Target& t, CURLcode rc, const Answer& answer, const char* errbuf, std::string& err) {
  if (answer.too_large) {
    err =
        "the answer from " + t.base + " is larger than " + std::to_string(kMaxAnswer >> 20) + " MiB: not the daemon's";
    return 0;
  }
  if (rc != CURLE_OK) {
    err = std::string("cannot reach the daemon at ") + t.base + ": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    return 0;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// GET `path`; the status (0 when the daemon could not be reached, `err` says why).
long Get(const Target& t, const std::string& path, std::string& body, std::string& err, bool debug) {
  Answer answer;
  char errbuf[CURL_ERROR_SIZE] = "";
  Easy c = NewRequest(t, path, answer, errbuf, 15000L, debug);
  if (!c) {
    err = "cannot start an HTTP client";
    return 0;
  }
  const CURLcode rc = curl_easy_perform(c.get());
  const long status = Finish(c.get(), t, rc, answer, errbuf, err);
  body = std::move(answer.body);
  return status;
}

// Text from the daemon's answer (or about it) as it may be shown on a terminal: bytes
// that a terminal would take as commands (C0 and C1 controls, DEL, and bytes that are
// not UTF-8, which some terminals read as C1) are written as \xNN. Another program on
// the daemon's port could otherwise retitle, redraw or reset the operator's terminal.
std::string Safe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto escape = [&out](unsigned char b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", b);
    out += buf;
  };
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) {
      escape(b);
      ++i;
      continue;
    }
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // A whole UTF-8 sequence passes, except the C1 controls (U+0080-U+009F).
    const size_t len = b >= 0xf0 && b <= 0xf4 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 && b < 0xe0 ? 2 : 0;
    bool whole = len > 0 && len <= 4 && i + len <= s.size();
    for (size_t k = 1; whole && k < len; ++k) whole = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (whole && len == 2 && b == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) whole = false;
    if (!whole) {
      escape(b);
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

bool SplitOption(const std::string& arg, std::string& name, std::string& value) {
  name = arg.substr(arg.size() > 1 && arg[1] == '-' ? 2 : 1);
  value.clear();
  const size_t eq = name.find('=');
  if (eq == std::string::npos) return false;
  value = name.substr(eq + 1);
  name.resize(eq);
  return true;
}

std::string ErrorText(const std::string& body, long status) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_string()) return Safe(j["error"].get<std::string>());
  return "HTTP " + std::to_string(status);
}

}  // namespace portwarden::client
