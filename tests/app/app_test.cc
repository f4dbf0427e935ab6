// Applications in one process: each owns its metrics, so two built, run, scraped and
// destroyed one after the other each serve their own and leave nothing behind.
#include "app/app.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/net.h"

namespace portwarden::app {
namespace {

using namespace std::chrono_literals;

// An event source that is connected and does nothing until its run ends.
class IdleSource : public conntrack::EventSource {
 public:
  core::Error Start(const core::Context& ctx) override {
    ctx.Wait();
    return ctx.Err();
  }
  core::Error Close() override { return core::Error(); }
  bool IsConnected() const override { return true; }
  double GetBufferUsage() const override { return 0; }
};

std::string Scrape(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    testing::TcpClient c("127.0.0.1", port);
    if (c.fd() < 0) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    c.Send("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return c.ReadAll(10s);
  }
  return "";
}

TEST(ApplicationTest, TwoApplicationsOneAfterTheOtherEachServeTheirOwnMetrics) {
  core::Logger logger;
  logger.SetLevel(core::Level::kError);
  for (const std::string gateway : {"gw-first", "gw-second"}) {
    SCOPED_TRACE(gateway);
    const uint16_t port = testing::FreePort();
    auto cfg = config::LoadFromString("gateway: " + gateway + "\nprometheus: {listen_address: \"127.0.0.1:" +
                                      std::to_string(port) + "\"}\nstorage: {enabled: false}\n");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    auto app = Application::New(*cfg, &logger, "test", "",
                                [](const conntrack::ListenerConfig&) { return std::make_unique<IdleSource>(); });
    ASSERT_TRUE(app.ok()) << app.error().message();
    auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
    core::Error ran;
    std::thread run([&, ctx = ctx] { ran = (*app)->Run(ctx); });

    const std::string text = Scrape(port);
    EXPECT_NE(text.find("portwarden_build_info{gateway=\"" + gateway + "\",version=\"test\"} 1\n"), std::string::npos)
        << text.substr(0, 2000);
    // Only this application's collector is in its registry.
    EXPECT_EQ(text.find("# TYPE portwarden_build_info gauge"), text.rfind("# TYPE portwarden_build_info gauge"));
    EXPECT_NE(text.find("portwarden_tracked_customers_total 0\n"), std::string::npos);

    cancel();
    run.join();
    EXPECT_TRUE(ran.ok()) << ran.message();
    app->reset();
  }
}

}  // namespace
}  // namespace portwarden::app
