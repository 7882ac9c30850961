/*
 * Builds and reads STUN Binding messages as byte buffers, with no I/O and no state kept between
 * calls. The encoders write a header first and attributes after it, while Decode checks the
 * framing and hands out attribute views that PlainAddress, ChangeFlags and XorMappedAddress
 * interpret. Those readers check value sizes themselves, because Decode only ensures that a value
 * lies inside the datagram. The datagram must outlive the Message, since the views do not own
 * their bytes.
 */
#include "shared/stun/message.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace vendral::stun {
namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
  PutBe16(p, static_cast<uint16_t>(v >> 16));
  PutBe16(p + 2, static_cast<uint16_t>(v));
}

// Message type bits: M11..M7 C1 M6..M4 C0 M3..M0.
uint16_t TypeOf(uint16_t method, uint16_t cls) {
  // The class bits sit at bits 4 and 8, so the method's upper bits are moved up around them.
  // Method 1 with class 2 gives 0x0001 | 0x0100 = 0x0101, the type of a Binding success response.
  return static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                               ((cls & 1) << 4) | ((cls & 2) << 7));
}

void Header(uint8_t* p, uint16_t type, uint16_t length, const TransactionID& id) {
  PutBe16(p, type);
  PutBe16(p + 2, length);
  PutBe32(p + 4, kMagicCookie);
  std::memcpy(p + 8, id.data(), id.size());
}

// Returns the first match, so later attributes of the same type are ignored. The pointer leads
// into m.attrs; null means absent.
const Attribute* Find(const Message& m, uint16_t type) {
  for (const Attribute& a : m.attrs)
    if (a.type == type) return &a;
  return nullptr;
}

// Appends one attribute (its value padded to four bytes) and fixes the message length.
void AppendAttr(std::vector<uint8_t>& b, uint16_t type, std::span<const uint8_t> value) {
  const size_t at = b.size();
  // The zero fill supplies the padding. A 5-byte value takes 4 + 8 bytes, yet the attribute's own
  // length field says 5.
  b.resize(at + 4 + ((value.size() + 3) & ~size_t{3}), 0);
  PutBe16(b.data() + at, type);
  PutBe16(b.data() + at + 2, static_cast<uint16_t>(value.size()));
  std::memcpy(b.data() + at + 4, value.data(), value.size());
  // Recomputed from the whole buffer, so attributes can be appended one after another; b must
  // already begin with a header. A first 4-byte value gives 28 - 20 = 8.
  PutBe16(b.data() + 2, static_cast<uint16_t>(b.size() - kHeaderSize));
}

void AppendPlainAddress(std::vector<uint8_t>& b, uint16_t type, const base::SockAddr& a) {
  // Any family other than AF_INET is laid out as IPv6, so the address must be a valid one. Byte 0
  // stays zero, byte 1 is the family, bytes 2 and 3 are the port, and the address follows.
  std::vector<uint8_t> v(a.Family() == AF_INET ? 8 : 20, 0);
  v[1] = a.Family() == AF_INET ? 0x01 : 0x02;
  PutBe16(v.data() + 2, a.Port());
  if (a.Family() == AF_INET)
    std::memcpy(v.data() + 4, &reinterpret_cast<const sockaddr_in*>(a.Raw())->sin_addr, 4);
  else
    std::memcpy(v.data() + 4, &reinterpret_cast<const sockaddr_in6*>(a.Raw())->sin6_addr, 16);
  AppendAttr(b, type, v);
}

std::vector<uint8_t> Bare(uint16_t cls, const TransactionID& id) {
  std::vector<uint8_t> b(kHeaderSize, 0);
  Header(b.data(), TypeOf(kMethodBinding, cls), 0, id);
  return b;
}

}  // namespace

std::vector<uint8_t> ChangeRequest(const TransactionID& id, uint32_t flags) {
  auto b = Bare(kClassRequest, id);
  uint8_t v[4];
  PutBe32(v, flags);
  AppendAttr(b, kAttrChangeRequest, v);
  return b;
}

base::Result<base::SockAddr> PlainAddress(const Message& m, uint16_t type) {
  const Attribute* a = Find(m, type);
  if (!a) return base::Fail("attribute not found");
  const auto& v = a->value;
  // Guards the reads of the family and port; the exact size is checked per family afterwards.
  if (v.size() < 4) return base::Fail("address attribute too short");
  const uint16_t port = Be16(v.data() + 2);
  if (v[1] == 0x01 && v.size() == 8) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, v.data() + 4, 4);
    return base::SockAddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  if (v[1] == 0x02 && v.size() == 20) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    std::memcpy(&sa.sin6_addr, v.data() + 4, 16);
    return base::SockAddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }
  if (v[1] != 0x01 && v[1] != 0x02) return base::Fail("address attribute of unknown family");
  return base::Fail("address attribute of bad length");
}

base::Result<uint32_t> ChangeFlags(const Message& m) {
  const Attribute* a = Find(m, kAttrChangeRequest);
  if (!a) return 0u;
  if (a->value.size() != 4) return base::Fail("CHANGE-REQUEST of bad length");
  return Be32(a->value.data());
}

std::array<uint8_t, kHeaderSize> BindingRequest(const TransactionID& id) {
  std::array<uint8_t, kHeaderSize> b{};
  Header(b.data(), TypeOf(kMethodBinding, kClassRequest), 0, id);
  return b;
}

