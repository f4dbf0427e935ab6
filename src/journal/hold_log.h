#pragma once
// What a crash must not lose and the days do not hold yet: the pieces written but not
// yet moved into their days' files, and the holds open at the last write. An
// append-only log of checksummed records of our own ("holds-<n>.log" in the
// journal's directory), synced at every write, rather than records in the store
// library's write-ahead log: there every byte went through a checksum computed a
// byte at a time, a memory table and a flush, which took the journal's writer about a
// sixth of its time, for records that are read only after a crash.
//
// Records, one after the other: the length of the body (4 bytes, little-endian), an
// XXH3 of the body (8 bytes), then the body: a type byte and its payload.
//   'p'  pieces of one write: its number (8 bytes, big-endian), then the pieces as
//        PendingPieces::Encode made them
//   'o'  holds begun and still open at a write (PutOpenAt, one after the other)
//   'O'  the same for every hold open at that moment: the holds before it are
//        forgotten ('o' records may follow it, for the rest of a large set)
//   'i'  pieces through this write's number are in their days (8 bytes, big-endian)
// A file is read up to its first record that is cut short or does not match its
// checksum: a write the machine did not finish. The next write goes on from there.
//
// Files follow each other by their number. Every so often (each time every open
// hold is written) a new file begins with those holds and the pieces still pending,
// is synced and renamed into place, and the older files go. A write that failed
// leaves its file as it was before it (cut back) or, when that cannot be known (a
// failed sync), the writes go on in a new file after it: nothing a file held before
// is lost by a write that failed.
//
// Not synchronised: the store's writer is its only user.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "journal/pending.h"
#include "journal/record.h"

namespace portwarden::journal {

class HoldLog {
 public:
  // What the files held: the pieces not yet in their days, by write number, and the
  // holds remembered as open (a hold may come more than once: the later counts).
  struct Recovered {
    std::vector<std::pair<uint64_t, std::vector<Piece>>> pieces;
    std::vector<Interval> opens;
    uint64_t next_seq = 0;   // past every write number seen
    size_t bad_records = 0;  // records cut short or not matching their checksum
  };
  // Reads the files in `dir` into `out`, and opens the last one for the next writes.
  static core::Result<std::unique_ptr<HoldLog>> Open(const std::string& dir, Recovered* out);
  ~HoldLog();
  HoldLog(const HoldLog&) = delete;
  HoldLog& operator=(const HoldLog&) = delete;

  // One write, synced: the pieces of write `seq` (`pieces_record` empty: none) and
  // the holds begun since the last write and still open (with neither, what
  // Ingested noted, if anything).
  core::Error Append(uint64_t seq, std::string_view pieces_record, const std::vector<Interval>& opened);
  // The same as the first records of a new file, which holds every hold open now
  // (`open_now`) and the pieces still pending (`pending`, not yet in their days)
  // before this write's: once it is in place the older files go.
  core::Error Rotate(uint64_t seq, std::string_view pieces_record, const std::vector<Interval>& open_now,
                     const PendingPieces::Runs& pending);
  // Pieces through write `through` are in their days: written with the next write.
  void Ingested(uint64_t through);

  // The files' size; from any thread.
  uint64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  HoldLog(std::string dir, uint64_t number) : dir_(std::move(dir)), number_(number) {}
  std::string PathOf(uint64_t number) const;
  // Opens file `number_` for appending (made when missing), from `size`.
  core::Error OpenFile(uint64_t size);
  // Writes `data` at the end and syncs; on failure the file is cut back to where it
  // was, or left for a new one.
  core::Error WriteSynced(const std::string& data);

  const std::string dir_;
  uint64_t number_;            // the file written now
  uint64_t first_number_ = 1;  // the oldest file
  int fd_ = -1;
  uint64_t size_ = 0;         // its bytes up to the end of its last whole record
  uint64_t older_bytes_ = 0;  // the older files'
  bool broken_ = false;       // the file's state after a failed write is not known
  std::string later_;         // records to go with the next write
  std::atomic<uint64_t> bytes_{0};
};

}  // namespace portwarden::journal
