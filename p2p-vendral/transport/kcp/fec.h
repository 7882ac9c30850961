// The error-correction shards around KCP packets.
//
//   data shard:   seqid u32 | type 0x00F1 u16 | size u16 (= datagram length - 6) | KCP packet
//   parity shard: seqid u32 | type 0x00F2 u16 | parity bytes over the data shards from offset 6
//
// All fields little-endian. With D data and P parity shards a group is D + P consecutive
// seqids; seqid counts modulo the largest multiple of D + P below 2^32 so groups stay aligned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "p2p-vendral/transport/kcp/reedsolomon.h"

namespace vendral::transport::kcp {

inline constexpr uint16_t kTypeData = 0x00F1;
inline constexpr uint16_t kTypeParity = 0x00F2;
inline constexpr uint16_t kTypeOOB = 0x00F3;
inline constexpr size_t kFecHeaderSize = 6;       // seqid + type
inline constexpr size_t kFecHeaderSizePlus2 = 8;  // and the size field of a data shard
inline constexpr size_t kMaxDatagram = 1500;
// A parity shard is sent only when the group's last data shard follows the one before it
// within this time; older shards are likely acknowledged or retransmitted already.
inline constexpr int64_t kFecExpireMs = 500;

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The largest multiple of `shards` below 2^32.
uint32_t SeqLimit(int shards);

class FecEncoder {
 public:
  FecEncoder(int data, int parity);

  // `dgram` holds a KCP packet at [8, len) with room for the header in front; len <= 1500.
  // Writes the data-shard header. Returns the number of parity datagrams (Parity(i)) to send
  // right after this one: 0, or ParityShards() when this shard completed a group in time.
  int Encode(uint8_t* dgram, size_t len, int64_t now_ms);
  std::span<const uint8_t> Parity(int i) const { return {parity_[i].data(), parity_len_}; }
  uint32_t NextSeqID() const { return next_; }

 private:
  uint32_t NextID();
  ReedSolomon rs_;
  const int data_, parity_n_;
  const uint32_t limit_;
  uint32_t next_ = 0;
  int count_ = 0;
  size_t max_size_ = 0;
  int64_t last_ms_ = 0;
  std::vector<std::array<uint8_t, kMaxDatagram>> shards_;  // data shards from offset 6
  std::vector<size_t> lens_;
  std::vector<std::array<uint8_t, kMaxDatagram>> parity_;  // whole parity datagrams
  size_t parity_len_ = 0;
};

class FecDecoder {
 public:
  // Samples kept to learn the sender's shape when its shards do not fit ours.
  static constexpr size_t kSamples = 258;

  FecDecoder(int data, int parity);

  // Takes one shard datagram (type 0x00F1 or 0x00F2, at least 8 bytes). Returns the data shards
  // it rebuilt, each from its size field on; the views stay valid until the next call.
  std::span<const std::span<const uint8_t>> Decode(std::span<const uint8_t> dgram);

  int DataShards() const { return data_; }
  int ParityShards() const { return parity_n_; }
  uint64_t Recovered() const { return recovered_; }
  uint64_t Failed() const { return failed_; }

 private:
  struct Slot {
    bool used = false;
    uint32_t group = 0;
    int count = 0;
    size_t max_len = 0;
    std::vector<bool> present;
    std::vector<uint16_t> len;
    std::vector<uint8_t> buf;  // total x kMaxDatagram
    uint8_t* Shard(int i) { return buf.data() + static_cast<size_t>(i) * kMaxDatagram; }
  };
  struct Sample {
    uint32_t seqid;
    bool data;
  };
  static constexpr int kSlots = 8;     // live groups span at most 4 numbers
  static constexpr int64_t kKeepGroups = 3;

  void Reshape(int data, int parity);
  bool Tune();  // true while the shape is still unsettled
  void Retire(int64_t newest);

  int data_, parity_n_;
  uint32_t limit_;
  ReedSolomon rs_;
  std::array<Slot, kSlots> slots_;
  bool have_newest_ = false;
  uint32_t newest_ = 0;
  bool tuning_ = false;
  std::array<Sample, kSamples> samples_{};
  size_t sample_count_ = 0, sample_next_ = 0;
  std::vector<std::span<const uint8_t>> out_;
  std::vector<uint8_t*> ptrs_;
  uint64_t recovered_ = 0, failed_ = 0;
};

}  // namespace vendral::transport::kcp
