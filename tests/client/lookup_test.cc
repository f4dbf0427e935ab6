#include "client/lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace portwarden::client {
namespace {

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
}  // namespace portwarden::client
