// Multipart uploads: one folder per upload ID below `s3meta/multipart`, holding `info.json`
// (key, content type, user metadata, kept headers, checksum algorithm) and each part as
// `<n>` with `<n>.etag` (its MD5 in hex, then its checksum in base64 on a second line when
// the upload has a checksum algorithm, then the inode of the `<n>` it describes).
#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/escape.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/text.h"
#include "netdisk/internal/names/files.h"
#include "netdisk/internal/perm/perm.h"
#include "netdisk/internal/s3/internal.h"
#include "netdisk/internal/s3/xml.h"
#include "netdisk/internal/task/task.h"

namespace netdisk::s3 {

namespace fs = std::filesystem;

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The element of a checksum in S3's XML: ChecksumCRC32, ChecksumCRC32C, ChecksumSHA1, ...
std::string ChecksumElement(const std::string& algo) { return "Checksum" + Upper(algo); }

std::string CompleteResult(const std::string& key, const ObjectMeta& m) {
  std::string body = fmt::format("<CompleteMultipartUploadResult xmlns=\"{}\">", kNs) +
                     El("Location", "/" + std::string(kBucket) + "/" + key) + El("Bucket", kBucket) + El("Key", key) +
                     El("ETag", "\"" + m.etag + "\"");
  if (!m.checksum.empty()) body += El(ChecksumElement(m.checksumAlgo), m.checksum);
  return body + "</CompleteMultipartUploadResult>";
}

}  // namespace

std::string UploadKey(const nlohmann::json& info) { return info.contains("key") ? DecodeText(info.at("key")) : ""; }

