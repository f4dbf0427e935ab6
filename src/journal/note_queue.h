#pragma once
// The event path's notes on their way to the journal's writer, without a lock between
// the two: one thread at a time appends (the accounting's flow task) and one at a
// time takes (whoever holds the journal's lock). A lock taken and released for every
// flow's beginning and end cost the flow task about as much as the rest of what it
// does for the journal.
//
// Notes sit in chunks linked one after the other. The appender fills the last chunk
// and publishes each note with a release store of that chunk's count; the taker reads
// up to the count it sees, and lets a chunk go once it has read all of it and the next
// one exists (the appender links the next before it writes there, and never looks
// back). Nothing is dropped and nothing waits: memory grows with what is not taken.
//
//   NoteQueue q;
//   q.Push(note);                                           // the flow task
//   q.Take([&](std::span<const FlowNote> run) { ... });     // the writer, in order

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include "journal/holdings.h"

namespace portwarden::journal {

class NoteQueue {
 public:
  NoteQueue();
  ~NoteQueue();
  NoteQueue(const NoteQueue&) = delete;
  NoteQueue& operator=(const NoteQueue&) = delete;

  // The appender's (one thread at a time, each after the last one's appends).
  void Push(const FlowNote& note) {
    PushMade([&](FlowNote& n) { n = note; });
  }
  // The same with the note made in its place by `fill(note)`, which the event path
  // uses: a note made aside and copied in costs a stalled load, the copy's wide reads
  // waiting for the narrow stores that made it.
  template <class Fill>
  void PushMade(Fill&& fill) {
    if (tail_filled_ == kChunk) Grow();
    fill(*std::construct_at(&tail_->notes[tail_filled_]));
    // Counted before it is published, so that a note taken is always counted pushed
    // (one writer: a load and a store, no read-modify-write).
    pushed_.store(pushed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    tail_->filled.store(++tail_filled_, std::memory_order_release);
  }

  // How many notes wait; from any thread, a moment's figure (never below zero, where
  // the two counts are read across a take).
  size_t Waiting() const {
    const uint64_t taken = taken_.load(std::memory_order_acquire);
    const uint64_t pushed = pushed_.load(std::memory_order_acquire);
    return pushed > taken ? static_cast<size_t>(pushed - taken) : 0;
  }

  // The taker's (one at a time): `fn` gets every note published so far, in the order
  // they were pushed, as one or more runs.
  template <class Fn>
  void Take(Fn&& fn) {
    for (;;) {
      const uint32_t filled = head_->filled.load(std::memory_order_acquire);
      if (filled > head_read_) {
        fn(std::span<const FlowNote>(head_->notes + head_read_, filled - head_read_));
        taken_.store(taken_.load(std::memory_order_relaxed) + (filled - head_read_), std::memory_order_release);
        head_read_ = filled;
      }
      if (filled < kChunk) return;
      Chunk* next = head_->next.load(std::memory_order_acquire);
      if (!next) return;
      Release(head_);
      head_ = next;
      head_read_ = 0;
    }
  }

 private:
  static_assert(std::is_trivially_destructible_v<FlowNote>, "notes are let go with their chunk, never destroyed");
  // 64 KB of notes: a chunk is allocated (or a spare reused) once every 1,024 notes.
  static constexpr uint32_t kChunk = 1024;
  struct Chunk {
    Chunk() {}  // the notes are made as they are pushed: 64 KB not written twice
    union {
      FlowNote notes[kChunk];
    };
    std::atomic<uint32_t> filled{0};
    std::atomic<Chunk*> next{nullptr};
  };
  void Grow();                 // the appender's: links a fresh chunk after the last
  void Release(Chunk* chunk);  // the taker's: keeps one spare, frees the rest

  // The appender's.
  Chunk* tail_;
  uint32_t tail_filled_ = 0;
  // The taker's.
  Chunk* head_;
  uint32_t head_read_ = 0;
  // A chunk read whole, kept so the appender need not fault in fresh pages.
  std::atomic<Chunk*> spare_{nullptr};
  std::atomic<uint64_t> pushed_{0};
  std::atomic<uint64_t> taken_{0};
};

}  // namespace portwarden::journal
