#include "journal/note_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace portwarden::journal {
namespace {

FlowNote Note(uint64_t flow) {
  FlowNote n;
  n.flow = flow;
  n.end = flow % 3 == 0;
  return n;
}

std::vector<uint64_t> TakeAll(NoteQueue& q) {
  std::vector<uint64_t> got;
  q.Take([&](std::span<const FlowNote> run) {
    for (const FlowNote& n : run) got.push_back(n.flow);
  });
  return got;
}

// Every note comes out once, in order, whatever chunk boundaries lie between takes;
// a chunk let go is reused and must come back empty.
TEST(NoteQueue, InOrderAcrossChunksAndTakes) {
  NoteQueue q;
  uint64_t next = 1, expect = 1;
  for (size_t batch : {0, 1, 1023, 1, 1024, 5000, 3, 2048}) {
    for (size_t i = 0; i < batch; ++i) q.Push(Note(next++));
    EXPECT_EQ(q.Waiting(), batch);
    for (uint64_t f : TakeAll(q)) ASSERT_EQ(f, expect++);
    EXPECT_EQ(expect, next);
    EXPECT_EQ(q.Waiting(), 0u);
    EXPECT_TRUE(TakeAll(q).empty());
  }
}

// One thread appends while another takes, and a third asks how many wait (run under
// the thread sanitizer in CI): every note comes out once, in order, and the count
// never reads below zero (it would read as a huge number) nor above what was pushed.
TEST(NoteQueue, AppenderAndTakerAtOnce) {
  NoteQueue q;
  constexpr uint64_t kNotes = 300'000;
  std::atomic<bool> done{false};
  std::thread appender([&] {
    for (uint64_t f = 1; f <= kNotes; ++f) q.Push(Note(f));
    done = true;
  });
  size_t most_waiting = 0;
  std::thread watcher([&] {
    while (!done.load()) most_waiting = std::max(most_waiting, q.Waiting());
  });
  uint64_t expect = 1;
  bool ordered = true;
  for (;;) {
    const bool last = done.load();
    for (uint64_t f : TakeAll(q)) ordered = ordered && f == expect++;
    if (last) break;
  }
  appender.join();
  watcher.join();
  for (uint64_t f : TakeAll(q)) ordered = ordered && f == expect++;
  EXPECT_TRUE(ordered);
  EXPECT_EQ(expect, kNotes + 1);
  EXPECT_LE(most_waiting, kNotes);
  EXPECT_EQ(q.Waiting(), 0u);
}

}  // namespace
}  // namespace portwarden::journal
