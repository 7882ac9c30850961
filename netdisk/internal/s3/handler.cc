// The S3 face's entry: set-up, routing of each request to its operation, the mount on the web
// server, and the two checks that run before the S3 layer (action and key).
#include <exception>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "netdisk/internal/api/errors.h"
#include "netdisk/internal/api/room.h"
#include "netdisk/internal/names/names.h"
#include "netdisk/internal/perm/perm.h"
#include "netdisk/internal/s3/internal.h"
#include "netdisk/internal/s3/xml.h"
#include "netdisk/internal/task/task.h"

namespace netdisk::s3 {

namespace fs = std::filesystem;

namespace {

// A write that would take the disk's free space below its floor (api/room.h) is refused before
// its body is read. S3 has no code of its own for a full store; 507 is not retried by S3
// clients, which a full disk would only refuse again.
std::optional<S3Error> NoRoom(const api::Root& files, const httplib::Request& req) {
  auto room = api::RoomOf(files.Fd());
  if (!room) return InternalError();
  int64_t bytes = 0;
  if (req.method == "PUT" && !req.has_header("x-amz-copy-source")) {
    const std::string decoded = req.get_header_value("x-amz-decoded-content-length");
    bytes = ParseInt(decoded.empty() ? req.get_header_value("Content-Length") : decoded).value_or(0);
  }
  if (room->Fits(bytes)) return std::nullopt;
  return S3Error{507, "InsufficientStorage",
                 fmt::format("Not enough free space on the disk: {} bytes free, {} kept free.", room->free, room->floor)};
}

}  // namespace

bool MayUse(const nlohmann::json& info, const httplib::Request& req) {
  const auto ip = info.find("ip");
  if (ip == info.end() || !ip->is_string()) return true;
  return ip->get<std::string>() == perm::RemoteHost(req.remote_addr) || perm::IsLocalCaller(perm::ConnOf(req));
}

size_t Handler::Impl::PendingUploads(const std::string& ip) const {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(uploads_dir, ec)) {
    auto info = UploadInfo(e.path().filename().string());
    n += info && info->value("ip", "") == ip;
  }
  return n;
}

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
  // Bodies a crash cut short are gone with the staging folder.
  std::error_code rec;
  fs::remove_all(dirs[1] + "/staging", rec);
  for (const char* sub : {"/objects", "/multipart", "/staging", "/folders"}) {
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
  if (!res.has_header(kRequestIdHeader)) res.set_header(kRequestIdHeader, task::NewID());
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

  // Another member's multipart upload is not there for this caller.
  if (HasParam(req, "uploadId")) {
    if (auto info = d.UploadInfo(req.get_param_value("uploadId")); info && !MayUse(*info, req))
      return SendError(res, NoSuchUpload());
  }
  if (m == "POST" && HasParam(req, "uploads") && !perm::IsLocalCaller(perm::ConnOf(req)) &&
      d.PendingUploads(perm::RemoteHost(req.remote_addr)) >= kMaxPendingUploads)
    return SendError(res, 503, "SlowDown", "Too many multipart uploads pending: complete or abort some first.");
  if (m == "GET" || m == "HEAD") {
    if (HasParam(req, "uploadId")) return d.ListParts(key, req, res);
    return d.Get(key, req, res);
  }
  if ((m == "PUT" || m == "POST") && reader) {
    if (auto full = NoRoom(d.files, req)) return SendError(res, *full);
  }
  if (m == "PUT" && reader) {
    const bool copy = req.has_header("x-amz-copy-source");
    // S3 takes an object or a part only with its length announced, in HTTP chunks too.
    if (!copy && !req.has_header("Content-Length"))
      return SendError(res, 411, "MissingContentLength", "You must provide the Content-Length HTTP header.");
    if (HasParam(req, "uploadId")) return d.UploadPart(key, req, res, *reader);
    if (copy) return d.Copy(key, req, res);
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

namespace {

// An exception out of an operation is a fault of this layer: logged with its request line and
// answered as S3's InternalError, never with its text.
void ServeGuarded(Handler& h, const std::string& path, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader* reader) {
  std::string what;
  try {
    h.Serve(path, req, res, reader);
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  std::string target = req.path;
  if (!req.params.empty()) {
    std::string sep = "?";
    for (const auto& [k, v] : req.params) {
      target += sep + k + (v.empty() ? "" : "=" + v);
      sep = "&";
    }
  }
  api::Log(fmt::format("netdisk: s3: internal error on {} {}: {}", req.method, target, what));
  const std::string id = res.get_header_value(kRequestIdHeader);
  res = httplib::Response();
  if (!id.empty()) res.set_header(kRequestIdHeader, id);
  SendError(res, InternalError());
}

}  // namespace

void Handler::Mount(httplib::Server& srv, const std::string& prefix, Guard guard) {
  // Any byte after the prefix, a decoded "%0A" in a key too ("." stops at a line break, and
  // such a request got the web server's bare 404 instead of an S3 answer).
  const std::string pattern = prefix + "(/[\\s\\S]*)?";
  auto self = std::shared_ptr<Handler>(new Handler(*this));
  auto strip = [prefix](const httplib::Request& req) { return req.path.substr(prefix.size()); };
  auto plain = [self, guard, strip](const httplib::Request& req, httplib::Response& res) {
    if (guard && !guard(req, res)) return;
    ServeGuarded(*self, strip(req), req, res, nullptr);
  };
  auto body = [self, guard, strip](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
    bool read = false, whole = true;
    httplib::ContentReader tracked(
        [&](httplib::ContentReceiver r) {
          read = true;
          whole = reader(std::move(r));
          return whole;
        },
        [&](httplib::MultipartContentHeader h, httplib::ContentReceiver r) {
          read = true;
          whole = reader(std::move(h), std::move(r));
          return whole;
        });
    StashContentEncoding(const_cast<httplib::Request&>(req));
    if (!guard || guard(req, res)) ServeGuarded(*self, strip(req), req, res, &tracked);
    // A body refused unread, or refused part way, would otherwise be taken for the next
    // request on the connection.
    if ((!read || !whole) && req.get_header_value("Content-Length") != "0" &&
        (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")))
      res.set_header("Connection", "close");
  };
  srv.Get(pattern, plain);
  srv.Delete(pattern, plain);
  srv.Put(pattern, body);
  srv.Post(pattern, body);
}

bool ActionGuard(const httplib::Request& req, httplib::Response& res) {
  std::string action;
  if (req.method == "GET" || req.method == "HEAD") action = "download";
  else if (req.method == "PUT" || req.method == "POST") action = "upload";
  else if (req.method == "DELETE") action = "delete";
  else return true;
  if (perm::Allowed(action) || perm::IsLocalCaller(perm::ConnOf(req))) return true;
  nlohmann::ordered_json j;
  j["error"] = "peer disabled this action: " + action;
  j["action"] = action;
  res.status = 403;
  res.set_content(j.dump(), "application/json; charset=utf-8");
  return false;
}

bool KeyGuard(const std::string& path, const httplib::Request& req, httplib::Response& res) {
  const bool read = req.method == "GET" || req.method == "HEAD";
  if (req.method != "PUT" && req.method != "POST" && !read) return true;
  std::string_view p = path;
  if (p.starts_with("/")) p.remove_prefix(1);
  auto slash = p.find('/');
  if (slash == std::string_view::npos) return true;
  std::string_view key = p.substr(slash + 1);
  if (key.empty()) return true;
  auto refuse = [&](std::string_view code, std::string_view message) {
    res.status = 400;
    res.set_content(ErrorDoc(code, message, "", res.get_header_value(kRequestIdHeader)), "application/xml");
    return false;
  };
  // S3 keys are UTF-8: S3 cannot parse a URI naming anything else, and neither stores nor reads one.
  if (!IsUtf8(key)) return refuse("InvalidURI", "Couldn't parse the specified URI.");
  if (read) {
    // A C1 control character (U+0080..U+009F) is no key S3 reads: 400, not NoSuchKey.
    for (size_t i = 0; i + 1 < key.size(); ++i) {
      if (static_cast<unsigned char>(key[i]) == 0xC2 && static_cast<unsigned char>(key[i + 1]) >= 0x80 &&
          static_cast<unsigned char>(key[i + 1]) <= 0x9F)
        return refuse("InvalidURI", "Couldn't parse the specified URI.");
    }
    return true;
  }
  if (key.size() > kMaxKeyBytes) return refuse("KeyTooLongError", "Your key is too long.");
  // "a//b" and "/b" would be stored as "a/b" and "b", two keys sharing one file.
  std::string_view segs = key.ends_with('/') ? key.substr(0, key.size() - 1) : key;
  if (segs.empty() || segs.starts_with('/') || segs.ends_with('/') || segs.find("//") != std::string_view::npos)
    return refuse("InvalidArgument", "object key has an empty segment (\"//\" or a leading \"/\")");
  size_t start = 0;
  for (;;) {
    size_t next = key.find('/', start);
    std::string_view seg = key.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (!seg.empty() && !names::Valid(seg))
      return refuse("InvalidArgument", "object key contains characters that are invalid on some platforms");
    if (next == std::string_view::npos) break;
    start = next + 1;
  }
  return true;
}

}  // namespace netdisk::s3
