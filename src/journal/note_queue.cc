#include "journal/note_queue.h"

namespace portwarden::journal {

NoteQueue::NoteQueue() : tail_(new Chunk), head_(tail_) {}

NoteQueue::~NoteQueue() {
  for (Chunk* c = head_; c;) {
    Chunk* next = c->next.load(std::memory_order_relaxed);
    delete c;
    c = next;
  }
  delete spare_.load(std::memory_order_relaxed);
}

void NoteQueue::Grow() {
  Chunk* c = spare_.exchange(nullptr, std::memory_order_acquire);
  if (c) {
    c->filled.store(0, std::memory_order_relaxed);
    c->next.store(nullptr, std::memory_order_relaxed);
  } else {
    c = new Chunk;
  }
  tail_->next.store(c, std::memory_order_release);
  tail_ = c;
  tail_filled_ = 0;
}

void NoteQueue::Release(Chunk* chunk) { delete spare_.exchange(chunk, std::memory_order_release); }

}  // namespace portwarden::journal
