/*
 * Converts det44 and ping messages between structs and their packed wire bodies. Encode and Decode
 * of a message use the same fixed byte offsets, so a layout change must be made in both and in
 * Size. The allocating Encode goes through Fresh to the span version, and Decode checks the length
 * first, reporting a short body through ShortBody.
 */
#include "vppdet44/messages.h"

#include <cstring>

#include "vppdet44/binapi.h"

namespace portwarden::vppdet44 {

using binapi::Get16;
using binapi::Get32;
using binapi::Put16;
using binapi::Put32;
using core::Error;

namespace {

// Eight bytes for a ping reply give "control_ping_reply: body of 8 bytes, 12 needed".
Error ShortBody(std::string_view name, size_t got, size_t want) {
  return Error::New(std::string(name) + ": body of " + std::to_string(got) + " bytes, " + std::to_string(want) +
                    " needed");
}

// A buffer of the message's body size, encoded.
template <class M>
std::vector<uint8_t> Fresh(const M& m) {
  // Sized by M::Size() because the span Encode writes at fixed offsets and does not check the
  // buffer's length.
  std::vector<uint8_t> out(M::Size());
  m.Encode(std::span<uint8_t>(out));
  return out;
}

}  // namespace

core::Result<IP4Address> IP4Address::Parse(std::string_view text) {
  auto ip = core::IPAddr::Parse(text);
  if (!ip || (!ip->Is4() && !ip->Is4In6())) return Error::New("invalid IP4 address: " + std::string(text));
  IP4Address a;
  std::memcpy(a.bytes.data(), ip->Unmap().data(), 4);
  return a;
}

std::string IP4Address::String() const { return ToIP().String(); }

void Det44SessionDump::Encode(std::span<uint8_t> out) const { std::memcpy(out.data(), user_addr.bytes.data(), 4); }

std::vector<uint8_t> Det44SessionDump::Encode() const { return Fresh(*this); }

Error Det44SessionDump::Decode(std::span<const uint8_t> in) {
  // Checked before any write, so a failed Decode leaves the message as it was. Bytes beyond Size
  // are ignored.
  if (in.size() < Size()) return ShortBody(Name(), in.size(), Size());
  std::memcpy(user_addr.bytes.data(), in.data(), 4);
  return Error();
}

std::string Det44SessionDump::String() const { return "{UserAddr:" + user_addr.String() + "}"; }

// Wire order differs from the order in the daemon's Session: the external address and port come
// before out_port. The offsets add up to 2 + 4 + 2 + 2 + 1 + 4 = 15 bytes.
void Det44SessionDetails::Encode(std::span<uint8_t> out) const {
  uint8_t* p = out.data();
  Put16(p, in_port);
  std::memcpy(p + 2, ext_addr.bytes.data(), 4);
  Put16(p + 6, ext_port);
  Put16(p + 8, out_port);
  p[10] = state;
  // Offset 11 is unaligned because no padding follows the state byte, so the value goes through
  // Put32 rather than a struct copy.
  Put32(p + 11, expire);
}

std::vector<uint8_t> Det44SessionDetails::Encode() const { return Fresh(*this); }

Error Det44SessionDetails::Decode(std::span<const uint8_t> in) {
  if (in.size() < Size()) return ShortBody(Name(), in.size(), Size());
  const uint8_t* p = in.data();
  in_port = Get16(p);
  std::memcpy(ext_addr.bytes.data(), p + 2, 4);
  ext_port = Get16(p + 6);
  out_port = Get16(p + 8);
  state = p[10];
  expire = Get32(p + 11);
  return Error();
}

std::string Det44SessionDetails::String() const {
  return "{InPort:" + std::to_string(in_port) + " ExtAddr:" + ext_addr.String() +
         " ExtPort:" + std::to_string(ext_port) + " OutPort:" + std::to_string(out_port) +
         " State:" + std::to_string(state) + " Expire:" + std::to_string(expire) + "}";
}

// Each prefix length directly follows its address, which puts out_addr at 5 and sharing_ratio at
// 10. The last field starts at 16 and ends at 20, the value of Size.
void Det44MapDetails::Encode(std::span<uint8_t> out) const {
  uint8_t* p = out.data();
  std::memcpy(p, in_addr.bytes.data(), 4);
  p[4] = in_plen;
  std::memcpy(p + 5, out_addr.bytes.data(), 4);
  p[9] = out_plen;
  Put32(p + 10, sharing_ratio);
  Put16(p + 14, ports_per_host);
  Put32(p + 16, ses_num);
}

std::vector<uint8_t> Det44MapDetails::Encode() const { return Fresh(*this); }

Error Det44MapDetails::Decode(std::span<const uint8_t> in) {
  if (in.size() < Size()) return ShortBody(Name(), in.size(), Size());
  const uint8_t* p = in.data();
  std::memcpy(in_addr.bytes.data(), p, 4);
  in_plen = p[4];
  std::memcpy(out_addr.bytes.data(), p + 5, 4);
  out_plen = p[9];
  sharing_ratio = Get32(p + 10);
  ports_per_host = Get16(p + 14);
  ses_num = Get32(p + 16);
  return Error();
}

std::string Det44MapDetails::String() const {
  return "{InAddr:" + in_addr.String() + "/" + std::to_string(in_plen) + " OutAddr:" + out_addr.String() + "/" +
         std::to_string(out_plen) + " SharingRatio:" + std::to_string(sharing_ratio) +
         " PortsPerHost:" + std::to_string(ports_per_host) + " SesNum:" + std::to_string(ses_num) + "}";
}

void ControlPingReply::Encode(std::span<uint8_t> out) const {
  // The signed result travels as its 32-bit pattern: -1 is sent as 0xFFFFFFFF, and the cast in
  // Decode turns it back into -1.
  Put32(out.data(), static_cast<uint32_t>(retval));
  Put32(out.data() + 4, client_index);
  Put32(out.data() + 8, vpe_pid);
}

std::vector<uint8_t> ControlPingReply::Encode() const { return Fresh(*this); }

Error ControlPingReply::Decode(std::span<const uint8_t> in) {
  if (in.size() < Size()) return ShortBody(Name(), in.size(), Size());
  retval = static_cast<int32_t>(Get32(in.data()));
  client_index = Get32(in.data() + 4);
  vpe_pid = Get32(in.data() + 8);
  return Error();
}

std::string ControlPingReply::String() const {
  return "{Retval:" + std::to_string(retval) + " ClientIndex:" + std::to_string(client_index) +
         " VpePID:" + std::to_string(vpe_pid) + "}";
}

}  // namespace portwarden::vppdet44
