/*
 * Converts the three hole-punch messages to and from flat byte buffers. Writers reserve the exact
 * size, then append the type byte, the stamps and, for Init and Reply, the address list. Readers
 * check the fixed header length once, take stamps from fixed offsets and let readEntries walk the
 * variable part. The put and get helpers mirror each other, so a layout change must be made on
 * both sides.
 */
#include "p2p-vendral/connection/wire/holepunch_msg.h"

namespace vendral::connection {
namespace {

inline constexpr uint8_t kTypeInit = 0x20;
inline constexpr uint8_t kTypeReply = 0x21;
inline constexpr uint8_t kTypeStart = 0x22;

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void put64(std::vector<uint8_t>& b, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// No bounds check: callers must have made sure both bytes exist. Bytes 1, 2 give 1 × 256 + 2 =
// 258.
uint16_t get16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }

uint64_t get64(std::span<const uint8_t> d, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; i++) v = v << 8 | d[at + i];
  return v;
}

size_t entriesSize(const std::vector<std::string>& addresses) {
  size_t n = 0;
  // The 2 is each entry's length prefix; the list's own count is already part of the header
  // constants (Init: 1 + 8 + 2 = 11).
  for (const auto& a : addresses) n += 2 + a.size();
  return n;
}

void putEntries(std::vector<uint8_t>& b, const std::vector<std::string>& addresses) {
  put16(b, static_cast<uint16_t>(addresses.size()));
  for (const auto& a : addresses) {
    put16(b, static_cast<uint16_t>(a.size()));
    b.insert(b.end(), a.begin(), a.end());
  }
}

// Reads the count at `at` and the entries after it.
base::Result<std::vector<std::string>> readEntries(std::span<const uint8_t> d, size_t at) {
  const size_t count = get16(d, at);
  // Checked before reserve(), so a count of up to 65535 from the peer cannot size the allocation.
  if (count > kMaxHolePunchAddresses) return base::Fail(base::Errorf("too many addresses: {}", count));
  std::vector<std::string> out;
  out.reserve(count);
  size_t p = at + 2;
  for (size_t i = 0; i < count; i++) {
    // `p` moves only past bytes already checked, so it never exceeds d.size() and the unsigned
    // subtraction cannot wrap. With 3 bytes left and a length of 2, 3 - 2 = 1 is less than 2 and
    // the entry is reported truncated.
    if (d.size() - p < 2) return base::Fail(base::Errorf("unexpected end of message at address {}", i));
    const size_t len = get16(d, p);
    if (d.size() - p - 2 < len) return base::Fail(base::Errorf("address {} truncated", i));
    out.emplace_back(reinterpret_cast<const char*>(d.data() + p + 2), len);
    p += 2 + len;
  }
  return out;
}

}  // namespace

std::vector<uint8_t> serializeHolePunchInit(uint64_t initTimestamp, const std::vector<std::string>& addresses) {
  std::vector<uint8_t> b;
  b.reserve(kHolePunchInitHeader + entriesSize(addresses));
  b.push_back(kTypeInit);
  put64(b, initTimestamp);
  putEntries(b, addresses);
  return b;
}

std::vector<uint8_t> serializeHolePunchReply(uint64_t initTimestamp, uint64_t replyTimestamp,
                                             const std::vector<std::string>& addresses) {
  std::vector<uint8_t> b;
  b.reserve(kHolePunchReplyHeader + entriesSize(addresses));
  b.push_back(kTypeReply);
  put64(b, initTimestamp);
  put64(b, replyTimestamp);
  putEntries(b, addresses);
  return b;
}

std::vector<uint8_t> serializeHolePunchStart(uint64_t sendTime, uint64_t startTime) {
  std::vector<uint8_t> b;
  b.reserve(kHolePunchStartSize);
  b.push_back(kTypeStart);
  put64(b, sendTime);
  put64(b, startTime);
  return b;
}

base::Result<HolePunchInit> deserializeHolePunchInit(std::span<const uint8_t> data) {
  if (data.size() < kHolePunchInitHeader) return base::Fail(base::Errorf("message too short: {}", data.size()));
  HolePunchInit m;
  m.initTimestamp = get64(data, 1);
  // The count sits at 9, after the type byte and one 8-byte stamp. A bad entry fails the whole
  // message, not just that address.
  auto addrs = readEntries(data, 9);
  if (!addrs) return base::Fail(addrs.error());
  m.addresses = std::move(*addrs);
  return m;
}

base::Result<HolePunchReply> deserializeHolePunchReply(std::span<const uint8_t> data) {
  if (data.size() < kHolePunchReplyHeader) return base::Fail(base::Errorf("message too short: {}", data.size()));
  HolePunchReply m;
  m.initTimestamp = get64(data, 1);
  m.replyTimestamp = get64(data, 9);
  // The second stamp moves the count to 1 + 8 + 8 = 17.
  auto addrs = readEntries(data, 17);
  if (!addrs) return base::Fail(addrs.error());
  m.addresses = std::move(*addrs);
  return m;
}

base::Result<HolePunchStart> deserializeHolePunchStart(std::span<const uint8_t> data) {
  if (data.size() < kHolePunchStartSize) return base::Fail(base::Errorf("message too short: {}", data.size()));
  return HolePunchStart{get64(data, 1), get64(data, 9)};
}

}  // namespace vendral::connection
