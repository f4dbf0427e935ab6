// A byte stream from VPP's API socket, split into reads at points the input chooses:
// frame reassembly, the handshake reply's message table, and the messages of a dump.
#include <cstdint>
#include <cstring>

#include "vppdet44/binapi.h"
#include "vppdet44/messages.h"

using namespace portwarden::vppdet44;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte sets the read size (1-256 bytes), the second the frame cap.
  size_t piece = static_cast<size_t>(data[0]) + 1;
  binapi::FrameReader reader(data[1] & 1 ? binapi::kMaxDataLen : 4096);
  data += 2;
  size -= 2;
  bool first = true;
  size_t sink = 0;
  for (size_t off = 0; off < size;) {
    size_t n = std::min(piece, size - off);
    auto space = reader.Space(n);
    std::memcpy(space.data(), data + off, n);
    reader.Commit(n);
    off += n;
    for (;;) {
      auto body = reader.Next();
      if (!body.ok()) return 0;  // a protocol error ends the connection
      if (body->empty()) break;
      if (first) {
        first = false;
        auto table = binapi::MessageTable::Parse(*body);
        if (table.ok()) sink += table->NameOf(7).size() + table->Lookup("control_ping_51077d14").ok();
        continue;
      }
      auto payload = body->size() > 6 ? body->subspan(6) : std::span<const uint8_t>();
      Det44SessionDetails d;
      if (!d.Decode(payload)) sink += d.String().size();
      ControlPingReply r;
      if (!r.Decode(payload)) sink += r.String().size();
    }
  }
  return sink == 42 ? 0 : 0;
}
