/*
 * Does byte arithmetic in GF(2^8) by table lookup and builds an erasure coder on it. One table
 * set, made on first use, serves both the scalar calls and the slice routines, which take whole
 * 32-byte blocks with AVX2 where the CPU has it and finish byte by byte. The coder computes its
 * matrix once in New; encoding and rebuilding then only multiply shards by single coefficients and
 * XOR the products together.
 */
#include "p2p-vendral/transport/kcp/reedsolomon.h"

#include <immintrin.h>

#include <array>
#include <cstring>

namespace vendral::transport::kcp {
namespace {

struct Tables {
  std::array<uint8_t, 256> log{};
  // Twice the cycle length, so the sum of two logs (at most 254 + 254 = 508) indexes it without a
  // modulo.
  std::array<uint8_t, 512> exp{};
  // Per coefficient: products with the low nibble (16 bytes) and with the high nibble (16 bytes).
  alignas(32) std::array<std::array<uint8_t, 32>, 256> nibble{};
  std::array<std::array<uint8_t, 256>, 256> mul{};
  bool avx2 = false;
  Tables() {
    unsigned x = 1;
    for (int i = 0; i < 255; i++) {
      exp[i] = static_cast<uint8_t>(x);
      exp[i + 255] = static_cast<uint8_t>(x);
      // log[0] is never set and stays 0, which is also the log of 1, so a zero operand has to be
      // handled apart.
      log[x] = static_cast<uint8_t>(i);
      x <<= 1;
      // Brings a product that overflowed 8 bits back into the field: 0x80 doubled is 0x100, which
      // becomes 0x1D.
      if (x & 0x100) x ^= 0x11D;
    }
    exp[510] = exp[0];
    exp[511] = exp[1];
    for (int a = 0; a < 256; a++)
      for (int b = 0; b < 256; b++)
        mul[a][b] = (a == 0 || b == 0) ? 0 : exp[log[a] + log[b]];
    for (int c = 0; c < 256; c++)
      for (int i = 0; i < 16; i++) {
        nibble[c][i] = mul[c][i];
        // Multiplication distributes over XOR, so c*0xAB is c*0x0B ^ c*0xA0, and two 16-entry
        // lookups replace the 256-entry row.
        nibble[c][16 + i] = mul[c][i << 4];
      }
    __builtin_cpu_init();
    avx2 = __builtin_cpu_supports("avx2");
  }
};

const Tables& T() {
  static const Tables t;
  return t;
}

// Returns how many bytes it handled, a multiple of 32; the caller does the tail (n = 100 gives 96,
// leaving 4). Must run only where the CPU has AVX2.
__attribute__((target("avx2"))) size_t MulXorAVX2(const uint8_t* tbl, const uint8_t* in, uint8_t* out, size_t n,
                                                  bool xor_out) {
  // The byte shuffle looks up within each 128-bit lane, so both lanes need their own copy of the
  // table.
  const __m256i lo = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tbl)));
  const __m256i hi = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tbl + 16)));
  const __m256i mask = _mm256_set1_epi8(0x0F);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i l = _mm256_and_si256(v, mask);
    // The shift works on 64-bit words and drags in bits of the neighbouring byte; the mask clears
    // them.
    __m256i h = _mm256_and_si256(_mm256_srli_epi64(v, 4), mask);
    __m256i p = _mm256_xor_si256(_mm256_shuffle_epi8(lo, l), _mm256_shuffle_epi8(hi, h));
    if (xor_out) p = _mm256_xor_si256(p, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), p);
  }
  return i;
}

}  // namespace

uint8_t GalMul(uint8_t a, uint8_t b) { return T().mul[a][b]; }

// With a = 2^k the inverse is 2^(255-k). For a = 1 that reads exp[255], which the second copy of
// the cycle makes 1.
uint8_t GalInverse(uint8_t a) { return T().exp[255 - T().log[a]]; }

uint8_t GalExp(uint8_t a, int n) {
  // Tested before the zero base so that 0^0 gives 1, which the first matrix column relies on.
  if (n == 0) return 1;
  if (a == 0) return 0;
  return T().exp[(T().log[a] * n) % 255];
}

void GalMulSliceXor(uint8_t c, const uint8_t* in, uint8_t* out, size_t n) {
  const Tables& t = T();
  size_t i = t.avx2 ? MulXorAVX2(t.nibble[c].data(), in, out, n, true) : 0;
  const auto& row = t.mul[c];
  for (; i < n; i++) out[i] ^= row[in[i]];
}

void GalMulSlice(uint8_t c, const uint8_t* in, uint8_t* out, size_t n) {
  const Tables& t = T();
  size_t i = t.avx2 ? MulXorAVX2(t.nibble[c].data(), in, out, n, false) : 0;
  const auto& row = t.mul[c];
  for (; i < n; i++) out[i] = row[in[i]];
}

