// The shared folder as one S3 bucket, "files", for S3 tools and libraries (path-style requests
// below a mount prefix). Objects are the files below `files`; every key is confined by the
// disk's own path layer, so nothing outside `files` is ever read or touched. Bodies stream
// both ways; a write lands in a temporary file beside its target and is renamed into place
// only after every digest the client vouched for matched. Metadata lives in `s3meta`.
//
// The signature's key is not checked: the S3 face trusts whoever the disk's access control
// admits (a member of the network), exactly as the disk's own API does.
#pragma once

#include <memory>
#include <string>

#include <httplib.h>

#include "base/error.h"
#include "netdisk/internal/api/root.h"
#include "netdisk/internal/s3/meta.h"

namespace netdisk::s3 {

inline constexpr const char* kBucket = "files";
// The largest body of one request, a single PUT or one part.
inline constexpr int64_t kMaxBody = int64_t{128} << 20;
// The longest key S3 takes, in bytes of its UTF-8.
inline constexpr size_t kMaxKeyBytes = 1024;
// A member may have this many multipart uploads pending at once (503 SlowDown past it).
inline constexpr size_t kMaxPendingUploads = 100;

class Handler {
 public:
  // Opens (and makes when missing) `files` and `s3meta` below the data folder; a path that
  // exists but is no folder is refused.
  static base::Result<std::unique_ptr<Handler>> New(const std::string& data_dir);

  // Registers every method on "<prefix>" and "<prefix>/..." ("/s3"); the handler sees the rest
  // of the path as "/<bucket>/<key>". `guard` (the action check) runs first.
  using Guard = std::function<bool(const httplib::Request&, httplib::Response&)>;
  void Mount(httplib::Server& srv, const std::string& prefix, Guard guard);

  // One request; `path` is the part after the prefix, `reader` the body of PUT and POST.
  void Serve(const std::string& path, const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader);

 private:
  Handler(api::Root files, std::string meta_dir);
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The per-action check: the owner (perm::IsLocalCaller) passes; otherwise GET/HEAD need "download", PUT/POST
// "upload", DELETE "delete", and a refusal is the disk's JSON 403, not an S3 document.
bool ActionGuard(const httplib::Request& req, httplib::Response& res);

// The key check of reads and writes: a key that is not UTF-8 is 400 InvalidURI, as S3 answers.
// A PUT or POST key holds at most kMaxKeyBytes (400 KeyTooLongError), has no empty "/"-segment
// (only a final "/", which marks a folder) and every segment is a valid file name; otherwise
// 400 InvalidArgument. A GET or HEAD of a key holding a C1 control character is 400
// InvalidURI, as S3 refuses it. `path` is "/<bucket>/<key>".
bool KeyGuard(const std::string& path, const httplib::Request& req, httplib::Response& res);

}  // namespace netdisk::s3
