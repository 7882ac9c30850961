/*
 * Turns S3 requests into checked values, and values into S3 replies. On the way in, a body is read
 * under a size cap, a key becomes a relative path, a number is parsed, and metadata and content
 * headers are picked out. On the way out, errors, XML bodies, times and metadata values take the
 * form that HTTP and S3 clients read. The functions share no state. Failures come back as S3Error
 * or nullopt, and a caller can turn an S3Error into a reply with SendError.
 */
#include <algorithm>
#include <charconv>
#include <ctime>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/escape.h"
#include "base/text.h"
#include "netdisk/internal/api/buffers.h"
#include "netdisk/internal/api/http.h"
#include "netdisk/internal/s3/internal.h"
#include "netdisk/internal/s3/xml.h"

namespace netdisk::s3 {

// The request id is read back from the response's own header, so that header has to be set before
// this call; without it ErrorDoc leaves the RequestId element out.
void SendError(httplib::Response& res, int status, std::string_view code, std::string_view message,
               std::string_view resource) {
  res.status = status;
  res.set_content(ErrorDoc(code, message, resource, res.get_header_value(kRequestIdHeader)), "application/xml");
}
void SendError(httplib::Response& res, const S3Error& e) { SendError(res, e.status, e.code, e.message); }

// Adds the XML declaration itself, so `body` must come without one.
void SendXml(httplib::Response& res, const std::string& body) {
  res.status = 200;
  res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body, "application/xml");
}

S3Error InternalError() { return S3Error{500, "InternalError", "We encountered an internal error. Please try again."}; }
S3Error NoSuchKey() { return S3Error{404, "NoSuchKey", "The specified key does not exist."}; }
S3Error NoSuchUpload() { return S3Error{404, "NoSuchUpload", "The specified upload does not exist."}; }

