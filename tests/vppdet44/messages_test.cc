/*
 * Checks the wire format from the messages down to the stream: det44 and control ping bodies, IPv4
 * text parsing, reassembly of frames from a byte stream, and the message table in the handshake
 * reply. Expected bytes are mostly written out by hand in network order, because a round trip
 * alone would miss an error that Encode and Decode share. Decode returns an error that is false on
 * success, hence the ASSERT_FALSE around good decodes.
 */
#include <gtest/gtest.h>

#include <random>

#include "vppdet44/binapi.h"
#include "vppdet44/messages.h"

namespace portwarden::vppdet44 {
namespace {

TEST(MessagesTest, SessionDumpEncodesTheUserAddressInNetworkOrder) {
  Det44SessionDump d;
  d.user_addr = *IP4Address::Parse("100.64.1.2");
  EXPECT_EQ(d.Encode(), (std::vector<uint8_t>{0x64, 0x40, 0x01, 0x02}));
  EXPECT_EQ(NameCRC<Det44SessionDump>(), "det44_session_dump_e45a3af7");
  EXPECT_EQ(Det44SessionDump::Kind(), MessageKind::kRequest);
  Det44SessionDump back;
  ASSERT_FALSE(back.Decode(d.Encode()));
  EXPECT_EQ(back.user_addr, d.user_addr);
}

TEST(MessagesTest, SessionDetailsDecodeAndEncodeTheSameBytes) {
  const std::vector<uint8_t> body = {0x04, 0xD2, 8, 8, 4, 4, 0x00, 0x50, 0x9C, 0x40, 0x01, 0x00, 0x00, 0x00, 0x3C};
  Det44SessionDetails d;
  ASSERT_FALSE(d.Decode(body));
  EXPECT_EQ(d.in_port, 1234);
  EXPECT_EQ(d.ext_addr.String(), "8.8.4.4");
  EXPECT_EQ(d.ext_port, 80);
  EXPECT_EQ(d.out_port, 40000);
  EXPECT_EQ(d.state, 1);
  EXPECT_EQ(d.expire, 60u);
  EXPECT_EQ(d.Encode(), body);
  EXPECT_EQ(d.String(), "{InPort:1234 ExtAddr:8.8.4.4 ExtPort:80 OutPort:40000 State:1 Expire:60}");
  d.Reset();
  EXPECT_EQ(d.out_port, 0);

  // A body shorter than the message cannot be decoded.
  EXPECT_EQ(d.Decode(std::span(body).first(14)).message(), "det44_session_details: body of 14 bytes, 15 needed");
}

TEST(MessagesTest, MapDumpAndItsDetails) {
  EXPECT_EQ(NameCRC<Det44MapDump>(), "det44_map_dump_51077d14");
  EXPECT_EQ(Det44MapDump::Size(), 0u);
  EXPECT_EQ(NameCRC<Det44MapDetails>(), "det44_map_details_ad91dc83");
  // 10.0.0.0/24 over 203.0.113.0/30: 64 hosts per address, 1008 ports each, 5 sessions.
  const std::vector<uint8_t> body = {10, 0, 0, 0, 24, 203, 0, 113, 0, 30, 0, 0, 0, 64, 0x03, 0xF0, 0, 0, 0, 5};
  Det44MapDetails d;
  ASSERT_FALSE(d.Decode(body));
  EXPECT_EQ(d.in_addr.String(), "10.0.0.0");
  EXPECT_EQ(d.in_plen, 24);
  EXPECT_EQ(d.out_addr.String(), "203.0.113.0");
  EXPECT_EQ(d.out_plen, 30);
  EXPECT_EQ(d.sharing_ratio, 64u);
  EXPECT_EQ(d.ports_per_host, 1008);
  EXPECT_EQ(d.ses_num, 5u);
  EXPECT_EQ(d.Encode(), body);
  EXPECT_EQ(d.Decode(std::span(body).first(19)).message(), "det44_map_details: body of 19 bytes, 20 needed");
}

TEST(MessagesTest, ControlPingAndItsReply) {
  EXPECT_EQ(NameCRC<ControlPing>(), "control_ping_51077d14");
  EXPECT_EQ(ControlPing::Size(), 0u);
  EXPECT_EQ(NameCRC<ControlPingReply>(), "control_ping_reply_f6b0b8ca");
  // Negative retval and a client index with the top bit set: both must keep their 32 bits, one
  // signed and one unsigned.
  ControlPingReply r{-1, 0x80000001, 4242};
  auto bytes = r.Encode();
  ASSERT_EQ(bytes.size(), 12u);
  EXPECT_EQ(bytes[0], 0xff);
  ControlPingReply back;
  ASSERT_FALSE(back.Decode(bytes));
  EXPECT_EQ(back.retval, -1);
  EXPECT_EQ(back.client_index, 0x80000001u);
  EXPECT_EQ(back.vpe_pid, 4242u);
}

// An IPv4-mapped IPv6 text is accepted here and reduced to its IPv4 address, while other IPv6,
// incomplete addresses and host names are errors that quote the input.
TEST(MessagesTest, IP4AddressParsing) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"100.64.1.2", "100.64.1.2"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"2001:db8::1", nullptr},
      {"100.64.1", nullptr},
      {"", nullptr},
      {"host.example", nullptr},
  };
  for (const auto& c : cases) {
    auto a = IP4Address::Parse(c.text);
    if (c.want == nullptr) {
      ASSERT_FALSE(a.ok()) << c.text;
      EXPECT_EQ(a.error().message(), std::string("invalid IP4 address: ") + c.text);
    } else {
      ASSERT_TRUE(a.ok()) << c.text;
      EXPECT_EQ(a->String(), c.want);
      // The mapped form must also come out as plain IPv4.
      EXPECT_TRUE(a->ToIP().Is4());
    }
  }
}