// On failure m is left partly reduced; the inverse replaces it only at the end.
base::Status InvertMatrix(std::vector<uint8_t>& m, int n) {
  // Gauss-Jordan on [m | I].
  std::vector<uint8_t> inv(static_cast<size_t>(n) * n, 0);
  for (int i = 0; i < n; i++) inv[static_cast<size_t>(i) * n + i] = 1;
  auto at = [n](std::vector<uint8_t>& v, int r, int c) -> uint8_t& { return v[static_cast<size_t>(r) * n + c]; };
  for (int col = 0; col < n; col++) {
    int pivot = -1;
    // Field arithmetic is exact, so the first nonzero entry will do as pivot; there is no rounding
    // to guard against.
    for (int r = col; r < n; r++)
      if (at(m, r, col) != 0) {
        pivot = r;
        break;
      }
    if (pivot < 0) return base::Fail("matrix is singular");
    if (pivot != col)
      for (int c = 0; c < n; c++) {
        std::swap(at(m, pivot, c), at(m, col, c));
        std::swap(at(inv, pivot, c), at(inv, col, c));
      }
    // Copied out first, because the loop below turns the pivot entry itself into 1.
    uint8_t scale = GalInverse(at(m, col, col));
    for (int c = 0; c < n; c++) {
      at(m, col, c) = GalMul(at(m, col, c), scale);
      at(inv, col, c) = GalMul(at(inv, col, c), scale);
    }
    for (int r = 0; r < n; r++) {
      if (r == col) continue;
      uint8_t f = at(m, r, col);
      if (f == 0) continue;
      for (int c = 0; c < n; c++) {
        at(m, r, c) ^= GalMul(f, at(m, col, c));
        at(inv, r, c) ^= GalMul(f, at(inv, col, c));
      }
    }
  }
  m = std::move(inv);
  return base::Ok();
}

base::Result<ReedSolomon> ReedSolomon::New(int data, int parity) {
  // Row numbers are used as field elements, and the field has 256 of them; a further row would
  // repeat an earlier one.
  if (data < 1 || parity < 1 || data + parity > 256) return base::Fail("invalid number of shards");
  const int total = data + parity;
  std::vector<uint8_t> vm(static_cast<size_t>(total) * data);
  for (int r = 0; r < total; r++)
    for (int c = 0; c < data; c++) vm[static_cast<size_t>(r) * data + c] = GalExp(static_cast<uint8_t>(r), c);
  std::vector<uint8_t> top(vm.begin(), vm.begin() + static_cast<ptrdiff_t>(data) * data);
  if (auto st = InvertMatrix(top, data); !st) return base::Fail(st.error());
  std::vector<uint8_t> m(static_cast<size_t>(total) * data, 0);
  for (int r = 0; r < total; r++)
    for (int c = 0; c < data; c++) {
      // Multiplying by an invertible matrix keeps every choice of `data` rows invertible, which is
      // what rebuilding from any such set depends on.
      uint8_t acc = 0;
      for (int k = 0; k < data; k++)
        acc ^= GalMul(vm[static_cast<size_t>(r) * data + k], top[static_cast<size_t>(k) * data + c]);
      m[static_cast<size_t>(r) * data + c] = acc;
    }
  return ReedSolomon(data, parity, std::move(m));
}

void ReedSolomon::Encode(std::span<uint8_t* const> shards, size_t size) const {
  for (int p = 0; p < parity_; p++) {
    uint8_t* out = shards[data_ + p];
    // The first product overwrites the parity buffer, so it needs no clearing; the later ones
    // accumulate onto it.
    GalMulSlice(Coef(data_ + p, 0), shards[0], out, size);
    for (int c = 1; c < data_; c++) GalMulSliceXor(Coef(data_ + p, c), shards[c], out, size);
  }
}

base::Status ReedSolomon::ReconstructData(std::span<uint8_t* const> shards, std::span<const bool> present,
                                          size_t size) const {
  const int total = TotalShards();
  bool missing = false;
  for (int i = 0; i < data_; i++) missing |= !present[i];
  // Lost parity alone ends here: parity shards are not rebuilt.
  if (!missing) return base::Ok();
  // The first `data` shards held: their rows of the coding matrix, inverted, map them back to the data.
  std::vector<int> rows;
  rows.reserve(data_);
  // Ascending order takes the held data shards first and fills up with parity. In a 4+2 code that
  // lost 2 and 3, rows becomes {0, 1, 4, 5}.
  for (int i = 0; i < total && static_cast<int>(rows.size()) < data_; i++)
    if (present[i]) rows.push_back(i);
  if (static_cast<int>(rows.size()) < data_) return base::Fail("too few shards given");
  std::vector<uint8_t> sub(static_cast<size_t>(data_) * data_);
  for (int r = 0; r < data_; r++)
    for (int c = 0; c < data_; c++) sub[static_cast<size_t>(r) * data_ + c] = Coef(rows[r], c);
  if (auto st = InvertMatrix(sub, data_); !st) return st;
  for (int i = 0; i < data_; i++) {
    if (present[i]) continue;
    uint8_t* out = shards[i];
    // Row i of the inverse gives data shard i from the held shards. Only missing buffers are
    // written and only present ones read, so no rebuilt shard feeds another.
    GalMulSlice(sub[static_cast<size_t>(i) * data_], shards[rows[0]], out, size);
    for (int j = 1; j < data_; j++) GalMulSliceXor(sub[static_cast<size_t>(i) * data_ + j], shards[rows[j]], out, size);
  }
  return base::Ok();
}

}  // namespace vendral::transport::kcp