base::Result<Message> Decode(std::span<const uint8_t> d) {
  if (d.size() < kHeaderSize) return base::Fail("unexpected EOF: message shorter than its header");
  const uint16_t type = Be16(d.data());
  if (type & 0xC000) return base::Fail("first two bits of the message type are not zero");
  const uint16_t length = Be16(d.data() + 2);
  if (Be32(d.data() + 4) != kMagicCookie) return base::Fail("bad magic cookie");
  // The datagram must hold exactly one message: a length of 12 requires 32 bytes, so trailing
  // bytes are refused as well as missing ones.
  if (length % 4 != 0 || kHeaderSize + length != d.size())
    return base::Fail("message length does not match the datagram");
  Message m;
  // Undoes TypeOf: 0x0101 gives method 1 and, from bit 8, class 2.
  m.method = static_cast<uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  m.cls = static_cast<uint16_t>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::memcpy(m.txid.data(), d.data() + 8, m.txid.size());
  size_t off = kHeaderSize;
  while (off < d.size()) {
    if (d.size() - off < 4) return base::Fail("unexpected EOF: attribute header cut short");
    const uint16_t at = Be16(d.data() + off);
    const uint16_t alen = Be16(d.data() + off + 2);
    // Rounding in size_t lets a length of 65535 become 65536 instead of wrapping to 0 in 16 bits,
    // so the bound below rejects it.
    const size_t padded = (static_cast<size_t>(alen) + 3) & ~size_t{3};
    if (d.size() - off - 4 < padded) return base::Fail("unexpected EOF: attribute value cut short");
    // The view has the unpadded length while off also skips the padding: an 11-byte value yields
    // 11 bytes and advances off by 16.
    m.attrs.push_back({at, d.subspan(off + 4, alen)});
    off += 4 + padded;
  }
  return m;
}

// Settles on the first XOR-MAPPED-ADDRESS: if that one is malformed, the call fails without trying
// a later one.
base::Result<base::SockAddr> XorMappedAddress(const Message& m) {
  for (const Attribute& a : m.attrs) {
    if (a.type != kAttrXorMappedAddress) continue;
    const auto& v = a.value;
    if (v.size() < 4) return base::Fail("XOR-MAPPED-ADDRESS too short");
    // Only the upper half of the cookie masks the port: 0xA147 ^ 0x2112 = 0x8055, which is 32853.
    const uint16_t port = static_cast<uint16_t>(Be16(v.data() + 2) ^ (kMagicCookie >> 16));
    if (v[1] == 0x01) {
      if (v.size() != 8) return base::Fail("XOR-MAPPED-ADDRESS of bad length");
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      uint32_t ip = Be32(v.data() + 4) ^ kMagicCookie;
      sa.sin_addr.s_addr = htonl(ip);
      return base::SockAddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    if (v[1] == 0x02) {
      if (v.size() != 20) return base::Fail("XOR-MAPPED-ADDRESS of bad length");
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(port);
      // An IPv6 address is masked with 16 bytes, the cookie followed by the transaction ID, so the
      // result depends on m.txid as well as on the attribute.
      uint8_t key[16];
      PutBe32(key, kMagicCookie);
      std::memcpy(key + 4, m.txid.data(), 12);
      for (int i = 0; i < 16; i++) sa.sin6_addr.s6_addr[i] = v[4 + i] ^ key[i];
      return base::SockAddr(reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    return base::Fail("XOR-MAPPED-ADDRESS of unknown family");
  }
  return base::Fail("attribute not found");
}

std::vector<uint8_t> ClassicSuccess(const TransactionID& id, const base::SockAddr& mapped,
                                    const base::SockAddr& source, const base::SockAddr& changed) {
  auto b = Bare(kClassSuccess, id);
  AppendPlainAddress(b, kAttrMappedAddress, mapped);
  AppendPlainAddress(b, kAttrSourceAddress, source);
  if (changed.Valid()) AppendPlainAddress(b, kAttrChangedAddress, changed);
  return b;
}

std::vector<uint8_t> BindingSuccess(const TransactionID& id, const base::SockAddr& mapped) {
  const bool v4 = mapped.Family() == AF_INET;
  const uint16_t vlen = v4 ? 8 : 20;
  // Both value sizes, 8 and 20, are multiples of four, so no padding is needed. IPv4 totals 20 + 4
  // + 8 = 32 bytes and IPv6 44.
  std::vector<uint8_t> b(kHeaderSize + 4 + vlen, 0);
  Header(b.data(), TypeOf(kMethodBinding, kClassSuccess), static_cast<uint16_t>(4 + vlen), id);
  uint8_t* a = b.data() + kHeaderSize;
  PutBe16(a, kAttrXorMappedAddress);
  PutBe16(a + 2, vlen);
  // The value starts at a + 4 and its first byte stays zero, which puts the family at a[5], the
  // port at a + 6 and the address at a + 8.
  a[5] = v4 ? 0x01 : 0x02;
  PutBe16(a + 6, static_cast<uint16_t>(mapped.Port() ^ (kMagicCookie >> 16)));
  if (v4) {
    auto* sa = reinterpret_cast<const sockaddr_in*>(mapped.Raw());
    PutBe32(a + 8, ntohl(sa->sin_addr.s_addr) ^ kMagicCookie);
  } else {
    auto* sa = reinterpret_cast<const sockaddr_in6*>(mapped.Raw());
    uint8_t key[16];
    PutBe32(key, kMagicCookie);
    std::memcpy(key + 4, id.data(), 12);
    for (int i = 0; i < 16; i++) a[8 + i] = sa->sin6_addr.s6_addr[i] ^ key[i];
  }
  return b;
}

}  // namespace vendral::stun
