#include "vppdet44/det44.h"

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
  if (m.Decode(payload)) return Opaque(payload.size());
  return m.String();
}

}  // namespace

Result<Det44Client> Det44Client::New(std::shared_ptr<binapi::Connection> conn) {
  Det44Client c(std::move(conn));
  const auto& table = c.conn_->Table();
  struct {
    std::string name;
    uint16_t* id;
  } wanted[] = {{NameCRC<vppdet44::Det44SessionDump>(), &c.dumpID_},
                {NameCRC<Det44SessionDetails>(), &c.detailsID_},
                {NameCRC<ControlPing>(), &c.pingID_},
                {NameCRC<ControlPingReply>(), &c.pingReplyID_}};
  for (auto& w : wanted) {
    auto id = table.Lookup(w.name);
    if (!id.ok()) return id.error();
    *w.id = *id;
  }
  return c;
}

Result<SessionDumpStream> Det44Client::Det44SessionDump(const core::Context& ctx,
                                                        const vppdet44::Det44SessionDump& req,
                                                        core::Duration limit) const {
  auto deadline = core::SteadyClock::now() + limit;
  uint32_t context = conn_->NextContext();
  uint8_t dump[kRequestHeader + vppdet44::Det44SessionDump::Size()];
  Put16(dump, dumpID_);
  Put32(dump + 2, conn_->ClientIndex());
  Put32(dump + 6, context);
  req.Encode(std::span<uint8_t>(dump + kRequestHeader, vppdet44::Det44SessionDump::Size()));
  uint8_t ping[kRequestHeader];
  Put16(ping, pingID_);
  Put32(ping + 2, conn_->ClientIndex());
  Put32(ping + 6, context);
  if (Error err = conn_->Send({dump, ping}, ctx, deadline)) return err;
  return SessionDumpStream(conn_, ctx, context, detailsID_, pingReplyID_, deadline);
}

Result<std::optional<Det44SessionDetails>> SessionDumpStream::Recv() {
  if (done_) return std::optional<Det44SessionDetails>();
  auto m = conn_->Read(ctx_, deadline_);
  if (!m.ok()) return m.error();
  if (m->body.size() < kReplyHeader || Get32(m->body.data() + 2) != context_ ||
      (m->id != detailsID_ && m->id != pingReplyID_)) {
    return unexpected(*m);
  }
  auto payload = m->body.subspan(kReplyHeader);
  if (m->id == pingReplyID_) {
    done_ = true;
    return std::optional<Det44SessionDetails>();
  }
  Det44SessionDetails d;
  if (Error err = d.Decode(payload)) return err;
  return std::optional<Det44SessionDetails>(d);
}

Error SessionDumpStream::unexpected(const binapi::Message& m) const {
  std::string name = conn_->Table().NameOf(m.id);
  if (name.empty()) name = std::string("message id ").append(std::to_string(m.id));
  auto payload = m.body.size() >= kReplyHeader ? m.body.subspan(kReplyHeader) : std::span<const uint8_t>();
  std::string values;
  if (m.id == detailsID_) {
    values = Describe<Det44SessionDetails>(payload);
  } else if (m.id == pingReplyID_) {
    values = Describe<ControlPingReply>(payload);
  } else {
    values = Opaque(payload.size());
  }
  if (m.body.size() >= kReplyHeader && Get32(m.body.data() + 2) != context_) {
    values += " for context " + std::to_string(Get32(m.body.data() + 2)) + ", dump has " + std::to_string(context_);
  }
  return Error::New("unexpected message: " + name + " " + values);
}

}  // namespace portwarden::vppdet44
