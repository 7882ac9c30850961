#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/escape.h"
#include "base/text.h"
#include "netdisk/internal/api/buffers.h"
#include "netdisk/internal/api/errors.h"
#include "netdisk/internal/api/http.h"
#include "netdisk/internal/names/names.h"
#include "netdisk/internal/perm/perm.h"
#include "netdisk/internal/s3/payload.h"
#include "netdisk/internal/s3/s3.h"
#include "netdisk/internal/s3/xml.h"
#include "netdisk/internal/task/task.h"

namespace netdisk::s3 {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTempPrefix = ".netdisk-s3-";
const std::string kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";

void SendError(httplib::Response& res, int status, std::string_view code, std::string_view message,
               std::string_view resource = "") {
  res.status = status;
  res.set_content(ErrorDoc(code, message, resource), "application/xml");
}
void SendError(httplib::Response& res, const S3Error& e) { SendError(res, e.status, e.code, e.message); }

void SendXml(httplib::Response& res, const std::string& body) {
  res.status = 200;
  res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body, "application/xml");
}

std::string IsoTime(int64_t ns) {
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03d}Z", buf, static_cast<int>((ns / 1000000) % 1000));
}

std::string HttpTime(int64_t ns) {
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

int64_t MtimeNs(const struct stat& st) { return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec; }

bool HasParam(const httplib::Request& req, const char* k) { return req.params.count(k) > 0; }

// S3's URL encoding of keys in listings (encoding-type=url): everything but unreserved
// characters and "/".
std::string UrlEncodeKey(std::string_view s) { return base::PercentEscape(s, "./"); }

// A key's path below `files`, or nullopt when a "." or ".." segment would walk the tree.
std::optional<std::string> KeyRel(const std::string& key) {
  size_t start = 0;
  for (;;) {
    size_t slash = key.find('/', start);
    std::string_view seg = std::string_view(key).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg == "." || seg == "..") return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  auto rel = api::ResolveRel(key);
  if (!rel) return std::nullopt;
  return *rel;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string Md5OfFd(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(c.get(), EVP_md5(), nullptr);
  api::Buffer buf = api::Buffer::Take();
  off_t off = 0;
  for (;;) {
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
    if (lk.starts_with("x-amz-meta-")) out[lk.substr(11)] = v;
  }
  return out;
}

struct ListedObject {
  std::string key;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool folder = false;
};

}  // namespace

struct Handler::Impl {
  api::Root files;
  MetaStore meta;
  std::string uploads_dir;  // multipart uploads: one folder per upload ID

  Impl(api::Root f, const std::string& meta_dir)
      : files(std::move(f)), meta(meta_dir + "/objects"), uploads_dir(meta_dir + "/multipart") {}

  // --- objects on disk ---

  // The ETag and metadata of an open file, computing the MD5 when no record describes it.
  ObjectMeta Describe(const std::string& key, int fd, const struct stat& st) {
    if (auto m = meta.Load(key, st.st_size, MtimeNs(st))) return *m;
    ObjectMeta m;
    m.key = key;
    m.size = st.st_size;
    m.mtimeNs = MtimeNs(st);
    m.etag = Md5OfFd(fd);
    (void)meta.Save(m);
    return m;
  }

  // Writes a new object: a temporary file beside the target filled by `fill`, renamed into
  // place only when `fill` succeeds. `fill` gets the descriptor and returns the refusal.
  std::expected<struct stat, S3Error> Install(const std::string& rel,
                                              const std::function<std::expected<void, S3Error>(int fd)>& fill) {
    const std::string dir = rel.find('/') == std::string::npos ? "" : rel.substr(0, rel.rfind('/'));
    if (auto mk = files.MkdirAll(dir); !mk) return std::unexpected(MapWriteError(mk.error()));
    auto parent = files.OpenParent(rel);
    if (!parent) return std::unexpected(MapWriteError(parent.error()));
    const std::string tmp = kTempPrefix + task::RandomDigits();
    Fd fd(::openat(parent->dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) return std::unexpected(S3Error{500, "InternalError", base::ErrnoText(errno)});
    auto drop = [&] { ::unlinkat(parent->dir.get(), tmp.c_str(), 0); };
    if (auto r = fill(fd.get()); !r) {
      drop();
      return std::unexpected(r.error());
    }
    struct stat st{};
    if (::fsync(fd.get()) != 0 || ::fstat(fd.get(), &st) != 0) {
      drop();
      return std::unexpected(S3Error{500, "InternalError", base::ErrnoText(errno)});
    }
    if (::renameat(parent->dir.get(), tmp.c_str(), parent->dir.get(), parent->name.c_str()) != 0) {
      int err = errno;
      drop();
      if (err == EISDIR || err == ENOTEMPTY || err == EEXIST)
        return std::unexpected(S3Error{409, "InvalidArgument", "A folder of that name exists."});
      return std::unexpected(S3Error{500, "InternalError", base::ErrnoText(err)});
    }
    return st;
  }

  static S3Error MapWriteError(const base::Error& e) {
    if (e.Is(api::ErrEscapes) || e.Is(api::ErrInvalid) || e.Errno() == ENOTDIR || e.Errno() == EEXIST)
      return S3Error{400, "InvalidArgument", "The key cannot be stored: " + e.Message()};
    return S3Error{500, "InternalError", "We encountered an internal error. Please try again."};
  }

  // --- listing ---

  std::vector<ListedObject> Collect(const std::string& prefix) {
    std::vector<ListedObject> out;
    // Walk only below the deepest folder the prefix names.
    std::string start = prefix.substr(0, prefix.rfind('/') == std::string::npos ? 0 : prefix.rfind('/'));
    auto rel = KeyRel(start);
    if (!rel) return out;
    auto dir = files.OpenBeneath(*rel, O_RDONLY | O_DIRECTORY);
    if (!dir) return out;
    std::set<std::string> nonempty;
    api::Walk(dir->get(), *rel, [&](const std::string& path, const api::EntryInfo& e) {
      if (e.name.starts_with(".netdisk-")) return true;
      auto slash = path.rfind('/');
      if (slash != std::string::npos) nonempty.insert(path.substr(0, slash));
      int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e.modTime.time_since_epoch()).count();
      if (e.isDir) out.push_back({path + "/", 0, ns, true});
      else out.push_back({path, e.size, ns, false});
      return true;
    });
    // A folder is an object of its own only while it is empty.
    std::erase_if(out, [&](const ListedObject& o) {
      return o.folder && nonempty.contains(o.key.substr(0, o.key.size() - 1));
    });
    std::erase_if(out, [&](const ListedObject& o) { return !o.key.starts_with(prefix); });
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return out;
  }

  std::string ETagOf(const ListedObject& o) {
    if (o.folder) return kEmptyMd5;
    auto rel = KeyRel(o.key);
    if (!rel) return kEmptyMd5;
    auto fd = files.OpenBeneath(*rel, O_RDONLY);
    if (!fd) return kEmptyMd5;
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) return kEmptyMd5;
    return Describe(o.key, fd->get(), st).etag;
  }

  void List(const httplib::Request& req, httplib::Response& res) {
    const bool v2 = req.get_param_value("list-type") == "2";
    const std::string prefix = req.get_param_value("prefix");
    const std::string delim = req.get_param_value("delimiter");
    const bool url = req.get_param_value("encoding-type") == "url";
    int max_keys = 1000;
    if (HasParam(req, "max-keys")) {
      try {
        max_keys = std::clamp(std::stoi(req.get_param_value("max-keys")), 0, 1000);
      } catch (...) {
        return SendError(res, 400, "InvalidArgument", "max-keys must be an integer");
      }
    }
    std::string after;
    if (v2) {
      after = req.get_param_value("start-after");
      if (HasParam(req, "continuation-token")) {
        std::string tok = req.get_param_value("continuation-token");
        // The token is the last key (or prefix) returned, hex-encoded.
        std::string raw;
        for (size_t i = 0; i + 1 < tok.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(tok.substr(i, 2), nullptr, 16)));
        after = raw;
      }
    } else {
      after = req.get_param_value("marker");
    }
    auto enc = [&](const std::string& s) { return url ? UrlEncodeKey(s) : s; };

    std::string contents, prefixes;
    int count = 0;
    bool truncated = false;
    std::string last;
    std::set<std::string> seen_prefixes;
    for (const auto& o : Collect(prefix)) {
      if (!after.empty() && o.key <= after) continue;
      std::string common;
      if (!delim.empty()) {
        auto p = o.key.find(delim, prefix.size());
        if (p != std::string::npos) common = o.key.substr(0, p + delim.size());
      }
      if (!common.empty() && seen_prefixes.contains(common)) continue;
      if (!common.empty() && !after.empty() && common <= after) continue;
      if (count == max_keys) {
        truncated = true;
        break;
      }
      count++;
      if (!common.empty()) {
        seen_prefixes.insert(common);
        prefixes += "<CommonPrefixes>" + El("Prefix", enc(common)) + "</CommonPrefixes>";
        last = common;
        continue;
      }
      contents += "<Contents>" + El("Key", enc(o.key)) + El("LastModified", IsoTime(o.mtimeNs)) +
                  El("ETag", "\"" + ETagOf(o) + "\"") + El("Size", std::to_string(o.size)) +
                  "<Owner><ID>netdisk</ID><DisplayName>netdisk</DisplayName></Owner>" +
                  El("StorageClass", "STANDARD") + "</Contents>";
      last = o.key;
    }
    std::string body = fmt::format("<ListBucketResult xmlns=\"{}\">", kNs) + El("Name", kBucket) + El("Prefix", enc(prefix));
    if (!delim.empty()) body += El("Delimiter", enc(delim));
    body += El("MaxKeys", std::to_string(max_keys));
    if (url) body += El("EncodingType", "url");
    body += El("IsTruncated", truncated ? "true" : "false");
    if (v2) {
      body += El("KeyCount", std::to_string(count));
      if (HasParam(req, "continuation-token")) body += El("ContinuationToken", req.get_param_value("continuation-token"));
      if (HasParam(req, "start-after")) body += El("StartAfter", enc(req.get_param_value("start-after")));
      if (truncated) body += El("NextContinuationToken", Hex(last));
    } else {
      body += El("Marker", enc(after));
      if (truncated) body += El("NextMarker", enc(last));
    }
    SendXml(res, body + contents + prefixes + "</ListBucketResult>");
  }

  // --- single objects ---

  void Get(const std::string& key, const httplib::Request& req, httplib::Response& res) {
    auto rel = KeyRel(key);
    if (!rel) return SendError(res, 404, "NoSuchKey", "The specified key does not exist.", key);
    auto fd = files.OpenBeneath(*rel, O_RDONLY);
    struct stat st{};
    if (!fd || ::fstat(fd->get(), &st) != 0) return SendError(res, 404, "NoSuchKey", "The specified key does not exist.", key);
    const bool folder_key = key.empty() || key.back() == '/';
    if (S_ISDIR(st.st_mode) != folder_key || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)))
      return SendError(res, 404, "NoSuchKey", "The specified key does not exist.", key);
    ObjectMeta m;
    if (folder_key) {
      m.etag = kEmptyMd5;
      st.st_size = 0;
    } else {
      m = Describe(key, fd->get(), st);
    }
    res.set_header("ETag", "\"" + m.etag + "\"");
    res.set_header("Last-Modified", HttpTime(MtimeNs(st)));
    res.set_header("Accept-Ranges", "bytes");
    for (const auto& [k, v] : m.userMeta) res.set_header("x-amz-meta-" + k, v);
    const std::string type = m.contentType.empty() ? "application/octet-stream" : m.contentType;

    int64_t size = st.st_size, off = 0, len = size;
    if (std::string range = req.get_header_value("Range"); !range.empty() && range.starts_with("bytes=") &&
                                                            range.find(',') == std::string::npos) {
      std::string spec = range.substr(6);
      auto dash = spec.find('-');
      bool ok = dash != std::string::npos;
      int64_t a = -1, b = -1;
      try {
        if (ok && dash > 0) a = std::stoll(spec.substr(0, dash));
        if (ok && dash + 1 < spec.size()) b = std::stoll(spec.substr(dash + 1));
      } catch (...) {
        ok = false;
      }
      if (ok && (a >= 0 || b >= 0)) {
        if (a < 0) {  // the last b bytes
          if (b == 0) return RangeError(res, size);
          off = std::max<int64_t>(0, size - b);
          len = size - off;
        } else {
          if (a >= size) return RangeError(res, size);
          off = a;
          int64_t end = b < 0 ? size - 1 : std::min(b, size - 1);
          if (end < a) return RangeError(res, size);
          len = end - a + 1;
        }
        res.status = 206;
        res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", off, off + len - 1, size));
      }
    }
    if (res.status != 206) res.status = 200;
    if (len == 0) {
      res.set_content("", type);
      return;
    }
    api::SendFileRange(res, std::move(*fd), off, len, type);
  }

  static void RangeError(httplib::Response& res, int64_t size) {
    res.set_header("Content-Range", fmt::format("bytes */{}", size));
    SendError(res, 416, "InvalidRange", "The requested range is not satisfiable");
  }

  void Put(const std::string& key, const httplib::Request& req, httplib::Response& res,
           const httplib::ContentReader& reader) {
    auto rel = KeyRel(key);
    if (!rel) return SendError(res, 400, "InvalidArgument", "The key has a \".\" or \"..\" segment.", key);
    auto check = PayloadCheck::FromRequest(req);
    if (!check) return SendError(res, check.error());
    if (check->DeclaredLength() > kMaxBody)
      return SendError(res, 400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size (128 MiB); use a multipart upload.");
    if (key.back() == '/') {  // a folder
      auto r = check->Stream(reader, [&](const char*, size_t n) { return n == 0; });
      if (!r) return SendError(res, r.error());
      if (check->Size() != 0) return SendError(res, 400, "InvalidArgument", "A folder key takes an empty body.");
      if (auto mk = files.MkdirAll(*rel); !mk) return SendError(res, MapWriteError(mk.error()));
      res.set_header("ETag", "\"" + kEmptyMd5 + "\"");
      res.status = 200;
      return;
    }
    auto st = Install(*rel, [&](int fd) -> std::expected<void, S3Error> {
      int64_t written = 0;
      return check->Stream(reader, [&](const char* p, size_t n) {
        written += static_cast<int64_t>(n);
        if (written > kMaxBody) return false;
        while (n > 0) {
          ssize_t w = ::write(fd, p, n);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) return false;
          p += w;
          n -= static_cast<size_t>(w);
        }
        return true;
      });
    });
    if (!st) return SendError(res, st.error());
    ObjectMeta m{.key = key, .contentType = req.get_header_value("Content-Type"), .userMeta = UserMeta(req),
                 .etag = check->Md5Hex(), .size = st->st_size, .mtimeNs = MtimeNs(*st)};
    (void)meta.Save(m);
    res.set_header("ETag", "\"" + m.etag + "\"");
    res.status = 200;
  }

  void Copy(const std::string& key, const httplib::Request& req, httplib::Response& res) {
    std::string src = base::PercentDecode(req.get_header_value("x-amz-copy-source"));
    if (auto q = src.find('?'); q != std::string::npos) src.resize(q);
    if (src.starts_with("/")) src.erase(0, 1);
    auto slash = src.find('/');
    if (slash == std::string::npos || src.substr(0, slash) != kBucket)
      return SendError(res, 404, "NoSuchBucket", "The specified bucket does not exist.");
    const std::string src_key = src.substr(slash + 1);
    auto src_rel = KeyRel(src_key);
    auto dst_rel = KeyRel(key);
    if (!dst_rel) return SendError(res, 400, "InvalidArgument", "The key has a \".\" or \"..\" segment.", key);
    if (!src_rel) return SendError(res, 404, "NoSuchKey", "The specified key does not exist.", src_key);
    auto in = files.OpenBeneath(*src_rel, O_RDONLY);
    struct stat sst{};
    if (!in || ::fstat(in->get(), &sst) != 0 || !S_ISREG(sst.st_mode))
      return SendError(res, 404, "NoSuchKey", "The specified key does not exist.", src_key);
    ObjectMeta sm = Describe(src_key, in->get(), sst);
    auto st = Install(*dst_rel, [&](int fd) -> std::expected<void, S3Error> {
      off_t off = 0;
      for (;;) {
        ssize_t n = ::copy_file_range(in->get(), &off, fd, nullptr, 1 << 30, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(S3Error{500, "InternalError", base::ErrnoText(errno)});
        if (n == 0) break;
      }
      if (off != sst.st_size) return std::unexpected(S3Error{409, "InvalidRequest", "The source changed while it was copied."});
      return {};
    });
    if (!st) return SendError(res, st.error());
    ObjectMeta m = sm;
    m.key = key;
    m.size = st->st_size;
    m.mtimeNs = MtimeNs(*st);
    if (base::EqualFold(req.get_header_value("x-amz-metadata-directive"), "REPLACE")) {
      m.contentType = req.get_header_value("Content-Type");
      m.userMeta = UserMeta(req);
    }
    (void)meta.Save(m);
    SendXml(res, "<CopyObjectResult>" + El("LastModified", IsoTime(m.mtimeNs)) + El("ETag", "\"" + m.etag + "\"") +
                     "</CopyObjectResult>");
  }

  // Removes one key; a missing key is no failure (S3 answers deletes of absent keys alike).
  void DeleteKey(const std::string& key) {
    auto rel = KeyRel(key);
    if (!rel || rel->empty()) return;
    auto parent = files.OpenParent(*rel);
    if (!parent) return;
    if (key.back() == '/') {
      ::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR);  // only when empty
    } else {
      struct stat st{};
      if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        ::unlinkat(parent->dir.get(), parent->name.c_str(), 0);
    }
    meta.Remove(key);
  }

  void MultiDelete(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    auto check = PayloadCheck::FromRequest(req);
    if (!check) return SendError(res, check.error());
    auto r = check->Stream(reader, [&](const char* p, size_t n) {
      body.append(p, n);
      return body.size() <= (2 << 20);
    });
    if (!r) return SendError(res, r.error());
    const bool quiet = AllText(body, "Quiet") == std::vector<std::string>{"true"};
    std::string out = fmt::format("<DeleteResult xmlns=\"{}\">", kNs);
    for (const auto& obj : AllElements(body, "Object")) {
      auto keys = AllText(obj, "Key");
      if (keys.empty()) continue;
      DeleteKey(keys[0]);
      if (!quiet) out += "<Deleted>" + El("Key", keys[0]) + "</Deleted>";
    }
    SendXml(res, out + "</DeleteResult>");
  }

  // --- multipart uploads ---

  std::string UploadDir(const std::string& id) const { return uploads_dir + "/" + id; }

  std::optional<nlohmann::json> UploadInfo(const std::string& id) const {
    if (id.empty() || id.size() > 64 || id.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    std::ifstream in(UploadDir(id) + "/info.json");
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    return j;
  }

  void CreateUpload(const std::string& key, const httplib::Request& req, httplib::Response& res) {
    if (!KeyRel(key) || key.back() == '/') return SendError(res, 400, "InvalidArgument", "The key cannot take a multipart upload.", key);
    const std::string id = task::NewID() + task::NewID();
    std::error_code ec;
    fs::create_directories(UploadDir(id), ec);
    nlohmann::json info{{"key", key}, {"contentType", req.get_header_value("Content-Type")},
                        {"userMeta", UserMeta(req)},
                        {"initiated", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch()).count()}};
    if (ec || !WriteFileAtomic(UploadDir(id) + "/info.json", info.dump()))
      return SendError(res, 500, "InternalError", "We encountered an internal error. Please try again.");
    SendXml(res, fmt::format("<InitiateMultipartUploadResult xmlns=\"{}\">", kNs) + El("Bucket", kBucket) + El("Key", key) +
                     El("UploadId", id) + "</InitiateMultipartUploadResult>");
  }

  void UploadPart(const std::string& key, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader) {
    const std::string id = req.get_param_value("uploadId");
    auto info = UploadInfo(id);
    if (!info || (*info)["key"] != key) return SendError(res, 404, "NoSuchUpload", "The specified upload does not exist.");
    int part = 0;
    try {
      part = std::stoi(req.get_param_value("partNumber"));
    } catch (...) {
    }
    if (part < 1 || part > 10000) return SendError(res, 400, "InvalidArgument", "Part number must be an integer between 1 and 10000.");
    if (req.has_header("x-amz-copy-source")) return SendError(res, 501, "NotImplemented", "Copying into a part is not supported.");
    auto check = PayloadCheck::FromRequest(req);
    if (!check) return SendError(res, check.error());
    if (check->DeclaredLength() > kMaxBody) return SendError(res, 400, "EntityTooLarge", "A part may hold at most 128 MiB.");
    const std::string tmp = UploadDir(id) + "/.part-" + task::RandomDigits();
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) return SendError(res, 500, "InternalError", base::ErrnoText(errno));
    int64_t written = 0;
    auto r = check->Stream(reader, [&](const char* p, size_t n) {
      written += static_cast<int64_t>(n);
      return written <= kMaxBody && ::write(fd.get(), p, n) == static_cast<ssize_t>(n);
    });
    const std::string final_path = UploadDir(id) + "/" + std::to_string(part);
    if (!r || ::fsync(fd.get()) != 0 || !WriteFileAtomic(final_path + ".etag", check->Md5Hex()) ||
        ::rename(tmp.c_str(), final_path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      if (!r) return SendError(res, r.error());
      return SendError(res, 500, "InternalError", "We encountered an internal error. Please try again.");
    }
    res.set_header("ETag", "\"" + check->Md5Hex() + "\"");
    res.status = 200;
  }

  struct Part {
    int number;
    std::string etag;
    int64_t size;
    int64_t mtimeNs;
  };
  std::vector<Part> Parts(const std::string& id) const {
    std::vector<Part> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(UploadDir(id), ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      struct stat st{};
      if (::stat(e.path().c_str(), &st) != 0) continue;
      std::ifstream in(e.path().string() + ".etag");
      std::string etag;
      std::getline(in, etag);
      out.push_back({std::stoi(name), etag, st.st_size, MtimeNs(st)});
    }
    std::sort(out.begin(), out.end(), [](const Part& a, const Part& b) { return a.number < b.number; });
    return out;
  }

  void Complete(const std::string& key, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader) {
    const std::string id = req.get_param_value("uploadId");
    auto info = UploadInfo(id);
    if (!info || (*info)["key"] != key) return SendError(res, 404, "NoSuchUpload", "The specified upload does not exist.");
    std::string body;
    auto check = PayloadCheck::FromRequest(req);
    if (!check) return SendError(res, check.error());
    auto r = check->Stream(reader, [&](const char* p, size_t n) {
      body.append(p, n);
      return body.size() <= (4 << 20);
    });
    if (!r) return SendError(res, r.error());
    std::map<int, Part> have;
    for (auto& p : Parts(id)) have.emplace(p.number, p);
    std::vector<Part> chosen;
    for (const auto& el : AllElements(body, "Part")) {
      auto nums = AllText(el, "PartNumber");
      auto tags = AllText(el, "ETag");
      int n = 0;
      try {
        n = nums.empty() ? 0 : std::stoi(nums[0]);
      } catch (...) {
      }
      std::string tag = tags.empty() ? "" : tags[0];
      std::erase(tag, '"');
      auto it = have.find(n);
      if (it == have.end() || (!tag.empty() && tag != it->second.etag))
        return SendError(res, 400, "InvalidPart", "One or more of the specified parts could not be found.");
      if (!chosen.empty() && chosen.back().number >= n)
        return SendError(res, 400, "InvalidPartOrder", "The list of parts was not in ascending order.");
      chosen.push_back(it->second);
    }
    if (chosen.empty()) return SendError(res, 400, "MalformedXML", "The XML you provided was not well-formed.");
    auto rel = KeyRel(key);
    if (!rel) return SendError(res, 400, "InvalidArgument", "The key has a \".\" or \"..\" segment.", key);
    std::string md5s;
    auto st = Install(*rel, [&](int fd) -> std::expected<void, S3Error> {
      for (const auto& p : chosen) {
        Fd in(::open((UploadDir(id) + "/" + std::to_string(p.number)).c_str(), O_RDONLY | O_CLOEXEC));
        if (in.get() < 0) return std::unexpected(S3Error{400, "InvalidPart", "A part went missing."});
        for (;;) {
          ssize_t n = ::copy_file_range(in.get(), nullptr, fd, nullptr, 1 << 30, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return std::unexpected(S3Error{500, "InternalError", base::ErrnoText(errno)});
          if (n == 0) break;
        }
        for (size_t i = 0; i + 1 < p.etag.size(); i += 2)
          md5s.push_back(static_cast<char>(std::stoi(p.etag.substr(i, 2), nullptr, 16)));
      }
      return {};
    });
    if (!st) return SendError(res, st.error());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(md5s.data(), md5s.size(), md, &n, EVP_md5(), nullptr);
    ObjectMeta m{.key = key, .contentType = (*info).value("contentType", ""),
                 .userMeta = (*info).value("userMeta", std::map<std::string, std::string>{}),
                 .etag = Hex(std::string_view(reinterpret_cast<char*>(md), n)) + "-" + std::to_string(chosen.size()),
                 .size = st->st_size, .mtimeNs = MtimeNs(*st)};
    (void)meta.Save(m);
    std::error_code ec;
    fs::remove_all(UploadDir(id), ec);
    SendXml(res, fmt::format("<CompleteMultipartUploadResult xmlns=\"{}\">", kNs) +
                     El("Location", "/" + std::string(kBucket) + "/" + key) + El("Bucket", kBucket) + El("Key", key) +
                     El("ETag", "\"" + m.etag + "\"") + "</CompleteMultipartUploadResult>");
  }

  void Abort(const std::string& key, const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.get_param_value("uploadId");
    auto info = UploadInfo(id);
    if (!info || (*info)["key"] != key) return SendError(res, 404, "NoSuchUpload", "The specified upload does not exist.");
    std::error_code ec;
    fs::remove_all(UploadDir(id), ec);
    res.status = 204;
  }

  void ListParts(const std::string& key, const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.get_param_value("uploadId");
    auto info = UploadInfo(id);
    if (!info || (*info)["key"] != key) return SendError(res, 404, "NoSuchUpload", "The specified upload does not exist.");
    int marker = 0;
    try {
      if (HasParam(req, "part-number-marker")) marker = std::stoi(req.get_param_value("part-number-marker"));
    } catch (...) {
    }
    std::string body = fmt::format("<ListPartsResult xmlns=\"{}\">", kNs) + El("Bucket", kBucket) + El("Key", key) +
                       El("UploadId", id) + El("PartNumberMarker", std::to_string(marker)) + El("MaxParts", "10000") +
                       El("IsTruncated", "false");
    for (const auto& p : Parts(id)) {
      if (p.number <= marker) continue;
      body += "<Part>" + El("PartNumber", std::to_string(p.number)) + El("LastModified", IsoTime(p.mtimeNs)) +
              El("ETag", "\"" + p.etag + "\"") + El("Size", std::to_string(p.size)) + "</Part>";
    }
    SendXml(res, body + "</ListPartsResult>");
  }

  void ListUploads(const httplib::Request& req, httplib::Response& res) {
    const std::string prefix = req.get_param_value("prefix");
    std::vector<std::tuple<std::string, std::string, int64_t>> ups;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(uploads_dir, ec)) {
      const std::string id = e.path().filename().string();
      auto info = UploadInfo(id);
      if (!info) continue;
      std::string key = info->value("key", "");
      if (key.starts_with(prefix)) ups.emplace_back(key, id, info->value("initiated", int64_t{0}));
    }
    std::sort(ups.begin(), ups.end());
    std::string body = fmt::format("<ListMultipartUploadsResult xmlns=\"{}\">", kNs) + El("Bucket", kBucket) +
                       El("Prefix", prefix) + El("MaxUploads", "1000") + El("IsTruncated", "false");
    for (const auto& [key, id, at] : ups)
      body += "<Upload>" + El("Key", key) + El("UploadId", id) + El("Initiated", IsoTime(at)) +
              El("StorageClass", "STANDARD") + "</Upload>";
    SendXml(res, body + "</ListMultipartUploadsResult>");
  }
};

