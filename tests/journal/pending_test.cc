#include "journal/pending.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace portwarden::journal {
namespace {

// A write's pieces come back in (day, key) order whatever their number: few (sorted by
// comparison) or many (by their first bytes, then by day and whole key), with keys
// that share their first 8 bytes and writes that span midnight.
TEST(PendingPiecesTest, ARunComesBackInDayAndKeyOrder) {
  struct Case {
    const char* name;
    size_t pieces;
    int days;
    int heads;  // distinct first 8 bytes
  };
  for (const Case& c :
       {Case{"few", 100, 1, 50}, Case{"many, one day", 20000, 1, 5000}, Case{"many, across midnight", 20000, 2, 3000},
        Case{"all one head", 3000, 1, 1}, Case{"all distinct", 5000, 3, 1 << 30}}) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(42);
    std::vector<Piece> pieces;
    std::vector<std::string> want;
    for (size_t i = 0; i < c.pieces; ++i) {
      std::string key(18, '\0');
      const uint64_t head = rng() % static_cast<uint64_t>(c.heads);
      for (int b = 0; b < 8; ++b) key[b] = static_cast<char>(head >> (8 * (7 - b)));
      key[0] = '4';
      for (size_t b = 8; b < key.size(); ++b) key[b] = static_cast<char>(rng());
      key.replace(8, 8, std::to_string(100000000 + i).substr(1));  // every key apart
      const int64_t day = 20000 + static_cast<int64_t>(rng() % static_cast<uint64_t>(c.days));
      Piece p;
      ASSERT_TRUE(Piece::Make(day, key, "v", p));
      pieces.push_back(p);
      want.push_back(std::to_string(day) + "/" + key);
    }
    std::sort(want.begin(), want.end());
    PendingPieces pending;
    pending.Add(1, pieces);
    std::vector<std::string> got;
    pending.ForEachMerged([&](const Piece& p) { got.push_back(std::to_string(p.day) + "/" + std::string(p.Key())); });
    EXPECT_TRUE(got == want);
  }
}

// Pieces of many writes come back merged in (day, key) order, each key once and as
// the latest write that had it, whatever the number of runs (the merge's tree is
// complete only for powers of two) and with runs left empty or short.
TEST(PendingPiecesTest, RunsMergeInOrderWithTheLatestOfEachKey) {
  for (const size_t runs : {1, 2, 3, 5, 8, 13, 17}) {
    SCOPED_TRACE(runs);
    std::mt19937_64 rng(runs);
    PendingPieces pending;
    std::map<std::string, std::string> want;  // "day/key" -> the latest value
    for (size_t r = 0; r < runs; ++r) {
      std::vector<Piece> pieces;
      const size_t n = r % 4 == 1 ? rng() % 3 : 200 + rng() % 2000;  // some runs of a piece or two
      for (size_t i = 0; i < n; ++i) {
        // Few ports and ends: the same key comes back in later runs, and many keys
        // share their first 8 and 16 bytes.
        std::string key = "4";
        key += static_cast<char>(rng() % 2);
        key.append(6, 'a');
        key += static_cast<char>('a' + rng() % 3);
        key.append(7, 'e');
        key += static_cast<char>('0' + rng() % 10);
        key += static_cast<char>('0' + rng() % 10);
        if (rng() % 2) key += "c";
        const int64_t day = 20000 + static_cast<int64_t>(rng() % 2);
        const std::string name = std::to_string(day) + "/" + key, value = std::to_string(r);
        auto [it, fresh] = want.try_emplace(name, value);
        if (!fresh && it->second == value) continue;  // a write's holds are distinct: a key once
        it->second = value;
        Piece p;
        ASSERT_TRUE(Piece::Make(day, key, value, p));
        pieces.push_back(p);
      }
      pending.Add(r + 1, std::move(pieces));
    }
    using Merged = std::vector<std::pair<std::string, std::string>>;
    Merged got;
    pending.ForEachMerged([&](const Piece& p) {
      got.emplace_back(std::to_string(p.day) + "/" + std::string(p.Key()), std::string(p.Value()));
    });
    EXPECT_TRUE(got == Merged(want.begin(), want.end()));
  }
}

}  // namespace
}  // namespace portwarden::journal
