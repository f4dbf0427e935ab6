#include <gtest/gtest.h>

#include <thread>

#include "core/timefmt.h"
#include "policyapi/client.h"
#include "policyapi/wire.h"
#include "support/fake_policy.h"

namespace portwarden::policyapi {
namespace {

using namespace std::chrono_literals;
using testing::FakePolicy;

constexpr char kToken[] = "s3cret-t0ken";

TEST(WireTest, DecodesTargetsLeniently) {
  auto t = DecodeTargets(R"({"targets":[
      {"inside_addr":"100.64.0.1","ports_per_host":500},
      {"Inside_Addr":"10.0.0.1"},
      {"inside_addr":"gateway.example","ports_per_host":1},
      {"inside_addr":""},
      null,
      {"INSIDE_ADDR":"2001:db8::1","Ports_Per_Host":7,"comment":"x","nested":{"a":[1]}}],
    "version":3})");
  ASSERT_TRUE(t.ok()) << t.error().message();
  ASSERT_EQ(t->size(), 3u);
  EXPECT_EQ((*t)[0].addr.String(), "100.64.0.1");
  EXPECT_EQ((*t)[0].ports_per_host, 500u);
  EXPECT_EQ((*t)[1].ports_per_host, 0u);
  EXPECT_EQ((*t)[2].addr.String(), "2001:db8::1");
  EXPECT_EQ((*t)[2].ports_per_host, 7u);

  for (const char* empty : {"{}", "null", R"({"targets":null})", R"({"targets":[]})", "{} trailing text"}) {
    auto e = DecodeTargets(empty);
    ASSERT_TRUE(e.ok()) << empty;
    EXPECT_TRUE(e->empty());
  }
}

TEST(WireTest, RefusesWrongTypesAndNumbers) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"{\"targets\":[", "targets: malformed JSON"},
      {"", "targets: malformed JSON"},
      {"[]", "targets: the response is a array, not an object"},
      {R"({"targets":{}})", "targets: \"targets\" is a object, not an array"},
      {R"({"targets":["10.0.0.1"]})", "targets: an entry is a string, not an object"},
      {R"({"targets":[{"inside_addr":7}]})", "targets: inside_addr is a number, not a string"},
      {R"({"targets":[{"inside_addr":"10.0.0.1","ports_per_host":-1}]})", "is not a whole number"},
      {R"({"targets":[{"inside_addr":"10.0.0.1","ports_per_host":1.5}]})", "is not a whole number"},
      {R"({"targets":[{"inside_addr":"10.0.0.1","ports_per_host":4294967296}]})", "is not a whole number"},
      {R"({"targets":[{"inside_addr":"10.0.0.1","ports_per_host":"5"}]})", "ports_per_host is a string"},
  };
  for (const auto& c : cases) {
    auto t = DecodeTargets(c.body);
    ASSERT_FALSE(t.ok()) << c.body;
    EXPECT_NE(t.error().message().find(c.error), std::string::npos) << t.error().message();
  }
  EXPECT_EQ(
      DecodeTargets(R"({"targets":[{"inside_addr":"10.0.0.1","ports_per_host":4294967295}]})")->at(0).ports_per_host,
      4294967295u);
}

TEST(WireTest, WritesBatchesInKeyOrder) {
  core::Time start = core::Time{} + std::chrono::hours(24 * 365 * 56) + 500ms;
  core::Batch b{"gw-1 <edge>", start, start + 30s + 250ms, {{"100.64.0.1", 10, 12, 1000}, {"100.64.0.2", 0, 0, 0}}};
  std::string want = "{\"bng\":\"gw-1 \\u003cedge\\u003e\",\"window_start\":\"" + core::FormatRFC3339Nano(start) +
                     "\",\"window_end\":\"" + core::FormatRFC3339Nano(start + 30s + 250ms) +
                     "\",\"observations\":[{\"inside_addr\":\"100.64.0.1\",\"ports_used_peak\":10,"
                     "\"sessions_used_peak\":12,\"ports_per_host\":1000},{\"inside_addr\":\"100.64.0.2\","
                     "\"ports_used_peak\":0,\"sessions_used_peak\":0,\"ports_per_host\":0}]}";
  EXPECT_EQ(EncodeBatch(b), want);
  EXPECT_NE(core::FormatRFC3339Nano(start).find(":00.5"), std::string::npos);
}

TEST(QueryEscapeTest, EscapesAQueryComponent) {
  EXPECT_EQ(QueryEscape("edge 1"), "edge+1");
  EXPECT_EQ(QueryEscape("a&b=c/d?é~_-."), "a%26b%3Dc%2Fd%3F%C3%A9~_-.");
}

