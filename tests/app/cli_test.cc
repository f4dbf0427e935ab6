#include "app/cli.h"
#include "app/lookup_command.h"

#include <gtest/gtest.h>

namespace portwarden::app {
namespace {

TEST(CommandLineTest, Outcomes) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome want;
    std::string config = config::kDefaultConfigPath;
    std::string level = "info";
    bool version = false;
    std::string diag_part = "";
    bool check = false;
  } cases[] = {
      {{}, ParseOutcome::kRun},
      {{"-config", "/a.yaml"}, ParseOutcome::kRun, "/a.yaml"},
      {{"--config=/b.yaml", "-log-level=debug"}, ParseOutcome::kRun, "/b.yaml", "debug"},
      {{"--log-level", "WARNING"}, ParseOutcome::kRun, config::kDefaultConfigPath, "WARNING"},
      {{"-version"}, ParseOutcome::kRun, config::kDefaultConfigPath, "info", true},
      {{"-version=false"}, ParseOutcome::kRun},
      {{"--version=true", "-config", "x"}, ParseOutcome::kRun, "x", "info", true},
      // Parsing stops at the first non-option and after "--".
      {{"-config", "a", "extra", "-version"}, ParseOutcome::kRun, "a"},
      {{"--", "-version"}, ParseOutcome::kRun},
      {{"-", "-version"}, ParseOutcome::kRun},
      {{"-config="}, ParseOutcome::kRun, ""},
      {{"-check-config", "-config", "c.yaml"}, ParseOutcome::kRun, "c.yaml", "info", false, "", true},
      {{"--check-config=false"}, ParseOutcome::kRun},
      {{"-h"}, ParseOutcome::kHelp, config::kDefaultConfigPath, "info", false, "Usage of portwarden"},
      {{"--help"}, ParseOutcome::kHelp, config::kDefaultConfigPath, "info", false, "-log-level string"},
      {{"-foo"}, ParseOutcome::kError, config::kDefaultConfigPath, "info", false,
       "flag provided but not defined: -foo\nUsage of portwarden"},
      {{"-config"}, ParseOutcome::kError, config::kDefaultConfigPath, "info", false,
       "flag needs an argument: -config"},
      {{"-version=maybe"}, ParseOutcome::kError, config::kDefaultConfigPath, "info", false,
       "invalid boolean value \"maybe\" for -version"},
      {{"---config", "x"}, ParseOutcome::kError, config::kDefaultConfigPath, "info", false,
       "bad flag syntax: ---config"},
  };
  for (const auto& c : cases) {
    CommandLine cl;
    std::string diag;
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(ParseCommandLine(c.args, cl, diag), c.want) << joined;
    if (c.want == ParseOutcome::kRun) {
      EXPECT_EQ(cl.config, c.config) << joined;
      EXPECT_EQ(cl.log_level, c.level) << joined;
      EXPECT_EQ(cl.version, c.version) << joined;
      EXPECT_EQ(cl.check_config, c.check) << joined;
    }
    EXPECT_NE(diag.find(c.diag_part), std::string::npos) << joined << " -> " << diag;
  }
}

TEST(CommandLineTest, UsageListsOptionsWithDefaults) {
  std::string u = Usage();
  for (const char* part : {"Configuration file path (default \"/etc/portwarden/config.yaml\")",
                           "Log level (debug, info, warn, error) (default \"info\")",
                           "Show version and exit",
                           "-check-config\n    \tCheck the configuration file as start-up and reload do, and exit"}) {
    EXPECT_NE(u.find(part), std::string::npos) << part;
  }
}

// The lookup's TIME: with an offset as given; without one only in a named zone of
// the system's database (in its winter and summer offsets), never from a name that
// could point elsewhere.
TEST(LookupTimeTest, OffsetsAndZones) {
  struct Case {
    std::string text, zone, utc, error;
  };
  const std::vector<Case> cases = {
      {"2026-12-14T10:02:17Z", "", "2026-12-14T10:02:17Z", ""},
      {"2026-12-14T11:02:17.25+01:00", "", "2026-12-14T10:02:17.25Z", ""},
      {"2026-12-14T10:02:17Z", "Europe/Stockholm", "2026-12-14T10:02:17Z", ""},  // the offset stands
      {"2026-12-14T10:02:17", "", "", "has no offset"},
      {"2026-12-14T11:02:17", "Europe/Stockholm", "2026-12-14T10:02:17Z", ""},
      {"2026-07-14 12:02:17.5", "Europe/Stockholm", "2026-07-14T10:02:17.5Z", ""},
      {"2026-12-14T10:02:17", "UTC", "2026-12-14T10:02:17Z", ""},
      {"2026-12-14T10:02:17", "Mars/Olympus_Mons", "", "not a zone"},
      {"2026-12-14T10:02:17", "../../etc/passwd", "", "not a zone"},
      {"2026-12-14T10:02:17", "/etc/localtime", "", "not a zone"},
      {"2026-12-14T10:02:17.x", "UTC", "", "not an RFC 3339 time"},
      {"yesterday", "UTC", "", "not an RFC 3339 time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " in " + c.zone);
    std::string utc, err;
    EXPECT_EQ(LookupTime(c.text, c.zone, utc, err), c.error.empty()) << err;
    if (c.error.empty()) {
      EXPECT_EQ(utc, c.utc);
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace portwarden::app
