/*
 * Runs argument lists through ParseCommandLine and compares the outcome, the parsed options and
 * the diagnostic text with a table of expectations. A second test looks for the option
 * descriptions and their defaults in the text from Usage. Both work on plain strings and structs
 * and start no application.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

namespace portwarden::app {
namespace {

TEST(CommandLineTest, Outcomes) {
  // Rows are filled by position, and fields left out keep the initialisers below, which are the
  // defaults expected of the parser. A new field therefore belongs at the end, or the later values
  // of existing rows shift into the wrong members.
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
      {{"-foo"},
       ParseOutcome::kError,
       config::kDefaultConfigPath,
       "info",
       false,
       "flag provided but not defined: -foo\nUsage of portwarden"},
      {{"-config"}, ParseOutcome::kError, config::kDefaultConfigPath, "info", false, "flag needs an argument: -config"},
      {{"-version=maybe"},
       ParseOutcome::kError,
       config::kDefaultConfigPath,
       "info",
       false,
       "invalid boolean value \"maybe\" for -version"},
      {{"---config", "x"},
       ParseOutcome::kError,
       config::kDefaultConfigPath,
       "info",
       false,
       "bad flag syntax: ---config"},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so an option set by one row cannot pass for a default in the next.
    CommandLine cl;
    std::string diag;
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(ParseCommandLine(c.args, cl, diag), c.want) << joined;
    // Options are compared only when the program would run. In the help and error rows the path,
    // level and version merely fill the positions before diag_part.
    if (c.want == ParseOutcome::kRun) {
      EXPECT_EQ(cl.config, c.config) << joined;
      EXPECT_EQ(cl.log_level, c.level) << joined;
      EXPECT_EQ(cl.version, c.version) << joined;
      EXPECT_EQ(cl.check_config, c.check) << joined;
    }
    // A substring match, so a row pins the message it cares about and not the whole text. The -foo
    // row spans a line break and thereby also requires the usage text right after the error.
    EXPECT_NE(diag.find(c.diag_part), std::string::npos) << joined << " -> " << diag;
  }
}

TEST(CommandLineTest, UsageListsOptionsWithDefaults) {
  std::string u = Usage();
  // Each part is looked up by itself, so the order of the options is free, but the wording and the
  // white space within a part are not. The default path is spelled out here, whereas the table
  // above takes it from kDefaultConfigPath.
  for (const char* part : {"Configuration file path (default \"/etc/portwarden/config.yaml\")",
                           "Log level (debug, info, warn, error) (default \"info\")", "Show version and exit",
                           "-check-config\n    \tCheck the configuration file as start-up and reload do, and exit"}) {
    EXPECT_NE(u.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace portwarden::app
