/*
 * Checks a request body against what its headers promise while passing it on, piece by piece,
 * without holding it in memory. FromRequest reads the expected length and digests from the
 * headers, AlsoCompute may add a checksum before the body is read, and Stream then unwraps
 * aws-chunked framing, feeds the digests and hands the bytes to a sink. The comparisons come after
 * the last byte, so a sink must be able to undo what it stored when Stream fails. The MD5 and
 * checksum results are available only after Stream has succeeded. The helpers for Base64, hex, CRC
 * and the stashed Content-Encoding serve these steps.
 */
#include "netdisk/internal/s3/payload.h"

#include <openssl/evp.h>

#include <array>

#include "base/text.h"

namespace netdisk::s3 {

namespace {

using EvpCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

EvpCtx NewCtx(const EVP_MD* md) {
  EvpCtx c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(c.get(), md, nullptr);
  return c;
}

// Gives the raw digest, not hex: 16 bytes for MD5, 32 for SHA-256. It closes the context, so it
// may be called once for each.
std::string Final(EVP_MD_CTX* c) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(c, md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

// Reflected CRC-32 with the given polynomial: 0xEDB88320 for CRC-32 (x-amz-checksum-crc32),
// 0x82F63B78 for CRC-32C (Castagnoli, x-amz-checksum-crc32c).
template <uint32_t Poly>
uint32_t Crc(uint32_t crc, const unsigned char* p, size_t n) {
  // Built on the first call and then shared; each polynomial has a table of its own, being a
  // separate instantiation.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ Poly : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Inverting on entry and again on exit lets calls be chained: start with 0 and pass each result
  // to the next call, and the pieces give the same value as the whole.
  crc = ~crc;
  for (size_t i = 0; i < n; i++) crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

std::string BigEndian32(uint32_t v) {
  std::string s(4, '\0');
  // The top byte goes first: 0x12345678 becomes 12 34 56 78, the order in which the checksum is
  // Base64-encoded.
  for (int i = 0; i < 4; i++) s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

S3Error BadDigest(std::string msg) { return S3Error{400, "BadDigest", std::move(msg)}; }
S3Error Incomplete() { return S3Error{400, "IncompleteBody", "You did not provide the number of bytes specified by the Content-Length HTTP header."}; }

}  // namespace

std::string Base64(std::string_view raw) {
  // EVP_EncodeBlock adds a closing NUL, hence the extra byte, which the resize cuts off again. 16
  // bytes of input need 4 * 6 + 1 = 25 and return n = 24.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Unbase64(std::string_view b64) {
  if (b64.empty() || b64.size() % 4 != 0 ||
      b64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") != std::string_view::npos)
    return std::nullopt;
  std::string out(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes. An MD5 is 24 characters ending in "==": n is 18,
  // and 18 - 2 leaves the 16 real bytes.
  size_t pad = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

bool KnownChecksum(std::string_view algo) {
  return algo == "crc32" || algo == "crc32c" || algo == "sha1" || algo == "sha256";
}

// Returns raw bytes. A name that is not one of the other three is computed as SHA-256, so callers
// have to test it with KnownChecksum first.
std::string ChecksumOf(std::string_view algo, std::string_view data) {
  auto u = reinterpret_cast<const unsigned char*>(data.data());
  if (algo == "crc32") return BigEndian32(Crc<0xEDB88320u>(0, u, data.size()));
  if (algo == "crc32c") return BigEndian32(Crc<0x82F63B78u>(0, u, data.size()));
  auto c = NewCtx(algo == "sha1" ? EVP_sha1() : EVP_sha256());
  EVP_DigestUpdate(c.get(), data.data(), data.size());
  return Final(c.get());
}

std::string Hex(std::string_view raw) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 0x80 up do not give a negative index; 0xAF becomes "af".
  for (unsigned char c : raw) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

namespace {
constexpr const char* kStashedEncoding = "X-Netdisk-S3-Content-Encoding";
}

std::string ContentEncoding(const httplib::Request& req) { return req.get_header_value(kStashedEncoding); }

// Must run before the body is read. httplib acts on Content-Encoding itself and may unpack a
// compressed body, and then the digests and the stored bytes would not be those the client sent.
void StashContentEncoding(httplib::Request& req) {
  // Drops a header the client sent under this name, so that ContentEncoding returns only what
  // stood in Content-Encoding.
  req.headers.erase(kStashedEncoding);
  auto it = req.headers.find("Content-Encoding");
  if (it == req.headers.end()) return;
  // Copied before the erase, which destroys the string `it` points to.
  std::string v = it->second;
  req.headers.erase("Content-Encoding");
  req.headers.emplace(kStashedEncoding, std::move(v));
}

// MD5 is kept for every body, as Md5Hex needs it; the others cost time and run only when wanted.
// The flags must be set before the first Update, since bytes already passed cannot be added later.
struct PayloadCheck::Digests {
  EvpCtx md5 = NewCtx(EVP_md5());
  EvpCtx sha256 = NewCtx(EVP_sha256());
  EvpCtx sha1 = NewCtx(EVP_sha1());
  uint32_t crc32 = 0;
  uint32_t crc32c = 0;
  bool want_sha256 = false, want_sha1 = false, want_crc32 = false, want_crc32c = false;

  void Update(const char* p, size_t n) {
    EVP_DigestUpdate(md5.get(), p, n);
    if (want_sha256) EVP_DigestUpdate(sha256.get(), p, n);
    if (want_sha1) EVP_DigestUpdate(sha1.get(), p, n);
    auto u = reinterpret_cast<const unsigned char*>(p);
    if (want_crc32) crc32 = Crc<0xEDB88320u>(crc32, u, n);
    if (want_crc32c) crc32c = Crc<0x82F63B78u>(crc32c, u, n);
  }
};

PayloadCheck::PayloadCheck() : d_(std::make_unique<Digests>()) {}
// Defined here and not inline, because destroying d_ needs the complete Digests type.
PayloadCheck::~PayloadCheck() = default;
PayloadCheck::PayloadCheck(PayloadCheck&&) noexcept = default;
PayloadCheck& PayloadCheck::operator=(PayloadCheck&&) noexcept = default;

// Fails on malformed digest headers before any of the body is read. Missing headers are no error;
// their comparison is then skipped in Stream.
std::expected<PayloadCheck, S3Error> PayloadCheck::FromRequest(const httplib::Request& req, bool object_checksums) {
  PayloadCheck p;
  const std::string sha = req.get_header_value("x-amz-content-sha256");
  if (sha.starts_with("STREAMING-")) {
    p.chunked_ = true;
  } else if (!sha.empty() && sha != "UNSIGNED-PAYLOAD") {
    if (sha.size() != 64 || sha.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return std::unexpected(S3Error{400, "InvalidArgument", "x-amz-content-sha256 must be UNSIGNED-PAYLOAD, STREAMING-* or a hex SHA-256"});
    // Lower case, to compare with the output of Hex.
    p.want_sha256_hex_ = base::ToLower(sha);
  }
  // The framing may be announced here instead of in x-amz-content-sha256. The value comes from the
  // stashed header, so StashContentEncoding must have run.
  if (base::ToLower(ContentEncoding(req)).find("aws-chunked") != std::string::npos) p.chunked_ = true;
  if (req.has_header("Content-MD5")) {
    p.want_md5_b64_ = req.get_header_value("Content-MD5");
    // A digest that is no MD5 at all says nothing about the body: S3 tells it apart from a
    // well-formed one that does not match (BadDigest).
    auto raw = Unbase64(p.want_md5_b64_);
    if (!raw || raw->size() != 16)
      return std::unexpected(S3Error{400, "InvalidDigest", "The Content-MD5 you specified was invalid."});
  }
  // If several of these headers are sent, the last in this order wins: sha256 over crc32.
  for (const char* algo : {"crc32", "crc32c", "sha1", "sha256"}) {
    if (!object_checksums) break;
    std::string v = req.get_header_value(std::string("x-amz-checksum-") + algo);
    if (!v.empty()) {
      p.checksum_algo_ = algo;
      p.want_checksum_b64_ = v;
    }
  }
  if (p.checksum_algo_.empty()) {
    // Named in x-amz-trailer: the value arrives after the body.
    std::string trailer = base::ToLower(base::TrimSpace(req.get_header_value("x-amz-trailer")));
    // The prefix has 15 characters, so "x-amz-checksum-crc32c" leaves "crc32c".
    if (trailer.starts_with("x-amz-checksum-")) p.checksum_algo_ = trailer.substr(15);
  }
  if (!p.want_sha256_hex_.empty()) p.d_->want_sha256 = true;
  // Or-ed, not assigned: the content hash may already have asked for SHA-256, and one context
  // serves both.
  p.d_->want_sha256 |= p.checksum_algo_ == "sha256";
  p.d_->want_sha1 = p.checksum_algo_ == "sha1";
  p.d_->want_crc32 = p.checksum_algo_ == "crc32";
  p.d_->want_crc32c = p.checksum_algo_ == "crc32c";
  if (p.chunked_) {
    // In a chunked body Content-Length would also count the framing; this header counts the
    // payload alone. -1 stands for unknown and turns the length check off.
    std::string dl = req.get_header_value("x-amz-decoded-content-length");
    p.declared_ = dl.empty() ? -1 : std::strtoll(dl.c_str(), nullptr, 10);
  } else if (req.has_header("Content-Length")) {
    p.declared_ = std::strtoll(req.get_header_value("Content-Length").c_str(), nullptr, 10);
  }
  return p;
}

// Does nothing when the request has named a checksum itself or when `algo` is unknown. Call it
// before Stream, or the digest misses bytes.
void PayloadCheck::AlsoCompute(const std::string& algo) {
  if (!checksum_algo_.empty() || !KnownChecksum(algo)) return;
  checksum_algo_ = algo;
  d_->want_sha256 |= algo == "sha256";
  d_->want_sha1 = algo == "sha1";
  d_->want_crc32 = algo == "crc32";
  d_->want_crc32c = algo == "crc32c";
}

// Can run only once for each object, as it closes the digest contexts at the end.
std::expected<void, S3Error> PayloadCheck::Stream(const httplib::ContentReader& reader, const Sink& sink) {
  std::optional<S3Error> refused;
  auto take = [&](const char* p, size_t n) {
    d_->Update(p, n);
    size_ += static_cast<int64_t>(n);
    if (auto r = sink(p, n); !r) {
      // The reader's callback can return only true or false, so the sink's reason is kept here and
      // returned once the reader has stopped.
      refused = r.error();
      return false;
    }
    return true;
  };

  if (!chunked_) {
    reader([&](const char* p, size_t n) { return take(p, n); });
    if (refused) return std::unexpected(*refused);
    if (declared_ >= 0 && size_ != declared_) return std::unexpected(Incomplete());
  } else {
    // aws-chunked: "<hex size>[;chunk-signature=...]\r\n<bytes>\r\n" ... "0[;...]\r\n" then
    // trailer lines and an empty line. Signatures are not checked (the key is not).
    enum { kHeader, kData, kDataEnd, kTrailer, kDone } st = kHeader;
    std::string line;
    uint64_t left = 0;
    std::string trailer_checksum;
    bool bad = false;
    // The reader delivers pieces that need not match the chunks, so the state, the half-read line
    // and the count of bytes left live outside the callback.
    reader([&](const char* p, size_t n) {
      size_t i = 0;
      while (i < n && !bad) {
        if (st == kData) {
          // With 10 bytes left in the chunk and 4 in this piece, 4 are passed on and `left` stays
          // at 6 for the next piece.
          size_t k = static_cast<size_t>(std::min<uint64_t>(left, n - i));
          if (!take(p + i, k)) return false;
          i += k;
          left -= k;
          if (left == 0) st = kDataEnd;
          continue;
        }
        char c = p[i++];
        if (st == kDone) continue;
        if (c != '\n') {
          line.push_back(c);
          // Bounds the memory a line without an end could take.
          if (line.size() > 4096) bad = true;
          continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (st == kDataEnd) {
          // Only the line break may follow the data; anything else means that the chunk size was
          // wrong.
          if (!line.empty()) bad = true;
          st = kHeader;
        } else if (st == kHeader) {
          // "400;chunk-signature=ab" leaves "400", which is hexadecimal for 1024 bytes. A size of
          // 0 ends the data and starts the trailer.
          std::string size_text = line.substr(0, line.find(';'));
          char* end = nullptr;
          left = std::strtoull(size_text.c_str(), &end, 16);
          if (size_text.empty() || (end && *end)) bad = true;
          st = left == 0 ? kTrailer : kData;
        } else if (st == kTrailer) {
          if (line.empty()) {
            st = kDone;
          } else {
            auto colon = line.find(':');
            if (colon != std::string::npos &&
                base::ToLower(base::TrimSpace(line.substr(0, colon))) == "x-amz-checksum-" + checksum_algo_)
              trailer_checksum = std::string(base::TrimSpace(line.substr(colon + 1)));
          }
        }
        line.clear();
      }
      return !bad;
    });
    // Tested before the state, because a refusal stops the reader midway and would otherwise look
    // like a body cut short.
    if (refused) return std::unexpected(*refused);
    // A trailer may end without its final empty line.
    if (st == kTrailer && line.empty()) st = kDone;
    if (bad || st != kDone) return std::unexpected(S3Error{400, "IncompleteBody", "The aws-chunked body is malformed or cut short."});
    if (declared_ >= 0 && size_ != declared_) return std::unexpected(Incomplete());
    // A checksum given in the headers has priority over the one in the trailer.
    if (want_checksum_b64_.empty()) want_checksum_b64_ = trailer_checksum;
  }

  const std::string md5_raw = Final(d_->md5.get());
  md5_hex_ = Hex(md5_raw);
  // Kept in a variable because it may be needed twice, for the content hash and for the object
  // checksum, while the context can be closed once.
  const std::string sha_raw = d_->want_sha256 ? Final(d_->sha256.get()) : "";
  if (!want_sha256_hex_.empty() && Hex(sha_raw) != want_sha256_hex_)
    return std::unexpected(S3Error{400, "XAmzContentSHA256Mismatch",
                                   "The provided 'x-amz-content-sha256' header does not match what was computed."});
  if (!want_md5_b64_.empty() && Base64(md5_raw) != want_md5_b64_)
    return std::unexpected(BadDigest("The Content-MD5 you specified did not match what we received."));
  if (!checksum_algo_.empty()) {
    std::string got;
    if (checksum_algo_ == "sha256") got = sha_raw;
    else if (checksum_algo_ == "sha1") got = Final(d_->sha1.get());
    else if (checksum_algo_ == "crc32") got = BigEndian32(d_->crc32);
    else if (checksum_algo_ == "crc32c") got = BigEndian32(d_->crc32c);
    // Stored even when the client sent no value to compare, so that a checksum requested through
    // AlsoCompute is available as well.
    if (!got.empty()) checksum_b64_ = Base64(got);
    if (!want_checksum_b64_.empty() && checksum_b64_ != want_checksum_b64_)
      return std::unexpected(BadDigest("The " + checksum_algo_ + " you specified did not match the calculated checksum."));
  }
  return {};
}

}  // namespace netdisk::s3