std::optional<nlohmann::json> Handler::Impl::UploadInfo(const std::string& id) const {
  if (id.empty() || id.size() > 64 || id.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  auto text = base::ReadFile(UploadDir(id) + "/info.json");
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

std::vector<Handler::Impl::Part> Handler::Impl::Parts(const std::string& id) const {
  std::vector<Part> out;
  std::error_code ec;
  // Not between a sending's record and its data.
  base::MutexLock lk(parts_mu);
  for (const auto& e : fs::directory_iterator(UploadDir(id), ec)) {
    const std::string name = e.path().filename().string();
    auto number = ParseInt(name);
    if (!number || *number < 1 || *number > 10000) continue;
    struct stat st{};
    if (::stat(e.path().c_str(), &st) != 0) continue;
    std::ifstream in(e.path().string() + ".etag");
    std::string etag, checksum, inode;
    std::getline(in, etag);
    std::getline(in, checksum);
    // A record of another sending of the part than the data in place (a crash between the
    // two): no part. Records without an inode come from before it was kept.
    if (std::getline(in, inode) && !inode.empty() && inode != std::to_string(st.st_ino)) continue;
    out.push_back({static_cast<int>(*number), etag, checksum, st.st_size, MtimeNs(st), st.st_ino});
  }
  std::sort(out.begin(), out.end(), [](const Part& a, const Part& b) { return a.number < b.number; });
  return out;
}

void Handler::Impl::CreateUpload(const std::string& key, const httplib::Request& req, httplib::Response& res) {
  if (!KeyRel(key) || key.back() == '/') return SendError(res, 400, "InvalidArgument", "The key cannot take a multipart upload.", key);
  std::string algo = base::ToLower(req.get_header_value("x-amz-checksum-algorithm"));
  if (!algo.empty() && !KnownChecksum(algo))
    return SendError(res, 400, "InvalidRequest", "Checksum algorithm provided is unsupported.");
  // A checksum of the whole object would need the parts' bytes again; only the checksum of
  // the parts' checksums (S3's COMPOSITE type) is kept.
  if (base::EqualFold(req.get_header_value("x-amz-checksum-type"), "FULL_OBJECT")) algo.clear();
  const std::string id = task::NewID() + task::NewID();
  std::error_code ec;
  fs::create_directories(UploadDir(id), ec);
  nlohmann::ordered_json info{{"key", EncodeText(key)},
                              {"contentType", EncodeText(req.get_header_value("Content-Type"))},
                              {"userMeta", EncodeMap(UserMeta(req))}, {"headers", EncodeMap(StoredHeaders(req))},
                              {"checksumAlgo", algo}, {"ip", perm::RemoteHost(req.remote_addr)},
                              {"initiated", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch()).count()}};
  if (ec || !WriteFileAtomic(UploadDir(id) + "/info.json", info.dump())) {
    fs::remove_all(UploadDir(id), ec);
    return SendError(res, InternalError());
  }
  if (!algo.empty()) res.set_header("x-amz-checksum-algorithm", Upper(algo));
  SendXml(res, fmt::format("<InitiateMultipartUploadResult xmlns=\"{}\">", kNs) + El("Bucket", kBucket) + El("Key", key) +
                   El("UploadId", id) + "</InitiateMultipartUploadResult>");
}

void Handler::Impl::UploadPart(const std::string& key, const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
  const std::string id = req.get_param_value("uploadId");
  auto info = UploadInfo(id);
  if (!info || UploadKey(*info) != key) return SendError(res, NoSuchUpload());
  auto part = ParseInt(req.get_param_value("partNumber"));
  if (!part || *part < 1 || *part > 10000)
    return SendError(res, 400, "InvalidArgument", "Part number must be an integer between 1 and 10000.");
  if (req.has_header("x-amz-copy-source")) return SendError(res, 501, "NotImplemented", "Copying into a part is not supported.");
  auto check = PayloadCheck::FromRequest(req);
  if (!check) return SendError(res, check.error());
  const S3Error too_large{400, "EntityTooLarge", "A part may hold at most 128 MiB."};
  if (check->DeclaredLength() > kMaxBody) return SendError(res, too_large);
  const std::string algo = info->value("checksumAlgo", "");
  check->AlsoCompute(algo);
  const std::string tmp = UploadDir(id) + "/.part-" + task::RandomDigits();
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return SendError(res, 500, "InternalError", base::ErrnoText(errno));
  int64_t written = 0;
  auto r = check->Stream(reader, [&](const char* p, size_t n) -> std::expected<void, S3Error> {
    written += static_cast<int64_t>(n);
    if (written > kMaxBody) return std::unexpected(too_large);
    if (::write(fd.get(), p, n) != static_cast<ssize_t>(n)) return std::unexpected(InternalError());
    return {};
  });
  const bool keeps_checksum = !algo.empty() && check->ChecksumAlgo() == algo;
  const std::string final_path = UploadDir(id) + "/" + std::to_string(*part);
  struct stat st{};
  bool ok = r && ::fsync(fd.get()) == 0 && ::fstat(fd.get(), &st) == 0;
  if (ok) {
    // The record names the data file it describes (its inode, which the rename keeps), and
    // the two are replaced under one lock: of two sendings of a part the one that finishes
    // last wins both, and a crash between them leaves a record that does not match, which
    // reads as a part not sent (the client sends it again) instead of another part's bytes
    // under this one's ETag.
    base::MutexLock lk(parts_mu);
    ok = WriteFileAtomic(final_path + ".etag", check->Md5Hex() + "\n" + (keeps_checksum ? check->Checksum() : "") +
                                                   "\n" + std::to_string(st.st_ino)).has_value();
    if (::access(final_path.c_str(), F_OK) == 0) names::CrashPoint("s3-part-again:recorded");
    ok = ok && ::rename(tmp.c_str(), final_path.c_str()) == 0;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    if (!r) return SendError(res, r.error());
    return SendError(res, InternalError());
  }
  res.set_header("ETag", "\"" + check->Md5Hex() + "\"");
  if (!check->Checksum().empty()) res.set_header("x-amz-checksum-" + check->ChecksumAlgo(), check->Checksum());
  res.status = 200;
}

void Handler::Impl::Complete(const std::string& key, const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) {
  const std::string id = req.get_param_value("uploadId");
  auto info = UploadInfo(id);
  if (!info) {
    // A completion sent again (its reply was lost) answers as the first one did while the
    // object it made is still there.
    if (auto cur = Current(key); cur && !id.empty() && cur->uploadId == id) return SendXml(res, CompleteResult(key, *cur));
    return SendError(res, NoSuchUpload());
  }
  if (UploadKey(*info) != key) return SendError(res, NoSuchUpload());
  // Its x-amz-checksum-* name the whole object's checksum, checked below, not the XML's.
  auto body = ReadXmlBody(req, reader, kMaxCompleteBody, false);
  if (!body) return SendError(res, body.error());
  if (auto refused = WritePreconditions(key, req)) return SendError(res, *refused);
  const std::string algo = info->value("checksumAlgo", "");
  std::map<int, Part> have;
  for (auto& p : Parts(id)) have.emplace(p.number, p);
  std::vector<Part> chosen;
  std::vector<std::optional<std::string>> stated_sums;  // each chosen part's checksum as the request names it
  for (const auto& el : AllElements(*body, "Part")) {
    auto nums = AllText(el, "PartNumber");
    auto tags = AllText(el, "ETag");
    auto sums = algo.empty() ? std::vector<std::string>{} : AllText(el, ChecksumElement(algo));
    auto n = nums.empty() ? std::nullopt : ParseInt(base::TrimSpace(nums[0]));
    std::string tag = tags.empty() ? "" : tags[0];
    std::erase(tag, '"');
    auto it = n ? have.find(static_cast<int>(*n)) : have.end();
    if (it == have.end() || (!tag.empty() && tag != it->second.etag))
      return SendError(res, 400, "InvalidPart", "One or more of the specified parts could not be found.");
    if (!chosen.empty() && chosen.back().number >= it->first)
      return SendError(res, 400, "InvalidPartOrder", "The list of parts was not in ascending order.");
    chosen.push_back(it->second);
    stated_sums.push_back(sums.empty() ? std::nullopt : std::optional(std::string(base::TrimSpace(sums[0]))));
  }
  if (chosen.empty()) return SendError(res, MalformedXml());
  for (size_t i = 0; i + 1 < chosen.size(); i++)
    if (chosen[i].size < kMinPartSize)
      return SendError(res, 400, "EntityTooSmall", "Your proposed upload is smaller than the minimum allowed object size.");
  auto rel = KeyRel(key);
  if (!rel) return SendError(res, 400, "InvalidArgument", "The key has a \".\", \"..\" or empty segment.", key);
  std::string md5s, sums;
  bool every_sum = !algo.empty();
  for (const auto& p : chosen) {
    auto raw = base::HexDecode(p.etag);
    if (!raw) return SendError(res, 400, "InvalidPart", "One or more of the specified parts could not be found.");
    md5s += *raw;
    auto sum = Unbase64(p.checksum);
    if (sum) sums += *sum;
    every_sum = every_sum && sum.has_value();
  }
  const std::string count = std::to_string(chosen.size());
  const std::string composite = every_sum ? Base64(ChecksumOf(algo, sums)) + "-" + count : "";
  // The whole object's checksum the client states (with or without the "-N" of the parts).
  for (const char* a : {"crc32", "crc32c", "sha1", "sha256"}) {
    const std::string name = std::string("x-amz-checksum-") + a;
    if (!req.has_header(name)) continue;
    const std::string stated(base::TrimSpace(req.get_header_value(name)));
    if (a != algo || composite.empty() || (stated != composite && stated + "-" + count != composite))
      return SendError(res, 400, "BadDigest", std::string("The ") + a + " you specified did not match the calculated checksum.");
  }
  // An upload with a checksum algorithm names each part's checksum, and it must be the part's.
  if (!algo.empty()) {
    for (size_t i = 0; i < chosen.size(); i++) {
      if (!stated_sums[i])
        return SendError(res, 400, "InvalidRequest",
                         fmt::format("The upload was created using a {} checksum. The complete request must include the "
                                     "checksum for each part. It was missing for part {} in the request.",
                                     algo, chosen[i].number));
      if (*stated_sums[i] != chosen[i].checksum)
        return SendError(res, 400, "InvalidPart", "One or more of the specified parts could not be found.");
    }
  }
  ObjectMeta m;
  auto st = Install(*rel, [&](int fd) -> std::expected<void, S3Error> {
    for (const auto& p : chosen) {
      Fd in(::open((UploadDir(id) + "/" + std::to_string(p.number)).c_str(), O_RDONLY | O_CLOEXEC));
      if (in.get() < 0) return std::unexpected(S3Error{400, "InvalidPart", "A part went missing."});
      // The bytes joined are the sending whose ETag was checked above: a part sent again
      // since (its data renamed over the path) would put its bytes under the other's ETag.
      struct stat pst{};
      if (::fstat(in.get(), &pst) != 0 || pst.st_ino != p.ino || pst.st_size != p.size || MtimeNs(pst) != p.mtimeNs)
        return std::unexpected(
            S3Error{400, "InvalidPart", "One or more of the specified parts could not be found."});
      for (;;) {
        ssize_t n = ::copy_file_range(in.get(), nullptr, fd, nullptr, 1 << 30, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(S3Error{500, "InternalError", base::ErrnoText(errno)});
        if (n == 0) break;
      }
    }
    return {};
  }, [&] { return WritePreconditions(key, req); }, [&](const struct stat& st) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(md5s.data(), md5s.size(), md, &n, EVP_md5(), nullptr);
    m.key = key;
    m.contentType = info->contains("contentType") ? DecodeText(info->at("contentType")) : "";
    m.userMeta = DecodeMap(*info, "userMeta");
    m.headers = DecodeMap(*info, "headers");
    m.etag = Hex(std::string_view(reinterpret_cast<char*>(md), n)) + "-" + count;
    m.size = st.st_size;
    m.mtimeNs = MtimeNs(st);
    if (every_sum) {
      m.checksumAlgo = algo;
      m.checksum = composite;
    }
    for (const auto& p : chosen) m.partSizes.push_back(p.size);
    m.uploadId = id;
    (void)meta.Save(m);
  });
  if (!st) return SendError(res, st.error());
  std::error_code ec;
  fs::remove_all(UploadDir(id), ec);
  if (!m.checksum.empty()) res.set_header("x-amz-checksum-" + m.checksumAlgo, m.checksum);
  SendXml(res, CompleteResult(key, m));
}

void Handler::Impl::Abort(const std::string& key, const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.get_param_value("uploadId");
  auto info = UploadInfo(id);
  if (!info || UploadKey(*info) != key) return SendError(res, NoSuchUpload());
  std::error_code ec;
  fs::remove_all(UploadDir(id), ec);
  res.status = 204;
}

void Handler::Impl::ListParts(const std::string& key, const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.get_param_value("uploadId");
  auto info = UploadInfo(id);
  if (!info || UploadKey(*info) != key) return SendError(res, NoSuchUpload());
  int64_t marker = 0;
  if (HasParam(req, "part-number-marker")) marker = ParseInt(req.get_param_value("part-number-marker")).value_or(0);
  std::string body = fmt::format("<ListPartsResult xmlns=\"{}\">", kNs) + El("Bucket", kBucket) + El("Key", key) +
                     El("UploadId", id) + El("PartNumberMarker", std::to_string(marker)) + El("MaxParts", "10000") +
                     El("IsTruncated", "false");
  const std::string algo = info->value("checksumAlgo", "");
  for (const auto& p : Parts(id)) {
    if (p.number <= marker) continue;
    body += "<Part>" + El("PartNumber", std::to_string(p.number)) + El("LastModified", IsoTime(p.mtimeNs)) +
            El("ETag", "\"" + p.etag + "\"") + El("Size", std::to_string(p.size));
    if (!algo.empty() && !p.checksum.empty()) body += El(ChecksumElement(algo), p.checksum);
    body += "</Part>";
  }
  SendXml(res, body + "</ListPartsResult>");
}

}  // namespace netdisk::s3
