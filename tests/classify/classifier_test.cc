/*
 * Runs chains of stub classifiers with chosen confidences and checks the winning class, its
 * confidence and how many stubs were asked, then checks entries of the class table. The stubs of
 * one case share a counter, so an early stop shows as a count below the number added.
 */
#include "classify/classifier.h"

#include <gtest/gtest.h>

namespace portwarden::classify {
namespace {

struct Fixed : Classifier {
  Fixed(std::string c, float conf, int* asked) : cls(std::move(c)), confidence(conf), asked(asked) {}
  Result Classify(const Flow&) const override {
    // The nested chain passes null here because its calls aren't counted.
    if (asked) ++*asked;
    return Result{cls, confidence, "fixed", ""};
  }
  std::string Name() const override { return "fixed"; }
  int Priority() const override { return 0; }
  std::string cls;
  float confidence;
  int* asked;
};

// An answer of 0.85 ends the chain at once, while 0.8 still lets the next stub be asked: web 0.5,
// dns 0.9, ssh 1.0 gives dns after two calls. On a tie the first one added wins. A best answer of
// 0.3 stands, but 0.29 becomes unknown with confidence 1.
TEST(ChainTest, Outcomes) {
  struct Case {
    std::vector<std::pair<std::string, float>> answers;
    std::string want;
    float conf;
    int asked;
  } cases[] = {
      {{}, "unknown", 1.0f, 0},
      {{{"web", 0.5f}, {"dns", 0.9f}, {"ssh", 1.0f}}, "dns", 0.9f, 2},
      {{{"web", 0.85f}, {"dns", 0.95f}}, "web", 0.85f, 1},
      {{{"web", 0.5f}, {"cloud", 0.5f}}, "web", 0.5f, 2},
      {{{"gaming", 0.3f}}, "gaming", 0.3f, 1},
      {{{"gaming", 0.29f}}, "unknown", 1.0f, 1},
      {{{"web", 0.8f}, {"dns", 0.7f}}, "web", 0.8f, 2},
  };
  for (const auto& c : cases) {
    int asked = 0;
    ChainedClassifier chain;
    for (const auto& [cls, conf] : c.answers) chain.Add(std::make_shared<Fixed>(cls, conf, &asked));
    Result r = chain.Classify(Flow{});
    EXPECT_EQ(r.cls, c.want);
    EXPECT_FLOAT_EQ(r.confidence, c.conf);
    EXPECT_EQ(asked, c.asked) << c.want;
    if (c.want == "unknown") {
      EXPECT_EQ(r.method, "no_match");
    }
  }
  ChainedClassifier outer;
  outer.Add(std::make_shared<ChainedClassifier>(
      std::vector<std::shared_ptr<const Classifier>>{std::make_shared<Fixed>("vpn", 0.9f, nullptr)}));
  EXPECT_EQ(outer.Classify(Flow{}).cls, "vpn");
  EXPECT_EQ(outer.Name(), "chained");
  EXPECT_EQ(outer.Priority(), 100);
}

TEST(ClassTableTest, Trackable) {
  EXPECT_EQ(ClassTable().size(), 16u);
  EXPECT_TRUE(IsTrackable("web"));
  EXPECT_TRUE(IsTrackable("file_transfer"));
  EXPECT_FALSE(IsTrackable("other"));
  EXPECT_FALSE(IsTrackable("unknown"));
  EXPECT_FALSE(IsTrackable("telnet"));
  EXPECT_EQ(ClassTable().at("dns").priority, 90);
}

}  // namespace
}  // namespace portwarden::classify