// Frames split at every possible point, and several in one read, come out whole.
TEST(FrameReaderTest, ReassemblesFramesSplitAnywhere) {
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> bodies;
  for (int i = 0; i < 50; ++i) {
    // Sizes run from 2 to 201 bytes: i = 0 gives 2, and i = 27 gives 2 + 999 % 200 = 201. Two is
    // the smallest body the reader accepts. Filling with i makes a swapped or shifted frame
    // visible.
    std::vector<uint8_t> b(2 + i * 37 % 200, static_cast<uint8_t>(i));
    bodies.push_back(b);
    auto f = binapi::Frame(b);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // A fixed seed, so a failing split comes back on the next run.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    binapi::FrameReader r;
    size_t off = 0, got = 0;
    while (off < stream.size()) {
      // The first ten rounds feed 1 to 8 bytes, which splits even the 16-byte headers; the later
      // ones feed up to 5000, which brings many frames at once.
      size_t n = std::min<size_t>(stream.size() - off, 1 + rng() % (round < 10 ? 8 : 5000));
      auto space = r.Space(n);
      std::memcpy(space.data(), stream.data() + off, n);
      r.Commit(n);
      off += n;
      // Take out every complete frame before feeding more. An empty body means that more bytes are
      // needed, which cannot be confused with a frame because bodies under 2 bytes are refused.
      for (;;) {
        auto body = r.Next();
        ASSERT_TRUE(body.ok());
        if (body->empty()) break;
        ASSERT_LT(got, bodies.size());
        EXPECT_TRUE(std::equal(body->begin(), body->end(), bodies[got].begin(), bodies[got].end()));
        ++got;
      }
    }
    EXPECT_EQ(got, bodies.size());
    // Nothing may be left over: the stream ends exactly at a frame boundary.
    EXPECT_EQ(r.Buffered(), 0u);
  }
}

TEST(FrameReaderTest, RefusesBodiesOutsideTheCap) {
  // Just outside both ends of the range, plus the extremes. 0 and 1 are too short for the 2-byte
  // message id that starts a body.
  for (uint32_t len : {0u, 1u, binapi::kMaxDataLen + 1, 0xffffffffu}) {
    binapi::FrameReader r;
    uint8_t header[16] = {};
    binapi::Put32(header + 8, len);
    auto space = r.Space(16);
    std::memcpy(space.data(), header, 16);
    // Only the header is fed, so the length must be refused as soon as it is read, without waiting
    // for the body.
    r.Commit(16);
    EXPECT_FALSE(r.Next().ok()) << len;
  }
}

TEST(MessageTableTest, ParsesTheHandshakeReply) {
  // A 20-byte head with the message id at 0, the response code at 10, the client handle at 14 and
  // the entry count at 18, then the entries. An entry is a 2-byte id and a 64-byte name, so the
  // second starts at 20 + 66 = 86. Bytes not set stay zero, which makes the response a success and
  // ends the shorter name.
  std::vector<uint8_t> b(20 + 2 * binapi::kTableEntrySize);
  binapi::Put16(b.data(), binapi::kSockclntCreateReplyID);
  binapi::Put32(b.data() + 14, 0x80000001);
  binapi::Put16(b.data() + 18, 2);
  binapi::Put16(b.data() + 20, 23);
  std::memcpy(b.data() + 22, "control_ping_51077d14", 21);
  binapi::Put16(b.data() + 86, 100);
  // A name filling all 64 bytes, without a terminating NUL.
  std::memset(b.data() + 88, 'x', 64);
  auto t = binapi::MessageTable::Parse(b);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->client_handle, 0x80000001u);
  EXPECT_EQ(*t->Lookup("control_ping_51077d14"), 23);
  EXPECT_EQ(t->Lookup(std::string(64, 'x')).ok(), true);
  EXPECT_EQ(t->Lookup("det44_session_dump_e45a3af7").error().message(),
            "VPP does not know message det44_session_dump_e45a3af7 (plugin not loaded, or a different API version)");

  // Fewer bytes than the count announces, and a refusal.
  auto shortened = b;
  // One byte less cuts into the last name, so the count of 2 no longer fits.
  shortened.resize(b.size() - 1);
  EXPECT_FALSE(binapi::MessageTable::Parse(shortened).ok());
  // b itself is still full length, so it is the negative response code alone that makes this parse
  // fail.
  binapi::Put32(b.data() + 10, static_cast<uint32_t>(-3));
  EXPECT_EQ(binapi::MessageTable::Parse(b).error().message(), "VPP API: registration refused (-3)");
}

}  // namespace
}  // namespace portwarden::vppdet44
