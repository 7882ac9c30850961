/*
 * Adds parity shards to outgoing datagrams and rebuilds lost data shards on the receiving side.
 * The encoder numbers a datagram, keeps a copy of its body and, once a group has its data shards,
 * computes parity over the copies padded to a common width. The decoder maps a seqid to a group
 * and an index, collects shards in a small ring of slots and reconstructs as soon as enough of a
 * group is in. When a shard's type contradicts its position, the decoder stops rebuilding and
 * first learns the sender's shape from recent samples.
 */
#include "p2p-vendral/transport/kcp/fec.h"

#include <algorithm>
#include <cstring>

namespace vendral::transport::kcp {

// Dividing and multiplying back rounds 2^32 - 1 down to whole groups: for 6 shards, 4294967295 / 6
// * 6 gives 4294967292. `shards` must be positive.
uint32_t SeqLimit(int shards) {
  const uint64_t s = static_cast<uint64_t>(shards);
  return static_cast<uint32_t>(((uint64_t{1} << 32) - 1) / s * s);
}

namespace {
ReedSolomon MustRS(int data, int parity) {
  auto rs = ReedSolomon::New(data, parity);
  if (!rs) rs = ReedSolomon::New(10, 1);  // callers validate the shape; keep a usable coder regardless
  return std::move(*rs);
}
}  // namespace

// ---- encoder ----

FecEncoder::FecEncoder(int data, int parity)
    : rs_(MustRS(data, parity)),
      data_(rs_.DataShards()),
      parity_n_(rs_.ParityShards()),
      limit_(SeqLimit(data_ + parity_n_)),
      shards_(static_cast<size_t>(data_)),
      lens_(static_cast<size_t>(data_), 0),
      parity_(static_cast<size_t>(parity_n_)) {}

// Wrapping at limit_, a multiple of the group size, keeps id % (data + parity) equal to the
// shard's place in its group, which the decoder relies on.
uint32_t FecEncoder::NextID() {
  uint32_t id = next_;
  next_ = (next_ + 1) % limit_;
  return id;
}

int FecEncoder::Encode(uint8_t* dgram, size_t len, int64_t now_ms) {
  PutLe32(dgram, NextID());
  PutLe16(dgram + 4, kTypeData);
  // The size counts its own two bytes, so a 108-byte datagram stores 102.
  PutLe16(dgram + 6, static_cast<uint16_t>(len - kFecHeaderSize));

  const size_t body = len - kFecHeaderSize;
  // The copy starts at the size field, so a rebuilt shard brings its own length back; seqid and
  // type stay outside the parity.
  std::memcpy(shards_[count_].data(), dgram + kFecHeaderSize, body);
  lens_[count_] = body;
  max_size_ = std::max(max_size_, len);
  // Only the value from the group's last shard is used below, so a pause earlier in the group does
  // not cost the parity.
  const bool in_time = count_ == 0 || now_ms - last_ms_ < kFecExpireMs;
  last_ms_ = now_ms;
  if (++count_ < data_) return 0;

  int out = 0;
  const size_t width = max_size_ - kFecHeaderSize;
  if (in_time) {
    // The copies keep bytes from earlier groups, so the tail up to the longest body is cleared.
    // The decoder pads with zeros too, and both sides must code over the same bytes.
    for (int i = 0; i < data_; i++) std::memset(shards_[i].data() + lens_[i], 0, width - lens_[i]);
    uint8_t* ptrs[256];
    for (int i = 0; i < data_; i++) ptrs[i] = shards_[i].data();
    for (int p = 0; p < parity_n_; p++) ptrs[data_ + p] = parity_[p].data() + kFecHeaderSize;
    rs_.Encode(std::span<uint8_t* const>(ptrs, static_cast<size_t>(data_ + parity_n_)), width);
    for (int p = 0; p < parity_n_; p++) {
      PutLe32(parity_[p].data(), NextID());
      PutLe16(parity_[p].data() + 4, kTypeParity);
    }
    parity_len_ = max_size_;
    out = parity_n_;
  } else {
    // Unsent parity still uses up its ids: with 10 + 1, a late shard 9 skips id 10 and the next
    // group starts at 11.
    for (int p = 0; p < parity_n_; p++) NextID();
  }
  count_ = 0;
  max_size_ = 0;
  return out;
}

// ---- decoder ----

FecDecoder::FecDecoder(int data, int parity) : data_(0), parity_n_(0), limit_(0), rs_(MustRS(data, parity)) {
  Reshape(rs_.DataShards(), rs_.ParityShards());
}

// Switches to a shape and drops all collected shards, since group numbers and indexes computed
// with the old total mean nothing under the new one. The samples stay, so Tune can confirm the
// shape afterwards.
void FecDecoder::Reshape(int data, int parity) {
  // The counts are read back from rs_ because MustRS may have substituted its fallback, and the
  // sizes below must match the coder.
  rs_ = MustRS(data, parity);
  data_ = rs_.DataShards();
  parity_n_ = rs_.ParityShards();
  limit_ = SeqLimit(data_ + parity_n_);
  const int total = data_ + parity_n_;
  for (Slot& s : slots_) {
    s.used = false;
    s.count = 0;
    s.max_len = 0;
    s.present.assign(total, false);
    s.len.assign(total, 0);
    s.buf.assign(static_cast<size_t>(total) * kMaxDatagram, 0);
  }
  have_newest_ = false;
  out_.reserve(data_);
  ptrs_.resize(total);
}

// Samples 5 (parity), 6 to 9 (data), 10 and 11 (parity) and 12 (data) give 4 + 2. After a Reshape
// the result is still true; a later call that finds the same shape, now equal to ours, settles it.
bool FecDecoder::Tune() {
  // Sorted by seqid, consecutive: a parity run ending, then the data run and the parity run after it.
  std::array<Sample, kSamples> s;
  std::copy_n(samples_.begin(), sample_count_, s.begin());
  std::sort(s.begin(), s.begin() + sample_count_, [](const Sample& a, const Sample& b) { return a.seqid < b.seqid; });
  int found_data = 0, found_parity = 0;
  int state = 0;  // 0: look for parity->data, 1: counting data, 2: counting parity
  int run_data = 0, run_parity = 0;
  for (size_t i = 1; i < sample_count_ && found_data == 0; i++) {
    const Sample& prev = s[i - 1];
    const Sample& cur = s[i];
    if (cur.seqid == prev.seqid) continue;
    if (cur.seqid != prev.seqid + 1) {
      // A gap may hide shards of the run being counted, so counting starts over at the next
      // parity-to-data edge.
      state = 0;
      continue;
    }
    switch (state) {
      case 0:
        if (!prev.data && cur.data) {
          state = 1;
          run_data = 1;
        }
        break;
      case 1:
        if (cur.data) {
          run_data++;
        } else {
          state = 2;
          run_parity = 1;
        }
        break;
      case 2:
        if (!cur.data) {
          run_parity++;
        } else {
          // Only a data shard right behind the parity run proves that the run has ended.
          found_data = run_data;
          found_parity = run_parity;
        }
        break;
    }
  }
  if (found_data > 0 && found_parity > 0 && found_data + found_parity < 256) {
    if (found_data == data_ && found_parity == parity_n_) return false;
    Reshape(found_data, found_parity);
  }
  return true;
}

void FecDecoder::Retire(int64_t newest) {
  const int64_t groups = limit_ / static_cast<uint32_t>(data_ + parity_n_);
  for (Slot& s : slots_) {
    if (!s.used) continue;
    int64_t age = newest - static_cast<int64_t>(s.group);
    // A negative age means the numbers wrapped: with newest 1 and a slot at groups - 2, the age
    // becomes 3 and the slot stays.
    if (age < 0) age += groups;
    if (age > kKeepGroups) {
      s.used = false;
      s.count = 0;
    }
  }
}

std::span<const std::span<const uint8_t>> FecDecoder::Decode(std::span<const uint8_t> dgram) {
  out_.clear();
  if (dgram.size() < kFecHeaderSizePlus2 || dgram.size() > kMaxDatagram) return {};
  const uint32_t seqid = Le32(dgram.data());
  const uint16_t type = Le16(dgram.data() + 4);
  const bool is_data = type == kTypeData;
  if (!is_data && type != kTypeParity) return {};

  // Recorded before the shape checks, so shards that do not fit the current shape still teach
  // Tune.
  samples_[sample_next_] = {seqid, is_data};
  sample_next_ = (sample_next_ + 1) % kSamples;
  sample_count_ = std::min(sample_count_ + 1, kSamples);
  if (seqid >= limit_) return {};

  const int total = data_ + parity_n_;
  const bool expect_data = static_cast<int>(seqid % static_cast<uint32_t>(total)) < data_;
  if (expect_data != is_data) tuning_ = true;
  if (tuning_) {
    tuning_ = Tune();
    // Shards seen while tuning serve as samples only; their group and index are not yet certain
    // enough to store them.
    return {};
  }

  const uint32_t group = seqid / static_cast<uint32_t>(total);
  const int idx = static_cast<int>(seqid % static_cast<uint32_t>(total));
  const int64_t groups = limit_ / static_cast<uint32_t>(total);
  if (!have_newest_) {
    have_newest_ = true;
    newest_ = group;
  } else {
    int64_t d = static_cast<int64_t>(group) - static_cast<int64_t>(newest_);
    // Takes the shorter way round the wrap: from newest_ = groups - 1 to group 0, d goes from
    // -(groups - 1) to 1.
    if (d > groups / 2) d -= groups;
    if (d < -groups / 2) d += groups;
    if (d < -kKeepGroups) return {};  // too old to complete
    if (d > 0) {
      newest_ = group;
      Retire(group);
    }
  }

  Slot& slot = slots_[group % kSlots];
  if (!slot.used || slot.group != group) {
    slot.used = true;
    slot.group = group;
    slot.count = 0;
    slot.max_len = 0;
    std::fill(slot.present.begin(), slot.present.end(), false);
  }
  if (slot.present[idx]) return {};
  const size_t body = dgram.size() - kFecHeaderSize;
  std::memcpy(slot.Shard(idx), dgram.data() + kFecHeaderSize, body);
  slot.len[idx] = static_cast<uint16_t>(body);
  slot.present[idx] = true;
  slot.max_len = std::max(slot.max_len, body);
  if (++slot.count < data_) return {};

  // Any data_ shards are enough, so the group closes here. The slot's bytes stay in place for the
  // views returned below.
  slot.used = false;
  bool missing = false;
  for (int i = 0; i < data_; i++) missing |= !slot.present[i];
  if (!missing) return {};
  bool pres[256];
  for (int i = 0; i < total; i++) {
    ptrs_[i] = slot.Shard(i);
    pres[i] = slot.present[i];
    // Clears leftovers of earlier groups. With a data shard missing, a parity shard is among those
    // counted, and the encoder makes it as wide as the group's longest shard, so max_len covers
    // them all.
    if (slot.present[i]) std::memset(slot.Shard(i) + slot.len[i], 0, slot.max_len - slot.len[i]);
  }
  if (auto st = rs_.ReconstructData(std::span<uint8_t* const>(ptrs_.data(), total),
                                    std::span<const bool>(pres, static_cast<size_t>(total)), slot.max_len);
      !st) {
    failed_++;
    return {};
  }
  for (int i = 0; i < data_; i++) {
    if (slot.present[i]) continue;
    // The view includes any zero padding; the size field at its start tells where the packet ends.
    out_.emplace_back(slot.Shard(i), slot.max_len);
    recovered_++;
  }
  return out_;
}

}  // namespace vendral::transport::kcp
