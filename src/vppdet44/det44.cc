/*
 * Runs det44 dumps over a binapi::Connection. New resolves the message ids once; each dump method
 * then sends its request together with a control ping and hands back a stream, whose replies are
 * read only as the caller pulls them. Streams on one connection share its input, so a dump must be
 * read to its end before the next one starts, or its leftover replies make the next stream fail as
 * unexpected.
 */
#include "vppdet44/det44.h"

#include <cstring>

namespace portwarden::vppdet44 {

using binapi::Get16;
using binapi::Get32;
using binapi::Put16;
using binapi::Put32;
using core::Error;
using core::Result;

namespace {

// A reply body: msg_id u16, context u32, payload.
constexpr size_t kReplyHeader = 6;
// A request body: msg_id u16, client_index u32, context u32, payload.
constexpr size_t kRequestHeader = 10;

std::string Opaque(size_t n) {
  std::string s = "{";
  s.append(std::to_string(n)).append("-byte body}");
  return s;
}

template <class M>
std::string Describe(std::span<const uint8_t> payload) {
  M m;
  // A payload that does not decode is shown by size alone, so error text can be built from
  // malformed messages too.
  if (m.Decode(payload)) return Opaque(payload.size());
  return m.String();
}

}  // namespace

Result<Det44Client> Det44Client::New(std::shared_ptr<binapi::Connection> conn) {
  Det44Client c(std::move(conn));
  const auto& table = c.conn_->Table();
  // The pointers lead into c, so they are filled before c is returned. The vppdet44:: prefix is
  // needed where Det44Client has a method of the same name as the message.
  struct {
    std::string name;
    uint16_t* id;
  } wanted[] = {{NameCRC<vppdet44::Det44SessionDump>(), &c.dump_id_},
                {NameCRC<Det44SessionDetails>(), &c.details_id_},
                {NameCRC<ControlPing>(), &c.ping_id_},
                {NameCRC<ControlPingReply>(), &c.ping_reply_id_}};
  for (auto& w : wanted) {
    auto id = table.Lookup(w.name);
    if (!id.ok()) return id.error();
    *w.id = *id;
  }
  // These keep a failed lookup as a stored error instead of returning it, so a VPP without the map
  // messages still serves session dumps.
  c.map_dump_id_ = table.Lookup(NameCRC<vppdet44::Det44MapDump>());
  c.map_details_id_ = table.Lookup(NameCRC<Det44MapDetails>());
  return c;
}

Result<DumpReader> Det44Client::Send(const core::Context& ctx, uint16_t request_id, std::span<const uint8_t> request,
                                     uint16_t details_id, DumpReader::Describe describe, core::Duration limit) const {
  auto deadline = core::SteadyClock::now() + limit;
  uint32_t context = conn_->NextContext();
  // Holds the 10-byte header and up to 16 bytes of request; a request type that outgrows this
  // needs a larger array.
  uint8_t dump[kRequestHeader + 16];
  Put16(dump, request_id);
  Put32(dump + 2, conn_->ClientIndex());
  Put32(dump + 6, context);
  if (!request.empty()) std::memcpy(dump + kRequestHeader, request.data(), request.size());
  uint8_t ping[kRequestHeader];
  Put16(ping, ping_id_);
  Put32(ping + 2, conn_->ClientIndex());
  Put32(ping + 6, context);
  if (Error err = conn_->Send({std::span<const uint8_t>(dump, kRequestHeader + request.size()), ping}, ctx, deadline)) {
    return err;
  }
  return DumpReader(conn_, ctx, context, details_id, ping_reply_id_, deadline, describe);
}

Result<SessionDumpStream> Det44Client::Det44SessionDump(const core::Context& ctx, const vppdet44::Det44SessionDump& req,
                                                        core::Duration limit) const {
  uint8_t body[vppdet44::Det44SessionDump::Size()];
  req.Encode(body);
  auto reader = Send(ctx, dump_id_, body, details_id_, &Describe<Det44SessionDetails>, limit);
  if (!reader.ok()) return reader.error();
  return SessionDumpStream(std::move(*reader));
}

Result<MapDumpStream> Det44Client::Det44MapDump(const core::Context& ctx, core::Duration limit) const {
  if (!map_dump_id_.ok()) return map_dump_id_.error();
  if (!map_details_id_.ok()) return map_details_id_.error();
  auto reader = Send(ctx, *map_dump_id_, {}, *map_details_id_, &Describe<Det44MapDetails>, limit);
  if (!reader.ok()) return reader.error();
  return MapDumpStream(std::move(*reader));
}

Result<std::optional<std::span<const uint8_t>>> DumpReader::Next() {
  using Payload = std::optional<std::span<const uint8_t>>;
  if (done_) return Payload();
  auto m = conn_->Read(ctx_, deadline_);
  if (!m.ok()) return m.error();
  // The size test comes first because the context is read from bytes 2 to 5 of the body.
  if (m->body.size() < kReplyHeader || Get32(m->body.data() + 2) != context_ ||
      (m->id != details_id_ && m->id != ping_reply_id_)) {
    return unexpected(*m);
  }
  if (m->id == ping_reply_id_) {
    done_ = true;
    return Payload();
  }
  // A details message without payload gives an empty span, still distinct from the nullopt that
  // ends the dump.
  return Payload(m->body.subspan(kReplyHeader));
}

Error DumpReader::unexpected(const binapi::Message& m) const {
  std::string name = conn_->Table().NameOf(m.id);
  if (name.empty()) name = std::string("message id ").append(std::to_string(m.id));
  // A body under 6 bytes has no payload to show, and below it has no context to compare.
  auto payload = m.body.size() >= kReplyHeader ? m.body.subspan(kReplyHeader) : std::span<const uint8_t>();
  std::string values;
  if (m.id == details_id_) {
    values = describe_(payload);
  } else if (m.id == ping_reply_id_) {
    values = vppdet44::Describe<ControlPingReply>(payload);
  } else {
    values = Opaque(payload.size());
  }
  // For a reply with context 7 where the dump sent 9, the text ends in "for context 7, dump has
  // 9".
  if (m.body.size() >= kReplyHeader && Get32(m.body.data() + 2) != context_) {
    values += " for context " + std::to_string(Get32(m.body.data() + 2)) + ", dump has " + std::to_string(context_);
  }
  return Error::New("unexpected message: " + name + " " + values);
}

}  // namespace portwarden::vppdet44