namespace {

// gmtime_r fills a local tm, where plain gmtime would share one buffer between threads. The 64
// bytes hold both formats used here, 19 and 29 characters in the C locale; a longer format may
// need a larger buffer.
std::string UtcTime(int64_t ns, const char* fmt) {
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

}  // namespace

std::string IsoTime(int64_t ns) {
  // The division cuts rather than rounds: 1999999999 ns gives 1970-01-01T00:00:01.999Z, so the
  // milliseconds never reach 1000.
  return fmt::format("{}.{:03d}Z", UtcTime(ns, "%Y-%m-%dT%H:%M:%S"), static_cast<int>((ns / 1000000) % 1000));
}

// strftime takes day and month names from the process locale, and an HTTP date needs the English
// ones of the C locale.
std::string HttpTime(int64_t ns) { return UtcTime(ns, "%a, %d %b %Y %H:%M:%S GMT"); }

int64_t MtimeNs(const struct stat& st) { return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec; }

bool HasParam(const httplib::Request& req, const char* k) { return req.params.count(k) > 0; }

// The payload check is set up from the request before the body is read, so a request it refuses
// buffers nothing. The text is returned only when Stream reports success.
std::expected<std::string, S3Error> ReadXmlBody(const httplib::Request& req, const httplib::ContentReader& reader,
                                               size_t cap, bool object_checksums) {
  auto check = PayloadCheck::FromRequest(req, object_checksums);
  if (!check) return std::unexpected(check.error());
  std::string body;
  auto r = check->Stream(reader, [&](const char* p, size_t n) -> std::expected<void, S3Error> {
    body.append(p, n);
    // Tested after the append: a body of exactly `cap` bytes passes, and a longer one fails at the
    // piece that crosses the limit.
    if (body.size() > cap) return std::unexpected(MalformedXml());
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return body;
}

S3Error MalformedXml() {
  return S3Error{400, "MalformedXML",
                 "The XML you provided was not well-formed or did not validate against our published schema."};
}

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so `end` must reach the end of the
  // text: "12x", " 12" and "+12" are refused, while "-12" passes. A value that does not fit 64
  // bits sets `ec`.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The loop refuses empty, "." and ".." segments: "a/b" and "a/b/" get through, while "a//b", "/a",
// "a/../b" and a lone "/" give nullopt. The empty key skips the loop, and ResolveRel decides on
// it.
std::optional<std::string> KeyRel(const std::string& key) {
  std::string_view rest = key;
  if (rest.ends_with('/')) rest.remove_suffix(1);  // a folder key
  if (!key.empty()) {
    for (;;) {
      const size_t slash = rest.find('/');
      std::string_view seg = rest.substr(0, slash);
      if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  // ResolveRel gets the whole key, trailing slash included; only the view used for the check was
  // cut.
  auto rel = api::ResolveRel(key);
  if (!rel) return std::nullopt;
  return *rel;
}

std::string Md5OfFd(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(c.get(), EVP_md5(), nullptr);
  api::Buffer buf = api::Buffer::Take();
  off_t off = 0;
  for (;;) {
    // pread works from our own offset, so the descriptor's file position stays where the caller
    // had it. A read broken by a signal is repeated at the same offset.
    ssize_t n = ::pread(fd, buf.data(), api::Buffer::size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    EVP_DigestUpdate(c.get(), buf.data(), static_cast<size_t>(n));
    off += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(c.get(), md, &len);
  return Hex(std::string_view(reinterpret_cast<char*>(md), len));
}

std::map<std::string, std::string> UserMeta(const httplib::Request& req) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : req.headers) {
    std::string lk = base::ToLower(k);
    // Header names ignore case, so they are lowered before the match; 11 is the length of the
    // prefix. "X-Amz-Meta-Color: red" is kept as "color" with the value "red".
    if (lk.starts_with("x-amz-meta-")) out[lk.substr(11)] = v;
  }
  return out;
}

namespace {

// Each Latin-1 byte is its own code point, so two UTF-8 bytes are enough: 0xE9 becomes 0xC3 0xA9.
std::string Latin1ToUtf8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The text of one RFC 2047 word "=?charset?B|Q?text?=" in UTF-8; nullopt for anything else.
std::optional<std::string> DecodeWord(std::string_view v) {
  if (!v.starts_with("=?") || !v.ends_with("?=") || v.size() < 8) return std::nullopt;
  std::string_view in = v.substr(2, v.size() - 4);
  const size_t q1 = in.find('?');
  if (q1 == std::string_view::npos || q1 + 2 >= in.size() || in[q1 + 2] != '?') return std::nullopt;
  const std::string charset = base::ToLower(in.substr(0, q1));
  const char how = static_cast<char>(std::toupper(static_cast<unsigned char>(in[q1 + 1])));
  const std::string_view text = in.substr(q1 + 3);
  std::string raw;
  if (how == 'B') {
    auto b = Unbase64(text);
    if (!b) return std::nullopt;
    raw = *b;
  } else if (how == 'Q') {
    for (size_t i = 0; i < text.size(); i++) {
      if (text[i] == '_') {
        raw.push_back(' ');
      } else if (text[i] == '=' && i + 2 < text.size()) {
        // Two characters must follow the "=", so "=E9" becomes the byte 0xE9, while a "=" too near
        // the end is kept as it is.
        auto h = base::HexDecode(text.substr(i + 1, 2));
        if (!h) return std::nullopt;
        raw += *h;
        i += 2;
      } else {
        raw.push_back(text[i]);
      }
    }
  } else {
    return std::nullopt;
  }
  // The decoded bytes are checked against the charset they claim; on nullopt MetaHeaderValue falls
  // back to the stored text.
  if (charset == "utf-8" || charset == "us-ascii") return IsUtf8(raw) ? std::optional(raw) : std::nullopt;
  if (charset == "iso-8859-1") return Latin1ToUtf8(raw);
  return std::nullopt;
}

}  // namespace

// Brings the value to UTF-8 first, then sends ASCII plain and anything else as one base64 word.
// "=?ISO-8859-1?Q?caf=E9?=" decodes to the bytes 63 61 66 C3 A9, which are not all ASCII, so it
// goes out as a UTF-8 word.
std::string MetaHeaderValue(const std::string& stored) {
  std::string text = stored;
  if (auto word = DecodeWord(stored)) text = *word;
  else if (!IsUtf8(stored)) text = Latin1ToUtf8(stored);
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
  // ASCII.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return text;
  return "=?UTF-8?B?" + Base64(text) + "?=";
}

std::map<std::string, std::string> StoredHeaders(const httplib::Request& req) {
  std::map<std::string, std::string> out;
  for (const char* name : {"Cache-Control", "Content-Disposition", "Content-Language", "Expires"})
    if (req.has_header(name)) out[name] = req.get_header_value(name);
  // aws-chunked is the framing of this one request, not a coding of the object.
  std::string coding;
  // `rest` is a view into this string, so it has to outlive the loop.
  const std::string sent = ContentEncoding(req);
  for (std::string_view rest = sent; !rest.empty();) {
    const size_t comma = rest.find(',');
    std::string_view one = base::TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (one.empty() || base::EqualFold(one, "aws-chunked")) continue;
    // "aws-chunked, gzip, br" is rebuilt as "gzip,br"; if aws-chunked stood alone, nothing is left
    // and no Content-Encoding is stored.
    coding += (coding.empty() ? "" : ",") + std::string(one);
  }
  if (!coding.empty()) out["Content-Encoding"] = coding;
  return out;
}

}  // namespace netdisk::s3
