// What the S3 face's source files share: the reply and key helpers, and the handler's state
// with the operations each file implements (objects.cc, listing.cc, multipart.cc).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "netdisk/internal/api/root.h"
#include "netdisk/internal/s3/meta.h"
#include "netdisk/internal/s3/payload.h"
#include "netdisk/internal/s3/s3.h"

namespace netdisk::s3 {

inline constexpr const char* kTempPrefix = ".netdisk-s3-";
inline constexpr const char* kEmptyMd5 = "d41d8cd98f00b204e9800998ecf8427e";
inline constexpr const char* kRequestIdHeader = "x-amz-request-id";
// Every part of a multipart upload but the last holds at least this much.
inline constexpr int64_t kMinPartSize = int64_t{5} << 20;
// One multi-object delete names at most this many keys.
inline constexpr size_t kMaxDeleteKeys = 1000;
// The XML request bodies (multi-object delete, multipart completion) are read whole; beyond
// these sizes no valid document of the kind exists.
inline constexpr size_t kMaxDeleteBody = 2 << 20;
inline constexpr size_t kMaxCompleteBody = 4 << 20;

// Error replies carry the request's ID (set on the response by Serve) as S3's do.
void SendError(httplib::Response& res, int status, std::string_view code, std::string_view message,
               std::string_view resource = "");
void SendError(httplib::Response& res, const S3Error& e);
void SendXml(httplib::Response& res, const std::string& body);
S3Error InternalError();
S3Error NoSuchKey();
S3Error NoSuchUpload();
S3Error MalformedXml();
// A small XML request body, whole, checked against the digests it came with; one past `cap`
// bytes is MalformedXML (no valid document of its kind is that large).
std::expected<std::string, S3Error> ReadXmlBody(const httplib::Request& req, const httplib::ContentReader& reader,
                                               size_t cap, bool object_checksums = true);

std::string IsoTime(int64_t ns);
std::string HttpTime(int64_t ns);
int64_t MtimeNs(const struct stat& st);
bool HasParam(const httplib::Request& req, const char* k);
// An integer query parameter or text; nullopt when it is not one.
std::optional<int64_t> ParseInt(std::string_view s);

// A key's path below `files`, or nullopt when the key cannot name a file there: a "." or ".."
// segment would walk the tree, and an empty segment ("a//b", "/a") would name the same file
// as another key. A final "/" marks a folder key and is no empty segment.
std::optional<std::string> KeyRel(const std::string& key);

std::string Md5OfFd(int fd);
// x-amz-meta-* headers, names without the prefix, lower case; empty values kept.
std::map<std::string, std::string> UserMeta(const httplib::Request& req);
// A user metadata value as S3 returns it: US-ASCII as it is, anything else as one RFC 2047
// word of its UTF-8 ("=?UTF-8?B?...?="). Bytes that are not UTF-8 are read as ISO-8859-1 (what
// HTTP and botocore send), and a value sent as such a word is decoded first.
std::string MetaHeaderValue(const std::string& stored);
// The representation headers S3 keeps with an object (Cache-Control, Content-Disposition, ...).
std::map<std::string, std::string> StoredHeaders(const httplib::Request& req);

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

// The key of an upload's info.json; throws on a damaged record.
std::string UploadKey(const nlohmann::json& info);

// A multipart upload is its initiator's: the owner sees and uses every one, a member those it
// began from its address (uploads recorded without an address are everyone's).
bool MayUse(const nlohmann::json& info, const httplib::Request& req);

struct ListedObject {
  std::string key;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool folder = false;
};

struct Handler::Impl {
  api::Root files;
  MetaStore meta;
  std::string uploads_dir;  // multipart uploads: one folder per upload ID
  // Held from a write's final precondition check through its rename and the saving of its
  // record, so that two conditional writes of one key cannot both see the old object, and a
  // writer checking a key never takes a just-renamed object for one without a record (it would
  // describe it afresh and write over the winner's content type and metadata). Describing an
  // object afresh saves under it too. Recursive: the final check describes the object.
  base::RecursiveMutex commit_mu;
  mutable base::Mutex parts_mu;  // a part's record and data file are replaced together, and read so

