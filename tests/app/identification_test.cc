#include "app/identification.h"

#include <gtest/gtest.h>

namespace portwarden::app {
namespace {

// Address identification needs nothing but the manager; a bad interface pattern
// fails the start with the pattern's error, and the manager keeps identifying by
// address.
TEST(IdentificationTest, MethodsAndABadPattern) {
  stats::Manager m{stats::ManagerConfig{}};
  auto ip = Identification::Start(core::Context::Background(), &m, "", "", nullptr);
  ASSERT_TRUE(ip.ok());
  core::Flow f;
  f.original_source_ip = core::IPAddr::V4(10, 0, 0, 1);
  f.original_dest_ip = core::IPAddr::V4(192, 0, 2, 1);
  core::Event e;
  e.flow = f;
  m.ProcessEvent(e);
  EXPECT_TRUE(m.Find("10.0.0.1"));

  stats::Manager other{stats::ManagerConfig{}};
  auto bad = Identification::Start(core::Context::Background(), &other, "auto", "custs.(\\d+", nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("compile interface pattern: ", 0), 0u) << bad.error().message();
}

}  // namespace
}  // namespace portwarden::app