Handler::Handler(api::Root files, std::string meta_dir) : impl_(std::make_shared<Impl>(std::move(files), meta_dir)) {}

base::Result<std::unique_ptr<Handler>> Handler::New(const std::string& data_dir) {
  std::string dirs[2];
  int i = 0;
  for (const char* name : {"files", "s3meta"}) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(data_dir) / name, ec);
    if (ec) return base::Fail(base::Errorf("s3: {}: {}", name, ec.message()));
    fs::create_directories(p, ec);
    if (!fs::is_directory(p)) return base::Fail(base::Errorf("s3: {} is not a folder", p.string()));
    dirs[i++] = p.string();
  }
  for (const char* sub : {"/objects", "/multipart"}) {
    std::error_code ec;
    fs::create_directories(dirs[1] + sub, ec);
    if (ec) return base::Fail(base::Errorf("s3: {}{}: {}", dirs[1], sub, ec.message()));
  }
  auto root = api::Root::Open(dirs[0]);
  if (!root) return base::Fail(base::Wrap(root.error(), "s3"));
  return std::unique_ptr<Handler>(new Handler(std::move(*root), dirs[1]));
}

void Handler::Serve(const std::string& path, const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader* reader) {
  // Ranges are answered here, against the object; the server must not cut the reply again.
  const_cast<httplib::Request&>(req).ranges.clear();
  if (!KeyGuard(path, req, res)) return;
  std::string rest = path.starts_with("/") ? path.substr(1) : path;
  const auto slash = rest.find('/');
  const std::string bucket = rest.substr(0, slash);
  const std::string key = slash == std::string::npos ? "" : rest.substr(slash + 1);
  const std::string& m = req.method;
  auto& d = *impl_;

  // Access lists are fixed: the owner has full control and the disk's own checks decide the rest.
  if (HasParam(req, "acl") && !bucket.empty()) {
    if (m == "PUT") {
      res.status = 200;
      return;
    }
    return SendXml(res, fmt::format("<AccessControlPolicy xmlns=\"{}\">", kNs) +
                            "<Owner><ID>netdisk</ID><DisplayName>netdisk</DisplayName></Owner><AccessControlList>"
                            "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                            "xsi:type=\"CanonicalUser\"><ID>netdisk</ID><DisplayName>netdisk</DisplayName></Grantee>"
                            "<Permission>FULL_CONTROL</Permission></Grant></AccessControlList></AccessControlPolicy>");
  }
  for (const char* sub : {"tagging", "policy", "lifecycle", "cors", "website", "replication", "encryption",
                          "object-lock", "retention", "legal-hold", "torrent", "restore", "select"})
    if (HasParam(req, sub) && m != "HEAD")
      return SendError(res, 501, "NotImplemented", std::string("The ") + sub + " subresource is not supported.");
  if (bucket.empty()) {
    if (m != "GET" && m != "HEAD") return SendError(res, 405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
    return SendXml(res, fmt::format("<ListAllMyBucketsResult xmlns=\"{}\">", kNs) +
                            "<Owner><ID>netdisk</ID><DisplayName>netdisk</DisplayName></Owner><Buckets><Bucket>" +
                            El("Name", kBucket) + El("CreationDate", "2000-01-01T00:00:00.000Z") +
                            "</Bucket></Buckets></ListAllMyBucketsResult>");
  }
  if (bucket != kBucket) {
    if (key.empty() && (m == "PUT" || m == "DELETE"))
      return SendError(res, 501, "NotImplemented", "Creating and deleting buckets is not supported.", "/" + bucket);
    return SendError(res, 404, "NoSuchBucket", "The specified bucket does not exist.", "/" + bucket);
  }
  if (key.empty()) {
    if (m == "PUT" || m == "DELETE") return SendError(res, 501, "NotImplemented", "Creating and deleting buckets is not supported.", "/" + bucket);
    if (m == "HEAD") {
      res.status = 200;
      return;
    }
    if (m == "POST" && HasParam(req, "delete") && reader) return d.MultiDelete(req, res, *reader);
    if (m != "GET") return SendError(res, 405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
    if (HasParam(req, "location"))
      return SendXml(res, fmt::format("<LocationConstraint xmlns=\"{}\"></LocationConstraint>", kNs));
    if (HasParam(req, "uploads")) return d.ListUploads(req, res);
    if (HasParam(req, "versioning")) return SendXml(res, fmt::format("<VersioningConfiguration xmlns=\"{}\"/>", kNs));
    return d.List(req, res);
  }

  if (m == "GET" || m == "HEAD") {
    if (HasParam(req, "uploadId")) return d.ListParts(key, req, res);
    return d.Get(key, req, res);
  }
  if (m == "PUT" && reader) {
    if (HasParam(req, "uploadId")) return d.UploadPart(key, req, res, *reader);
    if (req.has_header("x-amz-copy-source")) return d.Copy(key, req, res);
    return d.Put(key, req, res, *reader);
  }
  if (m == "POST" && reader) {
    if (HasParam(req, "uploads")) return d.CreateUpload(key, req, res);
    if (HasParam(req, "uploadId")) return d.Complete(key, req, res, *reader);
    return SendError(res, 405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
  }
  if (m == "DELETE") {
    if (HasParam(req, "uploadId")) return d.Abort(key, req, res);
    if (!KeyRel(key)) return SendError(res, 404, "NoSuchKey", "The specified key does not exist.", key);
    d.DeleteKey(key);
    res.status = 204;
    return;
  }
  SendError(res, 405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
}

void Handler::Mount(httplib::Server& srv, const std::string& prefix, Guard guard) {
  const std::string pattern = prefix + "(/.*)?";
  auto self = std::shared_ptr<Handler>(new Handler(*this));
  auto strip = [prefix](const httplib::Request& req) { return req.path.substr(prefix.size()); };
  auto plain = [self, guard, strip](const httplib::Request& req, httplib::Response& res) {
    if (guard && !guard(req, res)) return;
    self->Serve(strip(req), req, res, nullptr);
  };
  auto body = [self, guard, strip](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
    bool read = false;
    httplib::ContentReader tracked(
        [&](httplib::ContentReceiver r) {
          read = true;
          return reader(std::move(r));
        },
        [&](httplib::MultipartContentHeader h, httplib::ContentReceiver r) {
          read = true;
          return reader(std::move(h), std::move(r));
        });
    if (!guard || guard(req, res)) self->Serve(strip(req), req, res, &tracked);
    // A body refused unread would otherwise be taken for the next request on the connection.
    if (!read && req.get_header_value("Content-Length") != "0" &&
        (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")))
      res.set_header("Connection", "close");
  };
  srv.Get(pattern, plain);
  srv.Delete(pattern, plain);
  srv.Put(pattern, body);
  srv.Post(pattern, body);
}

bool ActionGuard(const httplib::Request& req, httplib::Response& res) {
  if (perm::IsLocalCaller(req.remote_addr)) return true;
  std::string action;
  if (req.method == "GET" || req.method == "HEAD") action = "download";
  else if (req.method == "PUT" || req.method == "POST") action = "upload";
  else if (req.method == "DELETE") action = "delete";
  else return true;
  if (perm::Allowed(action)) return true;
  nlohmann::ordered_json j;
  j["error"] = "peer disabled this action: " + action;
  j["action"] = action;
  res.status = 403;
  res.set_content(j.dump(), "application/json; charset=utf-8");
  return false;
}

bool KeyGuard(const std::string& path, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "PUT" && req.method != "POST") return true;
  std::string_view p = path;
  if (p.starts_with("/")) p.remove_prefix(1);
  auto slash = p.find('/');
  if (slash == std::string_view::npos) return true;
  std::string_view key = p.substr(slash + 1);
  if (key.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t next = key.find('/', start);
    std::string_view seg = key.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (!seg.empty() && !names::Valid(seg)) {
      res.status = 400;
      res.set_content(ErrorDoc("InvalidArgument", "object key contains characters that are invalid on some platforms"),
                      "application/xml");
      return false;
    }
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  return true;
}

}  // namespace netdisk::s3