class ClientTest : public ::testing::Test {
 protected:
  FakePolicy fake_;
  core::Context ctx_;
};

TEST_F(ClientTest, FetchesTargetsWithTheBearerAndTheNode) {
  fake_.SetTargets(R"({"targets":[{"inside_addr":"100.64.0.1","ports_per_host":500}]})");
  for (const auto& [node, target] : std::vector<std::pair<std::string, std::string>>{
           {"edge 1", "/v0/port-observations/targets?node=edge+1"}, {"", "/v0/port-observations/targets"}}) {
    auto c = Client::NewScoped(fake_.URL(), kToken, node);
    auto [list, err] = c->Targets(ctx_);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(list.size(), 1u);
    auto seen = fake_.Requests().back();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, target);
    EXPECT_EQ(seen.authorization, std::string("Bearer ") + kToken);
    EXPECT_EQ(seen.body, "");
  }
}

// Every failure hands back the list of the last success, and the token appears in no
// error.
TEST_F(ClientTest, FailuresReturnTheCachedList) {
  auto c = Client::NewScoped(fake_.URL(), kToken, "n1");
  auto [none, first] = c->Targets(ctx_);  // an empty list is a success, too
  ASSERT_FALSE(first);
  EXPECT_TRUE(none.empty());
  fake_.SetTargets(R"({"targets":[{"inside_addr":"100.64.0.1"},{"inside_addr":"100.64.0.2"}]})");
  ASSERT_EQ(c->Targets(ctx_).first.size(), 2u);

  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{}", 204, "targets: HTTP 204"},
      {"oops", 500, "targets: HTTP 500"},
      {"{\"targets\": [", 200, "targets: malformed JSON"},
      {"{\"targets\": 5}", 200, "targets: \"targets\" is a number, not an array"},
  };
  for (const auto& k : cases) {
    fake_.SetTargets(k.body, k.status);
    auto [list, err] = c->Targets(ctx_);
    ASSERT_TRUE(err) << k.error;
    EXPECT_NE(err.message().find(k.error), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find(kToken), std::string::npos);
    EXPECT_EQ(list.size(), 2u) << k.error;
  }
  // An empty object replaces the cache with an empty list.
  fake_.SetTargets("{}");
  ASSERT_FALSE(c->Targets(ctx_).second);
  fake_.SetTargets("", 503);
  EXPECT_TRUE(c->Targets(ctx_).first.empty());

  // Nobody listening; a password in the base URL is not shown either.
  auto gone = Client::NewScoped("http://ops:hunter2@127.0.0.1:1", kToken, "");
  auto [list, err] = gone->Targets(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find("hunter2"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find(kToken), std::string::npos);
  EXPECT_NE(err.message().find("Get \"http://ops:xxxxx@127.0.0.1:1/v0/port-observations/targets\""), std::string::npos)
      << err.message();
  EXPECT_TRUE(Client::NewScoped("not a url", kToken, "")->Targets(ctx_).second);
}

TEST_F(ClientTest, PushSucceedsOn200And204Only) {
  auto c = Client::NewScoped(fake_.URL(), kToken, "");
  core::Batch b{"gw", core::Time{} + 1h, core::Time{} + 2h, {{"100.64.0.1", 1, 2, 3}}};
  for (const auto& [status, error] : std::vector<std::pair<int, std::string>>{
           {204, ""}, {200, ""}, {202, "push: HTTP 202"}, {500, "push: HTTP 500"}}) {
    fake_.SetPushStatus(status);
    core::Error err = c->Push(ctx_, b);
    EXPECT_EQ(err.ok() ? "" : err.message(), error);
    auto seen = fake_.Requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/v0/port-observations");
    EXPECT_EQ(seen.authorization, std::string("Bearer ") + kToken);
    EXPECT_EQ(seen.content_type, "application/json");
    EXPECT_EQ(seen.body, EncodeBatch(b));
  }
}

TEST_F(ClientTest, TimeLimitAndCancellation) {
  fake_.SetDelay(3s);
  auto slow = Client::NewScoped(fake_.URL(), kToken, "", 300ms);
  auto start = std::chrono::steady_clock::now();
  auto [list, err] = slow->Targets(ctx_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("timed out"), std::string::npos) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

  auto c = Client::NewScoped(fake_.URL(), kToken, "");
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  start = std::chrono::steady_clock::now();
  core::Error perr = c->Push(ctx, core::Batch{"gw", {}, {}, {}});
  t.join();
  ASSERT_TRUE(perr);
  EXPECT_TRUE(perr.Is(core::ErrCanceled())) << perr.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

}  // namespace
}  // namespace portwarden::policyapi
