#pragma once
// The det44 service over a binary-API connection: the two operations the daemon uses,
// a session dump and a map dump, and the stream reader that delimits a dump.
//
// A dump is the request followed at once by a control_ping with the same context;
// VPP answers all details first and the ping last, so the ping's reply ends the dump.
// The whole dump, from sending the request to reading the ping's reply, has one time
// limit: VPP answers nothing at all to a request it cannot handle.

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "vppdet44/binapi.h"
#include "vppdet44/messages.h"

namespace portwarden::vppdet44 {

inline constexpr auto kDumpTimeout = std::chrono::seconds(5);

// Reads one dump's replies: each details payload in turn (valid until the next call),
// nullopt once the ping's reply ended the dump. A read error is returned unchanged; a
// message of any other kind, or for another context, gives "unexpected message:
// <type> <values>".
class DumpReader {
 public:
  using Describe = std::string (*)(std::span<const uint8_t> payload);
  core::Result<std::optional<std::span<const uint8_t>>> Next();

 private:
  friend class Det44Client;
  DumpReader(std::shared_ptr<binapi::Connection> conn, const core::Context& ctx, uint32_t context, uint16_t details_id,
             uint16_t ping_reply_id, core::SteadyClock::time_point deadline, Describe describe)
      : conn_(std::move(conn)),
        ctx_(ctx),
        context_(context),
        details_id_(details_id),
        ping_reply_id_(ping_reply_id),
        deadline_(deadline),
        describe_(describe) {}
  core::Error unexpected(const binapi::Message& m) const;

  std::shared_ptr<binapi::Connection> conn_;
  core::Context ctx_;
  uint32_t context_;
  uint16_t details_id_, ping_reply_id_;
  core::SteadyClock::time_point deadline_;
  Describe describe_;
  bool done_ = false;
};

// A dump's details decoded: the next one, or nullopt at the end.
template <class Details>
class DumpStream {
 public:
  core::Result<std::optional<Details>> Recv() {
    auto payload = reader_.Next();
    if (!payload.ok()) return payload.error();
    if (!payload->has_value()) return std::optional<Details>();
    Details d;
    if (core::Error err = d.Decode(**payload)) return err;
    return std::optional<Details>(d);
  }

 private:
  friend class Det44Client;
  explicit DumpStream(DumpReader reader) : reader_(std::move(reader)) {}
  DumpReader reader_;
};

using SessionDumpStream = DumpStream<Det44SessionDetails>;
using MapDumpStream = DumpStream<Det44MapDetails>;

class Det44Client {
 public:
  // Looks up the ids of the session dump's four messages in the connection's table; a
  // missing one is an error naming it. The map dump's messages are looked up too, but
  // only a map dump needs them.
  static core::Result<Det44Client> New(std::shared_ptr<binapi::Connection> conn);

  // Send the dump request and the control ping; reading is left to the stream.
  core::Result<SessionDumpStream> Det44SessionDump(const core::Context& ctx, const vppdet44::Det44SessionDump& req,
                                                   core::Duration limit = kDumpTimeout) const;
  // Fails with the lookup's error when VPP's table lacks the map messages.
  core::Result<MapDumpStream> Det44MapDump(const core::Context& ctx, core::Duration limit = kDumpTimeout) const;

 private:
  explicit Det44Client(std::shared_ptr<binapi::Connection> conn) : conn_(std::move(conn)) {}
  // Sends `request` (a body without its header) and the ping, with one new context.
  core::Result<DumpReader> Send(const core::Context& ctx, uint16_t request_id, std::span<const uint8_t> request,
                                uint16_t details_id, DumpReader::Describe describe, core::Duration limit) const;

  std::shared_ptr<binapi::Connection> conn_;
  uint16_t dump_id_ = 0, details_id_ = 0, ping_id_ = 0, ping_reply_id_ = 0;
  core::Result<uint16_t> map_dump_id_ = uint16_t{0}, map_details_id_ = uint16_t{0};
};

}  // namespace portwarden::vppdet44
