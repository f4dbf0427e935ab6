/*
 * Holds the table of known traffic classes and merges the answers of several classifiers into one.
 * The chain does not consult the table or the classifiers' priorities: order of insertion alone
 * decides who is asked first.
 */
#include "classify/classifier.h"

namespace portwarden::classify {

const std::map<std::string, ClassInfo, std::less<>>& ClassTable() {
  // Built on the first call, which C++ makes thread-safe, and never freed, so references to it
  // stay valid during process exit.
  static const auto* table = [] {
    auto* t = new std::map<std::string, ClassInfo, std::less<>>();
    const ClassInfo rows[] = {
        {"web", "Web browsing (HTTP/HTTPS)", 50, true},
        {"dns", "DNS resolution", 90, true},
        {"email", "Email protocols", 40, true},
        {"streaming", "Video/audio streaming", 30, true},
        {"gaming", "Online gaming", 60, true},
        {"voip", "Voice/video calls", 80, true},
        {"p2p", "Peer-to-peer", 10, true},
        {"vpn", "VPN tunnels", 70, true},
        {"ssh", "Secure shell", 85, true},
        {"database", "Database protocols", 45, true},
        {"messaging", "Chat/messaging", 55, true},
        {"file_transfer", "File transfer", 35, true},
        {"cloud", "Cloud services", 50, true},
        {"cdn", "Content delivery", 40, true},
        {"other", "Other identified traffic", 20, false},
        {"unknown", "Unclassified traffic", 0, false},
    };
    // emplace keeps the first row of a name; a later duplicate would be dropped silently.
    for (const auto& r : rows) t->emplace(r.name, r);
    return t;
  }();
  return *table;
}

bool IsTrackable(std::string_view cls) {
  const auto& t = ClassTable();
  auto it = t.find(cls);
  return it != t.end() && it->second.trackable;
}

Result ChainedClassifier::Classify(const Flow& flow) const {
  Result best;
  for (const auto& c : classifiers_) {
    Result r = c->Classify(flow);
    // Strictly greater, so the earlier classifier wins a tie. Answers of 0.5, 0.7 and 0.7 give the
    // second; 0.5 then 0.85 returns at once without asking the rest.
    if (r.confidence > best.confidence) best = r;
    if (r.confidence > 0.8f) return r;
  }
  if (best.confidence < 0.3f) return Result{"unknown", 1.0f, "no_match", ""};
  return best;
}

}  // namespace portwarden::classify
