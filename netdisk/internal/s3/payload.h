// Request bodies of the S3 face as they arrive: the aws-chunked framing taken off, and every
// digest the client vouches for (the signed payload hash, Content-MD5, x-amz-checksum-*)
// computed while the bytes stream to disk and compared once the body has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// The request's Content-Encoding. The web server would decode a body it names (gzip, br)
// itself, while S3 stores the bytes as sent and keeps the header with the object: the body
// route moves it aside (StashContentEncoding) before reading.
std::string ContentEncoding(const httplib::Request& req);
void StashContentEncoding(httplib::Request& req);

// Everything a body must match, taken from the request's headers (and trailers).
class PayloadCheck {
 public:
  // Fails for a malformed digest header. `object_checksums` false: the x-amz-checksum-*
  // headers describe something else than this body (a multipart completion's name the whole
  // object's checksum), and are left to the caller.
  static std::expected<PayloadCheck, S3Error> FromRequest(const httplib::Request& req, bool object_checksums = true);

  // Takes the stored bytes, with the framing taken off when the body is aws-chunked; its
  // refusal (a write failure, a body too large for its purpose) ends the body and is returned.
  using Sink = std::function<std::expected<void, S3Error>(const char*, size_t)>;
  // The body's refusal: the sink's, a digest that does not match or broken framing; the
  // stored bytes are then to be thrown away.
  std::expected<void, S3Error> Stream(const httplib::ContentReader& reader, const Sink& sink);

  // Computes the checksum of `algo` (crc32, crc32c, sha1, sha256) even when the request names
  // none, for an upload whose parts all carry one; ignored when the request names another.
  void AlsoCompute(const std::string& algo);
  // The checksum algorithm of the body and its value, base64, once streamed; empty when none.
  const std::string& ChecksumAlgo() const { return checksum_algo_; }
  const std::string& Checksum() const { return checksum_b64_; }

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
  std::string checksum_b64_;
  int64_t size_ = 0;
  int64_t declared_ = -1;
};

std::string Base64(std::string_view raw);
std::string Hex(std::string_view raw);
// Raw bytes of base64 text; nullopt when it is not base64.
std::optional<std::string> Unbase64(std::string_view b64);
// The checksum algorithms S3 knows, lower case: crc32, crc32c, sha1, sha256.
bool KnownChecksum(std::string_view algo);
// The digest of `algo` over `data` (for the checksum of checksums of a multipart object).
std::string ChecksumOf(std::string_view algo, std::string_view data);

}  // namespace netdisk::s3
