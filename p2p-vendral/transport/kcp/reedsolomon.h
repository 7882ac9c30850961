// Reed-Solomon erasure coding over GF(2^8), the coder behind the error-correction shards.
//
// Field: polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D), generator 2. The coding matrix is the
// (data + parity) x data Vandermonde matrix (row r, column c = r^c, 0^0 = 1) multiplied by the
// inverse of its top square, so the top rows are the identity and a data shard travels as is.
// Any `data` of the shards rebuild the rest: the decoder inverts the rows it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace vendral::transport::kcp {

// Multiplication and inverse in the field (the log/exp tables are built once).
uint8_t GalMul(uint8_t a, uint8_t b);
uint8_t GalInverse(uint8_t a);  // a != 0
uint8_t GalExp(uint8_t a, int n);

// out[i] ^= c * in[i] for every byte; the vector path is chosen once per process.
void GalMulSliceXor(uint8_t c, const uint8_t* in, uint8_t* out, size_t n);
// out[i] = c * in[i].
void GalMulSlice(uint8_t c, const uint8_t* in, uint8_t* out, size_t n);

class ReedSolomon {
 public:
  // 1 <= data, 1 <= parity, data + parity <= 256.
  static base::Result<ReedSolomon> New(int data, int parity);

  int DataShards() const { return data_; }
  int ParityShards() const { return parity_; }
  int TotalShards() const { return data_ + parity_; }
  // Entry of the coding matrix (rows 0..total-1, columns 0..data-1).
  uint8_t Coef(int row, int col) const { return matrix_[static_cast<size_t>(row) * data_ + col]; }

  // shards: data shards first, then parity shards to be written; all of `size` bytes.
  void Encode(std::span<uint8_t* const> shards, size_t size) const;

  // Rebuilds the missing data shards in place. `present[i]` tells whether shards[i] holds
  // a received shard; the buffer of every missing data shard must hold `size` bytes.
  // Fails when fewer than `data` shards are present.
  base::Status ReconstructData(std::span<uint8_t* const> shards, std::span<const bool> present, size_t size) const;

 private:
  ReedSolomon(int data, int parity, std::vector<uint8_t> m) : data_(data), parity_(parity), matrix_(std::move(m)) {}
  int data_;
  int parity_;
  std::vector<uint8_t> matrix_;  // total x data, row-major
};

// Inverts an n x n matrix (row-major) in place; fails when it is singular.
base::Status InvertMatrix(std::vector<uint8_t>& m, int n);

}  // namespace vendral::transport::kcp
