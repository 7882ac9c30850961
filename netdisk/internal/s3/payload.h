// Request bodies of the S3 face as they arrive: the aws-chunked framing taken off, and every
// digest the client vouches for (the signed payload hash, Content-MD5, x-amz-checksum-*)
// computed while the bytes stream to disk and compared once the body has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>

#include "base/error.h"

namespace netdisk::s3 {

// A refusal in S3 terms: the error code and its message.
struct S3Error {
  int status = 400;
  std::string code;
  std::string message;
};

// Everything a body must match, taken from the request's headers (and trailers).
class PayloadCheck {
 public:
  // Fails for a malformed digest header.
  static std::expected<PayloadCheck, S3Error> FromRequest(const httplib::Request& req);

  // The stored bytes, with the framing taken off when the body is aws-chunked. `sink` returns
  // false on a write failure. Returns the refusal when a digest does not match or the framing
  // is broken; the stored bytes are then to be thrown away.
  std::expected<void, S3Error> Stream(const httplib::ContentReader& reader,
                                      const std::function<bool(const char*, size_t)>& sink);

  // MD5 of the decoded bytes, lower-case hex (the ETag of a single PUT).
  const std::string& Md5Hex() const { return md5_hex_; }
  int64_t Size() const { return size_; }
  // The declared decoded length of an aws-chunked body, or the Content-Length of a plain one.
  int64_t DeclaredLength() const { return declared_; }

  PayloadCheck();
  ~PayloadCheck();
  PayloadCheck(PayloadCheck&&) noexcept;
  PayloadCheck& operator=(PayloadCheck&&) noexcept;

 private:
  struct Digests;
  std::unique_ptr<Digests> d_;
  bool chunked_ = false;
  std::string want_sha256_hex_;  // signed payload hash; empty when unsigned
  std::string want_md5_b64_;
  std::string checksum_algo_;  // x-amz-checksum-<algo>, lower case; may arrive in the trailer
  std::string want_checksum_b64_;
  std::string md5_hex_;
  int64_t size_ = 0;
  int64_t declared_ = -1;
};

std::string Base64(std::string_view raw);
std::string Hex(std::string_view raw);

}  // namespace netdisk::s3
