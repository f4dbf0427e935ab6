#include "journal/hold_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "journal/store_format.h"

namespace portwarden::journal {

using namespace store_internal;  // NOLINT(google-build-using-namespace): the store's own encodings

namespace {

constexpr size_t kHeader = 4 + 8;
constexpr char kPrefix[] = "holds-";
constexpr char kSuffix[] = ".log";
constexpr char kTmp[] = ".tmp";
// Holds per record: a snapshot of millions is written in records of a few megabytes.
constexpr size_t kOpensPerRecord = 65536;
// No record is this long: a length past it is a torn or damaged header.
constexpr uint32_t kMaxBody = 1u << 30;

core::Error Errno(const std::string& doing) { return core::Error::New(doing + ": " + std::strerror(errno)); }

// A record of `type` is begun at the end of `out`; its payload is appended after it,
// then EndRecord fills in its header.
size_t BeginRecord(std::string& out, char type) {
  const size_t at = out.size();
  out.resize(at + kHeader);
  out.push_back(type);
  return at;
}

void EndRecord(std::string& out, size_t at) {
  const char* body = out.data() + at + kHeader;
  const size_t len = out.size() - at - kHeader;
  const uint64_t sum = XXH3_64bits(body, len);
  char* h = out.data() + at;
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>(static_cast<uint32_t>(len) >> (8 * i));
  for (int i = 0; i < 8; ++i) h[4 + i] = static_cast<char>(sum >> (8 * i));
}

void PutNumberRecord(std::string& out, char type, uint64_t n, std::string_view rest = {}) {
  const size_t at = BeginRecord(out, type);
  PutBE(out, n, 8);
  out.append(rest);
  EndRecord(out, at);
}

// Holds as records of `first` (the first record, written also for no holds when
// `always`), then 'o'.
void PutOpens(std::string& out, char first, const std::vector<Interval>& holds, bool always) {
  for (size_t i = 0; i < holds.size() || (always && i == 0); i += kOpensPerRecord) {
    const size_t at = BeginRecord(out, i == 0 ? first : 'o');
    const size_t n = std::min(kOpensPerRecord, holds.size() - std::min(i, holds.size()));
    const size_t payload = out.size();
    out.resize(payload + n * kOpenBytes);
    char* p = out.data() + payload;
    for (size_t k = i; k < i + n; ++k) p = PutOpenAt(p, holds[k]);
    out.resize(static_cast<size_t>(p - out.data()));
    EndRecord(out, at);
  }
}

bool WriteAll(int fd, const std::string& data, uint64_t offset) {
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The number of a log file's name, or 0.
uint64_t NumberOf(const std::string& name) {
  const size_t p = sizeof kPrefix - 1, s = sizeof kSuffix - 1;
  if (name.size() <= p + s || name.compare(0, p, kPrefix) != 0 || name.compare(name.size() - s, s, kSuffix) != 0) {
    return 0;
  }
  uint64_t n = 0;
  for (size_t i = p; i < name.size() - s; ++i) {
    if (name[i] < '0' || name[i] > '9' || n > (~uint64_t{0} - 9) / 10) return 0;
    n = n * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return n;
}

// Reads the records of `path` into `out` (pieces by write number, opens in order);
// returns the size of its whole records.
uint64_t ReadFile(const std::string& path, std::map<uint64_t, std::vector<std::vector<Piece>>>& pieces,
                  HoldLog::Recovered& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  std::error_code ec;
  uint64_t file_size = std::filesystem::file_size(path, ec);
  if (ec) file_size = ~uint64_t{0};  // unknown: lengths are checked against kMaxBody only
  uint64_t good = 0;
  std::string body;
  for (;;) {
    unsigned char h[kHeader];
    const size_t got = std::fread(h, 1, kHeader, f);
    if (got == 0) break;  // the end
    uint32_t len = 0;
    uint64_t sum = 0;
    for (int i = 3; i >= 0; --i) len = len << 8 | h[i];
    for (int i = 7; i >= 0; --i) sum = sum << 8 | h[4 + i];
    // A damaged length is not believed past the file's end (nor read into memory).
    if (got < kHeader || len == 0 || len > kMaxBody || good + kHeader + len > file_size) {
      ++out.bad_records;
      break;
    }
    body.resize(len);
    if (std::fread(body.data(), 1, len, f) != len || XXH3_64bits(body.data(), len) != sum) {
      ++out.bad_records;
      break;
    }
    good += kHeader + len;
    const std::string_view payload(body.data() + 1, len - 1);
    switch (body[0]) {
      case 'p': {
        std::vector<Piece> ps;
        if (payload.size() < 8 || !PendingPieces::Decode(payload.substr(8), ps)) {
          ++out.bad_records;
          break;
        }
        const uint64_t seq = GetBE(payload.data(), 8);
        out.next_seq = std::max(out.next_seq, seq + 1);
        pieces[seq].push_back(std::move(ps));
        break;
      }
      case 'O':
        out.opens.clear();
        [[fallthrough]];
      case 'o':
        if (!GetOpens(rocksdb::Slice(payload.data(), payload.size()), out.opens)) ++out.bad_records;
        break;
      case 'i':
        if (payload.size() == 8) {
          const uint64_t through = GetBE(payload.data(), 8);
          pieces.erase(pieces.begin(), pieces.upper_bound(through));
        }
        break;
      default:
        ++out.bad_records;  // of a later kind: passed over
    }
  }
  std::fclose(f);
  return good;
}

}  // namespace

core::Result<std::unique_ptr<HoldLog>> HoldLog::Open(const std::string& dir, Recovered* out) {
  std::vector<uint64_t> numbers;
  std::error_code ec;
  // The forms that report errors rather than throw, the increment too.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > sizeof kTmp - 1 && name.ends_with(kTmp)) {
      std::error_code gone;
      std::filesystem::remove(it->path(), gone);  // a new file that never came into place
      continue;
    }
    if (const uint64_t n = NumberOf(name)) numbers.push_back(n);
  }
  if (ec) return core::Error::New("listing the journal's directory " + dir + ": " + ec.message());
  std::sort(numbers.begin(), numbers.end());
  std::unique_ptr<HoldLog> log(new HoldLog(dir, numbers.empty() ? 1 : numbers.back()));
  log->first_number_ = numbers.empty() ? 1 : numbers.front();
  std::map<uint64_t, std::vector<std::vector<Piece>>> pieces;
  uint64_t last_size = 0;
  for (uint64_t n : numbers) {
    const uint64_t size = ReadFile(log->PathOf(n), pieces, *out);
    if (n == log->number_) {
      last_size = size;
    } else {
      const uint64_t bytes = std::filesystem::file_size(log->PathOf(n), ec);
      if (!ec) log->older_bytes_ += bytes;
    }
  }
  for (auto& [seq, runs] : pieces) {
    for (auto& run : runs) out->pieces.emplace_back(seq, std::move(run));
  }
  // A record cut short at the end is cut off, so that the next ones are read.
  if (core::Error err = log->OpenFile(last_size)) return err;
  return log;
}

HoldLog::~HoldLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::string HoldLog::PathOf(uint64_t number) const { return dir_ + "/" + kPrefix + std::to_string(number) + kSuffix; }

core::Error HoldLog::OpenFile(uint64_t size) {
  const std::string path = PathOf(number_);
  std::error_code ec;
  const bool existed = std::filesystem::exists(path, ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Errno("opening the journal's log " + path);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0 || (!existed && !SyncDir(dir_))) {
    core::Error err = Errno("preparing the journal's log " + path);
    ::close(fd);
    return err;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = size;
  bytes_.store(older_bytes_ + size_, std::memory_order_relaxed);
  return core::Error();
}

core::Error HoldLog::WriteSynced(const std::string& data) {
  if (broken_) {
    // What the last file holds after a failed sync is not known: it stays as it is,
    // read up to its last whole record, and the writes go on after it.
    const uint64_t next = number_ + 1;
    const uint64_t kept = older_bytes_ + size_;
    ++number_;
    if (core::Error err = OpenFile(0)) {
      number_ = next - 1;
      return err;
    }
    older_bytes_ = kept;
    bytes_.store(older_bytes_, std::memory_order_relaxed);
    broken_ = false;
  }
  if (!WriteAll(fd_, data, size_)) {
    core::Error err = Errno("writing the journal's log " + PathOf(number_));
    // Cut back, so that the records written next are not hidden behind a torn one.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) broken_ = true;
    return err;
  }
  if (::fdatasync(fd_) != 0) {
    broken_ = true;
    return Errno("syncing the journal's log " + PathOf(number_));
  }
  size_ += data.size();
  bytes_.store(older_bytes_ + size_, std::memory_order_relaxed);
  return core::Error();
}

core::Error HoldLog::Append(uint64_t seq, std::string_view pieces_record, const std::vector<Interval>& opened) {
  std::string out;
  out.swap(later_);
  out.reserve(out.size() + pieces_record.size() + opened.size() * kOpenBytes + 2 * kHeader + 64);
  if (!pieces_record.empty()) PutNumberRecord(out, 'p', seq, pieces_record);
  PutOpens(out, 'o', opened, false);
  if (out.empty()) return core::Error();
  return WriteSynced(out);
}

core::Error HoldLog::Rotate(uint64_t seq, std::string_view pieces_record, const std::vector<Interval>& open_now,
                            const PendingPieces::Runs& pending) {
  std::string out;
  out.reserve(open_now.size() * kOpenBytes + pieces_record.size() + 4096);
  PutOpens(out, 'O', open_now, true);
  for (const auto& run : pending) PutNumberRecord(out, 'p', run->seq, PendingPieces::Encode(run->pieces));
  if (!pieces_record.empty()) PutNumberRecord(out, 'p', seq, pieces_record);
  const uint64_t next = number_ + 1;
  const std::string tmp = PathOf(next) + kTmp;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return Errno("making the journal's log " + tmp);
  const bool written = WriteAll(fd, out, 0) && ::fdatasync(fd) == 0;
  core::Error err = written ? core::Error() : Errno("writing the journal's log " + tmp);
  ::close(fd);
  if (!err && ::rename(tmp.c_str(), PathOf(next).c_str()) != 0) err = Errno("putting the journal's log in place");
  if (!err && !SyncDir(dir_)) err = Errno("syncing the journal's directory");
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // In place: what the older files held is all in it, or in the days.
  const int fresh = ::open(PathOf(next).c_str(), O_WRONLY | O_CLOEXEC);
  for (uint64_t n = first_number_; n < next; ++n) ::unlink(PathOf(n).c_str());
  if (fd_ >= 0) ::close(fd_);
  fd_ = fresh;
  number_ = first_number_ = next;
  size_ = out.size();
  older_bytes_ = 0;
  broken_ = fresh < 0;  // the next write then goes on in a file of its own
  later_.clear();       // pieces the older files held as in their days are not in this one
  bytes_.store(size_, std::memory_order_relaxed);
  return core::Error();
}

void HoldLog::Ingested(uint64_t through) { PutNumberRecord(later_, 'i', through); }

}  // namespace portwarden::journal
