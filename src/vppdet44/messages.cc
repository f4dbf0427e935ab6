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

Error ShortBody(std::string_view name, size_t got, size_t want) {
  return Error::New(std::string(name) + ": body of " + std::to_string(got) + " bytes, " + std::to_string(want) +
                    " needed");
}

// A buffer of the message's body size, encoded.
template <class M>
std::vector<uint8_t> Fresh(const M& m) {
  std::vector<uint8_t> out(M::Size());
  m.Encode(std::span<uint8_t>(out));
  return out;
}

}  // namespace

core::Result<IP4Address> IP4Address::Parse(std::string_view text) {
  auto ip = core::IPAddr::Parse(text);
  if (!ip || (!ip->Is4() && !ip->Is4In6())) return Error::New("invalid IP4 address: " + std::string(text));
  IP4Address a;
  std::memcpy(a.Bytes.data(), ip->Unmap().data(), 4);
  return a;
}

std::string IP4Address::String() const { return ToIP().String(); }

void Det44SessionDump::Encode(std::span<uint8_t> out) const { std::memcpy(out.data(), UserAddr.Bytes.data(), 4); }

std::vector<uint8_t> Det44SessionDump::Encode() const { return Fresh(*this); }

Error Det44SessionDump::Decode(std::span<const uint8_t> in) {
  if (in.size() < Size()) return ShortBody(Name(), in.size(), Size());
  std::memcpy(UserAddr.Bytes.data(), in.data(), 4);
  return Error();
}

std::string Det44SessionDump::String() const { return "{UserAddr:" + UserAddr.String() + "}"; }

void Det44SessionDetails::Encode(std::span<uint8_t> out) const {
  uint8_t* p = out.data();
  Put16(p, InPort);
  std::memcpy(p + 2, ExtAddr.Bytes.data(), 4);
  Put16(p + 6, ExtPort);
  Put16(p + 8, OutPort);
  p[10] = State;
  Put32(p + 11, Expire);
}

std::vector<uint8_t> Det44SessionDetails::Encode() const { return Fresh(*this); }

Error Det44SessionDetails::Decode(std::span<const uint8_t> in) {
  if (in.size() < Size()) return ShortBody(Name(), in.size(), Size());
  const uint8_t* p = in.data();
  InPort = Get16(p);
  std::memcpy(ExtAddr.Bytes.data(), p + 2, 4);
  ExtPort = Get16(p + 6);
  OutPort = Get16(p + 8);
  State = p[10];
  Expire = Get32(p + 11);
  return Error();
}

std::string Det44SessionDetails::String() const {
  return "{InPort:" + std::to_string(InPort) + " ExtAddr:" + ExtAddr.String() + " ExtPort:" + std::to_string(ExtPort) +
         " OutPort:" + std::to_string(OutPort) + " State:" + std::to_string(State) +
         " Expire:" + std::to_string(Expire) + "}";
}

void Det44MapDetails::Encode(std::span<uint8_t> out) const {
  uint8_t* p = out.data();
  std::memcpy(p, InAddr.Bytes.data(), 4);
  p[4] = InPlen;
  std::memcpy(p + 5, OutAddr.Bytes.data(), 4);
  p[9] = OutPlen;
  Put32(p + 10, SharingRatio);
  Put16(p + 14, PortsPerHost);
  Put32(p + 16, SesNum);
}

std::vector<uint8_t> Det44MapDetails::Encode() const { return Fresh(*this); }

Error Det44MapDetails::Decode(std::span<const uint8_t> in) {
  if (in.size() < Size()) return ShortBody(Name(), in.size(), Size());
  const uint8_t* p = in.data();
  std::memcpy(InAddr.Bytes.data(), p, 4);
  InPlen = p[4];
  std::memcpy(OutAddr.Bytes.data(), p + 5, 4);
  OutPlen = p[9];
  SharingRatio = Get32(p + 10);
  PortsPerHost = Get16(p + 14);
  SesNum = Get32(p + 16);
  return Error();
}

std::string Det44MapDetails::String() const {
  return "{InAddr:" + InAddr.String() + "/" + std::to_string(InPlen) + " OutAddr:" + OutAddr.String() + "/" +
         std::to_string(OutPlen) + " SharingRatio:" + std::to_string(SharingRatio) +
         " PortsPerHost:" + std::to_string(PortsPerHost) + " SesNum:" + std::to_string(SesNum) + "}";
}

void ControlPingReply::Encode(std::span<uint8_t> out) const {
  Put32(out.data(), static_cast<uint32_t>(Retval));
  Put32(out.data() + 4, ClientIndex);
  Put32(out.data() + 8, VpePID);
}

std::vector<uint8_t> ControlPingReply::Encode() const { return Fresh(*this); }

Error ControlPingReply::Decode(std::span<const uint8_t> in) {
  if (in.size() < Size()) return ShortBody(Name(), in.size(), Size());
  Retval = static_cast<int32_t>(Get32(in.data()));
  ClientIndex = Get32(in.data() + 4);
  VpePID = Get32(in.data() + 8);
  return Error();
}

std::string ControlPingReply::String() const {
  return "{Retval:" + std::to_string(Retval) + " ClientIndex:" + std::to_string(ClientIndex) +
         " VpePID:" + std::to_string(VpePID) + "}";
}

}  // namespace portwarden::vppdet44
