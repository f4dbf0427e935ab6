/*
 * Puts requests through the HTTP authentication check as a server would and looks at the answer.
 * Build turns a CIDR list and credentials into a handler that runs the check first, Judge sends it
 * a single GET and hands back status, body and challenge, and B64 encodes credentials for the
 * header. Build keeps one static logger that the next call replaces, so a test is done with one
 * handler before it builds another. The last test calls the header and address parsers directly.
 */
#include "app/httpauth.h"

#include <gtest/gtest.h>

#include "http/basic_auth.h"

namespace portwarden::app {
namespace {

// Three bytes become four characters, and a rest of one or two bytes is padded with =. For "u:"
// the bytes 0x75 0x3A give the indexes 29, 19 and 40, hence dTo=.
std::string B64(const std::string& s) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    // The uint8_t casts keep bytes from 0x80 up from being sign-extended into the other bits.
    uint32_t n = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
    for (int sh = 18; sh >= 0; sh -= 6) out.push_back(k[(n >> sh) & 63]);
  }
  if (s.size() - i == 1) {
    uint32_t n = uint8_t(s[i]) << 16;
    out += std::string{k[n >> 18], k[(n >> 12) & 63], '=', '='};
  } else if (s.size() - i == 2) {
    uint32_t n = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
    out += std::string{k[n >> 18], k[(n >> 12) & 63], k[(n >> 6) & 63], '='};
  }
  return out;
}

struct Outcome {
  int status;
  std::string body;
  std::string challenge;
};

// An empty auth or xff leaves that header out altogether, and an empty challenge in the result
// means that no WWW-Authenticate value came back.
Outcome Judge(const http::HttpHandler& h, const std::string& remote, const std::string& auth = "",
              const std::string& xff = "") {
  http::HttpRequest req;
  req.method = "GET";
  req.path = "/metrics";
  req.remote_addr = remote;
  if (!auth.empty()) req.headers.emplace_back("Authorization", auth);
  if (!xff.empty()) req.headers.emplace_back("X-Forwarded-For", xff);
  http::HttpResponse resp;
  h(req, resp);
  std::string challenge;
  for (const auto& [k, v] : resp.headers) {
    if (k == "WWW-Authenticate") challenge = v;
  }
  return {resp.status, resp.body, challenge};
}

http::HttpHandler Build(std::vector<std::string> cidrs, std::string user, std::string pass,
                        std::vector<std::string>* log = nullptr) {
  static std::vector<std::string> sink;
  // The lambda keeps this pointer, so a log passed in must outlive the logger's use; the static
  // sink serves calls that pass none.
  auto* lines = log ? log : &sink;
  static core::Logger* logger = nullptr;
  delete logger;
  logger = new core::Logger([lines](std::string_view l) { lines->emplace_back(l); }, false);
  config::HTTPAuthConfig c{true, std::move(user), std::move(pass), std::move(cidrs)};
  // As the server runs it: the check, then the handler only when it passes.
  return [check = HttpAuthCheck(c, logger)](const http::HttpRequest& req, http::HttpResponse& r) {
    if (check(req, r)) r.body = "ok";
  };
}