  std::string staging_dir;  // bodies on their way to an object, until renamed into place
  std::string folders_dir;  // records of the folders S3 writes made (folders.cc)
  Impl(api::Root f, const std::string& meta_dir)
      : files(std::move(f)),
        meta(meta_dir + "/objects"),
        uploads_dir(meta_dir + "/multipart"),
        staging_dir(meta_dir + "/staging"),
        folders_dir(meta_dir + "/folders") {}

  // --- folders an S3 write made (folders.cc) ---
  std::string FolderRecord(const std::string& rel) const;
  // Records `rels`, folders a write has just made for its key, as made by it.
  void MarkMade(const std::vector<std::string>& rels);
  // A folder asked for as such (a "…/" PUT) stays when emptied.
  void Unmark(const std::string& rel);
  bool MadeByWrite(const std::string& rel);
  // Removes the empty folders above `rel` that only S3 writes made, innermost first, up to the
  // first one that is not such a folder or not empty. Under commit_mu, which a write holds
  // from reopening its key's folder to its rename.
  void PruneAbove(const std::string& rel);

  // --- objects (objects.cc) ---
  ObjectMeta Describe(const std::string& key, int fd, const struct stat& st);
  // The object a key names now, nullopt when there is none (or a folder stands there).
  std::optional<ObjectMeta> Current(const std::string& key);
  // A temporary file beside the target filled by `fill`, renamed into place only when `fill`
  // succeeds and then `commit_check` (run under commit_mu) finds nothing to refuse; `record`
  // then saves what describes it, still under commit_mu.
  using CommitCheck = std::function<std::optional<S3Error>()>;
  std::expected<struct stat, S3Error> Install(const std::string& rel,
                                              const std::function<std::expected<void, S3Error>(int fd)>& fill,
                                              const CommitCheck& commit_check,
                                              const std::function<void(const struct stat&)>& record);
  static S3Error MapWriteError(const base::Error& e);
  void Get(const std::string& key, const httplib::Request& req, httplib::Response& res);
  void Put(const std::string& key, const httplib::Request& req, httplib::Response& res,
           const httplib::ContentReader& reader);
  void Copy(const std::string& key, const httplib::Request& req, httplib::Response& res);
  void DeleteKey(const std::string& key);
  void MultiDelete(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  // The If-Match / If-None-Match of a write against the key's object; nullopt lets it go on.
  std::optional<S3Error> WritePreconditions(const std::string& key, const httplib::Request& req);

  // --- listing (listing.cc) ---
  std::vector<ListedObject> Collect(const std::string& prefix);
  std::string ETagOf(const ListedObject& o);
  void List(const httplib::Request& req, httplib::Response& res);

  // --- multipart uploads (multipart.cc) ---
  struct Part {
    int number;
    std::string etag;
    std::string checksum;  // base64, of the upload's checksum algorithm; empty when none
    int64_t size;
    int64_t mtimeNs;
    ino_t ino;  // of the data file the record describes
  };
  std::string UploadDir(const std::string& id) const { return uploads_dir + "/" + id; }
  std::optional<nlohmann::json> UploadInfo(const std::string& id) const;
  std::vector<Part> Parts(const std::string& id) const;
  // Multipart uploads begun from `ip`.
  size_t PendingUploads(const std::string& ip) const;
  void CreateUpload(const std::string& key, const httplib::Request& req, httplib::Response& res);
  void UploadPart(const std::string& key, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader);
  void Complete(const std::string& key, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& reader);
  void Abort(const std::string& key, const httplib::Request& req, httplib::Response& res);
  void ListParts(const std::string& key, const httplib::Request& req, httplib::Response& res);
  void ListUploads(const httplib::Request& req, httplib::Response& res);
};

}  // namespace netdisk::s3
