#pragma once
// The det44 service over a binary-API connection: the one operation the daemon uses,
// a session dump, and the stream reader that delimits it.
//
// A dump is the request followed at once by a control_ping with the same context;
// VPP answers all details first and the ping last, so the ping's reply ends the dump.
// The whole dump, from sending the request to reading the ping's reply, has one time
// limit: VPP answers nothing at all to a request it cannot handle.

#include <memory>
#include <optional>

#include "core/context.h"
#include "core/error.h"
#include "vppdet44/binapi.h"
#include "vppdet44/messages.h"

namespace portwarden::vppdet44 {

inline constexpr auto kDumpTimeout = std::chrono::seconds(5);

class SessionDumpStream {
 public:
  // The next session; nullopt once the ping's reply ended the dump. A read error is
  // returned unchanged; a message of any other kind, or for another context, gives
  // "unexpected message: <type> <values>".
  core::Result<std::optional<Det44SessionDetails>> Recv();

 private:
  friend class Det44Client;
  SessionDumpStream(std::shared_ptr<binapi::Connection> conn, const core::Context& ctx, uint32_t context,
                    uint16_t detailsID, uint16_t pingReplyID, core::SteadyClock::time_point deadline)
      : conn_(std::move(conn)), ctx_(ctx), context_(context), detailsID_(detailsID),
        pingReplyID_(pingReplyID), deadline_(deadline) {}
  core::Error unexpected(const binapi::Message& m) const;

  std::shared_ptr<binapi::Connection> conn_;
  core::Context ctx_;
  uint32_t context_;
  uint16_t detailsID_, pingReplyID_;
  core::SteadyClock::time_point deadline_;
  bool done_ = false;
};

class Det44Client {
 public:
  // Looks up the ids of the four messages in the connection's table; a missing one is
  // an error naming it.
  static core::Result<Det44Client> New(std::shared_ptr<binapi::Connection> conn);

  // Sends the dump request and the control ping; reading is left to the stream.
  core::Result<SessionDumpStream> Det44SessionDump(const core::Context& ctx, const vppdet44::Det44SessionDump& req,
                                                   core::Duration limit = kDumpTimeout) const;

 private:
  explicit Det44Client(std::shared_ptr<binapi::Connection> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<binapi::Connection> conn_;
  uint16_t dumpID_ = 0, detailsID_ = 0, pingID_ = 0, pingReplyID_ = 0;
};

}  // namespace portwarden::vppdet44