TEST(HttpAuthTest, AllowListAndCredentials) {
  auto h = Build({"10.0.0.0/8", "2001:db8::/32"}, "admin", "s3cret");
  const std::string good = "Basic " + B64("admin:s3cret");
  struct Case {
    std::string remote, auth, xff;
    int status;
  } cases[] = {
      {"10.1.2.3:5000", "", "", 200},
      {"[2001:db8::5]:40000", "", "", 200},
      {"192.0.2.7:5000", "", "", 401},
      {"192.0.2.7:5000", good, "", 200},
      {"192.0.2.7:5000", "bAsIc " + B64("admin:s3cret"), "", 200},
      {"192.0.2.7:5000", "Basic " + B64("admin:wrong"), "", 401},
      {"192.0.2.7:5000", "Basic " + B64("root:s3cret"), "", 401},
      {"192.0.2.7:5000", "Basic !!!notbase64", "", 401},
      {"192.0.2.7:5000", "Basic " + B64("adminnocolon"), "", 401},
      {"192.0.2.7:5000", "Bearer " + B64("admin:s3cret"), "", 401},
      {"192.0.2.7:5000", "Basic", "", 401},
      {"192.0.2.7:5000", "", "10.1.2.3", 401},  // forwarding headers are not believed
      {"not-an-address", good, "", 200},
  };
  // The unparseable remote address in the last case shows that good credentials count without a
  // list match.
  for (const auto& c : cases) {
    Outcome o = Judge(h, c.remote, c.auth, c.xff);
    EXPECT_EQ(o.status, c.status) << c.remote << " " << c.auth;
    if (c.status == 401) {
      EXPECT_EQ(o.body, "Unauthorized\n");
      EXPECT_EQ(o.challenge, "Basic realm=\"portwarden\"");
    }
  }
}

TEST(HttpAuthTest, NoUserMeansAllowListOnly) {
  auto h = Build({"10.0.0.0/8"}, "", "");
  EXPECT_EQ(Judge(h, "10.0.0.1:1").status, 200);
  Outcome o = Judge(h, "192.0.2.7:1");
  EXPECT_EQ(o.status, 403);
  EXPECT_EQ(o.body, "Forbidden\n");
  EXPECT_EQ(o.challenge, "");

  std::vector<std::string> log;
  auto only_bad = Build({"10.0.0.0/33"}, "", "", &log);
  EXPECT_EQ(Judge(only_bad, "10.0.0.1:1").status, 403);  // a list was given, none valid
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("Invalid CIDR in http_auth.allowed_cidrs: 10.0.0.0/33"), std::string::npos);

  // An empty list with no user admits everybody, unlike the list above whose one entry was
  // refused.
  auto open = Build({}, "", "");
  EXPECT_EQ(Judge(open, "192.0.2.7:1").status, 200);
}

// The user ends at the first colon, so u:a:b:c yields the password a:b:c, and u: an empty one.
TEST(HttpAuthTest, PasswordEdgeCases) {
  auto empty_pass = Build({}, "u", "");
  EXPECT_EQ(Judge(empty_pass, "192.0.2.7:1", "Basic " + B64("u:")).status, 200);
  auto colons = Build({}, "u", "a:b:c");
  EXPECT_EQ(Judge(colons, "192.0.2.7:1", "Basic " + B64("u:a:b:c")).status, 200);
  EXPECT_EQ(Judge(colons, "192.0.2.7:1", "Basic " + B64("u:a:b")).status, 401);
}

TEST(BasicAuthTest, ParsingAndComparison) {
  auto c = http::ParseBasicAuth("Basic " + B64("user:pa:ss"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, "user");
  EXPECT_EQ(c->password, "pa:ss");
  // dXNlcjpwYXNz is already user:pass in 12 characters; one more = makes 13, not a multiple of
  // four.
  EXPECT_FALSE(http::ParseBasicAuth("Basic dXNlcjpwYXNz="));  // bad padding
  EXPECT_FALSE(http::ParseBasicAuth("Basic dXNlcjpw=XNz"));   // data after padding
  EXPECT_TRUE(http::ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(http::ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(http::ConstantTimeEquals("abc", "abcd"));
  EXPECT_TRUE(http::ConstantTimeEquals("", ""));
  // Brackets part an IPv6 address from its port. A missing port or a host name gives no address.
  EXPECT_EQ(http::ParseClientIp("[::1]:80")->String(), "::1");
  EXPECT_FALSE(http::ParseClientIp("10.0.0.1"));
  EXPECT_FALSE(http::ParseClientIp("host:80"));
}

}  // namespace
}  // namespace portwarden::app
