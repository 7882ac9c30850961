// Single objects: read (with preconditions, ranges, parts and reply overrides), write, copy and
// delete, and the multi-object delete.
#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/escape.h"
#include "base/mutex.h"
#include "base/text.h"
#include "netdisk/internal/api/errors.h"
#include "netdisk/internal/api/http.h"
#include "netdisk/internal/s3/conditions.h"
#include "netdisk/internal/names/files.h"
#include "netdisk/internal/s3/internal.h"
#include "netdisk/internal/s3/xml.h"
#include "netdisk/internal/task/task.h"

namespace netdisk::s3 {

namespace {

S3Error PreconditionFailed() {
  return S3Error{412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold"};
}

void RangeError(httplib::Response& res, int64_t size) {
  res.set_header("Content-Range", fmt::format("bytes */{}", size));
  SendError(res, 416, "InvalidRange", "The requested range is not satisfiable");
}

// The folders above `rel` that do not exist yet, outermost first.
std::vector<std::string> MissingFolders(const api::Root& files, const std::string& rel) {
  std::vector<std::string> out;
  // For "a/b/c.txt" this tries "a", then "a/b"; the name after the last slash is not looked at.
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    std::string dir = rel.substr(0, slash);
    // Once one folder is missing, those below it must be missing too, so they are added without
    // another open. An open that fails for another reason also counts as missing.
    if (!out.empty() || !files.OpenBeneath(dir, O_RDONLY | O_DIRECTORY)) out.push_back(std::move(dir));
  }
  return out;
}

// The GET parameters that replace a header of the reply.
constexpr std::pair<const char*, const char*> kOverrides[] = {
    {"response-content-type", "Content-Type"},         {"response-content-language", "Content-Language"},
    {"response-expires", "Expires"},                   {"response-cache-control", "Cache-Control"},
    {"response-content-disposition", "Content-Disposition"}, {"response-content-encoding", "Content-Encoding"}};

}  // namespace

// Prefers the record saved for this key, size and modification time. Without one the file is
// hashed, and a bare record with key, size, time and MD5 is saved, so that a later call need not
// hash again. In that bare record the content type, user metadata and checksum stay empty, and
// callers have to cope with that.
ObjectMeta Handler::Impl::Describe(const std::string& key, int fd, const struct stat& st) {
  if (auto m = meta.Load(key, st.st_size, MtimeNs(st))) return *m;
  ObjectMeta m;
  m.key = key;
  m.size = st.st_size;
  m.mtimeNs = MtimeNs(st);
  m.etag = Md5OfFd(fd);
  base::MutexLock lk(commit_mu);
  // Its writer may have saved the record meanwhile: that one holds more than the bytes tell.
  if (auto saved = meta.Load(key, st.st_size, MtimeNs(st))) return *saved;
  (void)meta.Save(m);
  return m;
}

// Returns nullopt for whatever a write cannot meet as an existing object: an unusable key, a
// folder key, a missing path, or something other than a regular file. Type, size and hash all come
// from the one descriptor opened here, so they belong to the same file.
std::optional<ObjectMeta> Handler::Impl::Current(const std::string& key) {
  auto rel = KeyRel(key);
  if (!rel || key.empty() || key.back() == '/') return std::nullopt;
  auto fd = files.OpenBeneath(*rel, O_RDONLY);
  struct stat st{};
  if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Describe(key, fd->get(), st);
}

// The write path shared by Put and Copy. `fill` writes the bytes to a temporary file, then under
// commit_mu `commit_check` may still refuse, the file is renamed onto the key, and `record` saves
// its metadata. Until the rename succeeds the key keeps its old object, and a failure before that
// removes the temporary file and the folders made for it. Neither callback that runs under the
// lock may be slow, since other commits wait for it.
std::expected<struct stat, S3Error> Handler::Impl::Install(
    const std::string& rel, const std::function<std::expected<void, S3Error>(int fd)>& fill,
    const CommitCheck& commit_check, const std::function<void(const struct stat&)>& record) {
  // "a/b/c.txt" gives "a/b"; a name without a slash gives the empty path.
  const std::string dir = rel.find('/') == std::string::npos ? "" : rel.substr(0, rel.rfind('/'));
  // A refused body leaves nothing behind, not even the folders made for it.
  std::vector<std::string> made = MissingFolders(files, rel);
  // Goes innermost first, because a folder can be removed only when it is empty. One that another
  // upload has filled meanwhile makes unlinkat fail and so stays.
  auto unmake = [&] {
    for (auto it = made.rbegin(); it != made.rend(); ++it)
      if (auto p = files.OpenParent(*it)) ::unlinkat(p->dir.get(), p->name.c_str(), AT_REMOVEDIR);
  };
  // MkdirAll can fail halfway, with some of the folders already made, hence the clean-up here too.
  if (auto mk = files.MkdirAll(dir); !mk) {
    unmake();
    return std::unexpected(MapWriteError(mk.error()));
  }
  auto parent = files.OpenParent(rel);
  if (!parent) {
    unmake();
    return std::unexpected(MapWriteError(parent.error()));
  }
  // Written beside the upload records, not in the shared folder, where it would be listed
  // while it grows and stay after a crash (the mount clears the staging folder).
  const api::TempPlace place = api::PlaceTemp(parent->dir.get(), staging_dir, "put-", kTempPrefix);
  const std::string& tmp = place.name;
  // O_EXCL makes the open fail on a name already in use, so two uploads cannot write into one
  // temporary file.
  Fd fd(::openat(place.dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    unmake();
    return std::unexpected(S3Error{500, "InternalError", base::ErrnoText(errno)});
  }
  auto drop = [&] {
    ::unlinkat(place.dir, tmp.c_str(), 0);
    unmake();
  };
  // Runs before commit_mu is taken: a slow client sending its body does not hold up other writers.
  if (auto r = fill(fd.get()); !r) {
    drop();
    return std::unexpected(r.error());
  }
  struct stat st{};
  // The data must be on disk before the rename, or a crash could leave the key pointing at an
  // incomplete file. The size and modification time read here stay true afterwards, as a rename
  // does not change them, and `record` stores them for later lookups.
  if (::fsync(fd.get()) != 0 || ::fstat(fd.get(), &st) != 0) {
    drop();
    return std::unexpected(S3Error{500, "InternalError", base::ErrnoText(errno)});
  }
  base::MutexLock lk(commit_mu);
  // The callers tested the preconditions before the body was read, but another writer may have
  // committed since. Two uploads with If-None-Match "*" can both pass that early test; the second
  // to take the lock finds the first one's object here and is refused.
  if (commit_check) {
    if (auto refused = commit_check()) {
      drop();
      return std::unexpected(*refused);
    }
  }
  // A delete may have taken the key's emptied folders meanwhile (PruneAbove, under this lock):
  // the folder is opened afresh, and made again when it went.
  auto target = files.OpenParent(rel);
  if (!target) {
    // Worked out again, since a folder that existed at the start may be the one that went. What is
    // missing now joins `made`, so that drop() removes it and MarkMade covers it.
    auto again = MissingFolders(files, rel);
    made.insert(made.end(), again.begin(), again.end());
    if (auto mk = files.MkdirAll(dir); mk) target = files.OpenParent(rel);
  }
  if (!target) {
    drop();
    return std::unexpected(MapWriteError(target.error()));
  }
  names::CrashPoint("s3-put:written");
  // Replaces an existing object in one step: a reader opens either the old file or the new one. A
  // rename works only within one file system, so the temporary file must lie on the same one as
  // the target.
  if (::renameat(place.dir, tmp.c_str(), target->dir.get(), target->name.c_str()) != 0) {
    // Saved first, because the unlinkat calls in drop() may overwrite errno.
    int err = errno;
    drop();
    // Key "a" cannot be stored while a folder "a" exists: renaming a file over a directory fails.
    if (err == EISDIR || err == ENOTEMPTY || err == EEXIST)
      return std::unexpected(S3Error{409, "InvalidArgument", "A folder of that name exists."});
    return std::unexpected(S3Error{500, "InternalError", base::ErrnoText(err)});
  }
  (void)names::SyncDir(target->dir.get());
  // Marked only after the rename, so a refused upload leaves no marks for folders it removed
  // again.
  MarkMade(made);
  // Still under commit_mu: a Describe that hashed the new file meanwhile waits for the lock, then
  // finds this full record instead of saving its bare one.
  if (record) record(st);
  return st;
}

// Splits errors by whose they are. A path that cannot exist is the client's and gets a 400, such
// as "a/b" while "a" is a file (ENOTDIR); the rest become a plain 500.
S3Error Handler::Impl::MapWriteError(const base::Error& e) {
  if (e.Is(api::ErrEscapes) || e.Is(api::ErrInvalid) || e.Errno() == ENOTDIR || e.Errno() == EEXIST)
    return S3Error{400, "InvalidArgument", "The key cannot be stored: " + e.Message()};
  // A client retries a 500; a path the file system cannot hold would only fail again.
  if (e.Errno() == ENAMETOOLONG) return S3Error{400, "KeyTooLongError", "Your key is too long."};
  return InternalError();
}

// Returns nullopt when the write may go on. Put and Copy call it once early, to refuse before any
// data is moved, and again through Install, where the answer is final.
std::optional<S3Error> Handler::Impl::WritePreconditions(const std::string& key, const httplib::Request& req) {
  const bool if_match = req.has_header("If-Match"), if_none = req.has_header("If-None-Match");
  // An unconditional write stops here and is spared the lookup of the current object, which may
  // mean hashing it.
  if (!if_match && !if_none) return std::nullopt;
  // S3 writes take If-None-Match only as "*": no object of this key may exist.
  if (if_none && base::TrimSpace(req.get_header_value("If-None-Match")) != "*")
    return S3Error{501, "NotImplemented", "A header you provided implies functionality that is not implemented"};
  auto cur = Current(key);
  // If-Match on a key without an object is answered 404, not 412.
  if (if_match && !cur) return NoSuchKey();
  auto state = Evaluate(req, "", cur ? std::optional(cur->etag) : std::nullopt, cur ? cur->mtimeNs : 0, false);
  // Any outcome but a pass becomes 412, as a write has no "not modified" answer.
  if (state != Precondition::kPass) return PreconditionFailed();
  return std::nullopt;
}

// Opens the file first and takes everything else from that descriptor: type, ETag, size and bytes.
// The preconditions come before the range, so a failed condition wins over an unsatisfiable range.
void Handler::Impl::Get(const std::string& key, const httplib::Request& req, httplib::Response& res) {
  auto rel = KeyRel(key);
  if (!rel) return SendError(res, 404, "NoSuchKey", "The specified key does not exist.", key);
  auto fd = files.OpenBeneath(*rel, O_RDONLY);
  struct stat st{};
  if (!fd || ::fstat(fd->get(), &st) != 0) return SendError(res, 404, "NoSuchKey", "The specified key does not exist.", key);
  const bool folder_key = key.empty() || key.back() == '/';
  // The trailing slash must agree with what is on disk: "photos/" matches only a folder and
  // "photos" only a regular file. Devices, sockets and the like are reported as missing.
  if (S_ISDIR(st.st_mode) != folder_key || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)))
    return SendError(res, 404, "NoSuchKey", "The specified key does not exist.", key);
  ObjectMeta m;
  if (folder_key) {
    m.etag = kEmptyMd5;
    // A folder is shown as an empty object. The size fstat gives for a directory is the file
    // system's own figure, not content.
    st.st_size = 0;
  } else {
    m = Describe(key, fd->get(), st);
  }
  // Set before the conditions are judged, so that a 304 carries both headers as well.
  res.set_header("ETag", "\"" + m.etag + "\"");
  res.set_header("Last-Modified", HttpTime(MtimeNs(st)));
  // Against the object opened here: a multipart download asks each range If-Match the ETag it
  // began with, and an object replaced in between must fail that range, not mix two objects.
  switch (Evaluate(req, "", m.etag, MtimeNs(st), true)) {
    case Precondition::kFailed: return SendError(res, PreconditionFailed());
    case Precondition::kNotModified: res.status = 304; return;
    case Precondition::kPass: break;
  }
  res.set_header("Accept-Ranges", "bytes");
  for (const auto& [k, v] : m.userMeta) res.set_header("x-amz-meta-" + k, MetaHeaderValue(v));
  for (const auto& [k, v] : m.headers) res.set_header(k, v);
  std::string type = m.contentType.empty() ? "application/octet-stream" : m.contentType;
  // Comes after the stored headers, so that the request's values win. Content-Type is kept aside
  // in `type` because it is handed over together with the body.
  for (const auto& [param, header] : kOverrides) {
    if (!HasParam(req, param)) continue;
    if (std::string_view(header) == "Content-Type") {
      type = req.get_param_value(param);
    } else {
      // set_header adds a header and does not replace one; without the erase the reply would carry
      // the stored value too.
      res.headers.erase(header);
      res.set_header(header, req.get_param_value(param));
    }
  }

  int64_t size = st.st_size, off = 0, len = size;
  bool whole = true;
  if (HasParam(req, "partNumber")) {
    auto n = ParseInt(req.get_param_value("partNumber"));
    if (!n || *n < 1 || *n > 10000)
      return SendError(res, 400, "InvalidArgument", "Part number must be an integer between 1 and 10000, inclusive");
    if (req.has_header("Range"))
      return SendError(res, 400, "InvalidRequest", "Cannot specify both Range header and partNumber query parameter");
    std::vector<int64_t> parts = m.partSizes;
    int64_t total = 0;
    for (int64_t p : parts) total += p;
    // Part sizes that do not add up to the file's size cannot be used for offsets, and an object
    // written in one go has none. Both count as one part, so partNumber=1 gives the whole object
    // and 2 gives 416.
    if (parts.empty() || total != size) parts = {size};
    if (*n > static_cast<int64_t>(parts.size()))
      return SendError(res, 416, "InvalidPartNumber", "The requested partnumber is not satisfiable");
    // With parts of 5, 5 and 2 bytes, part 2 starts at 5 and has length 5, so the reply is 206
    // with "bytes 5-9/12".
    for (int64_t i = 0; i + 1 < *n; i++) off += parts[static_cast<size_t>(i)];
    len = parts[static_cast<size_t>(*n - 1)];
    res.set_header("x-amz-mp-parts-count", std::to_string(parts.size()));
    if (parts.size() > 1) {
      whole = false;
      res.status = 206;
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", off, off + len - 1, size));
    }
  } else if (auto r = api::ParseByteRange(req.get_header_value("Range"), size); r.kind != api::ByteRange::kWhole) {
    if (r.kind == api::ByteRange::kUnsatisfiable) return RangeError(res, size);
    // The end in Content-Range is inclusive: off 0 and len 100 of 500 bytes read "bytes 0-99/500".
    off = r.off;
    len = r.len;
    whole = false;
    res.status = 206;
    res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", off, off + len - 1, size));
  }
  // The checksum describes the whole object only.
  if (whole && !m.checksum.empty() && base::EqualFold(req.get_header_value("x-amz-checksum-mode"), "ENABLED"))
    res.set_header("x-amz-checksum-" + m.checksumAlgo, m.checksum);
  if (res.status != 206) res.status = 200;
  // Folders and empty files end here, as there is no file range to send.
  if (len == 0) {
    res.set_content("", type);
    return;
  }
  // The descriptor opened above is handed over, so the bytes match the ETag already set even if an
  // upload renames a new file onto the key meanwhile.
  api::SendFileRange(res, std::move(*fd), off, len, type);
}

// Checks that need no body come first: key, digest headers, declared length, preconditions. A
// folder key then makes a folder, and any other key goes through Install.
void Handler::Impl::Put(const std::string& key, const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) {
  auto rel = KeyRel(key);
  if (!rel) return SendError(res, 400, "InvalidArgument", "The key has a \".\", \"..\" or empty segment.", key);
  auto check = PayloadCheck::FromRequest(req);
  if (!check) return SendError(res, check.error());
  const S3Error too_large{400, "EntityTooLarge",
                          "Your proposed upload exceeds the maximum allowed size (128 MiB); use a multipart upload."};
  // Refuses on the announced length before a byte is read; the count in the sink below covers a
  // length that is absent or untrue.
  if (check->DeclaredLength() > kMaxBody) return SendError(res, too_large);
  if (auto refused = WritePreconditions(key, req)) return SendError(res, *refused);
  if (key.back() == '/') {  // a folder
    // Fails at the first byte. An empty body still goes through Stream, so its digests are
    // compared like those of any other.
    auto r = check->Stream(reader, [](const char*, size_t n) -> std::expected<void, S3Error> {
      if (n == 0) return {};
      return std::unexpected(S3Error{400, "InvalidArgument", "A folder key takes an empty body."});
    });
    if (!r) return SendError(res, r.error());
    base::MutexLock lk(commit_mu);
    // Must be asked before MkdirAll, after which nothing would be missing.
    const auto above = MissingFolders(files, *rel);
    if (auto mk = files.MkdirAll(*rel); !mk) return SendError(res, MapWriteError(mk.error()));
    // Folders made on the way are marked as by-products. The one the client named is unmarked,
    // even if an earlier upload had made and marked it.
    MarkMade(above);
    Unmark(*rel);
    res.set_header("ETag", fmt::format("\"{}\"", kEmptyMd5));
    res.status = 200;
    return;
  }
  // Filled in by the record callback below, and read again for the reply once Install has
  // succeeded.
  ObjectMeta m;
  auto st = Install(
      *rel,
      [&](int fd) -> std::expected<void, S3Error> {
        int64_t written = 0;
        // Stream compares the digests after the last byte has been written. A mismatch therefore
        // comes back as an error of `fill`, and Install drops the file before the key is touched.
        return check->Stream(reader, [&](const char* p, size_t n) -> std::expected<void, S3Error> {
          written += static_cast<int64_t>(n);
          if (written > kMaxBody) return std::unexpected(too_large);
          // write may take fewer bytes than offered, so the rest is offered again. A signal is no
          // error, while a result of 0 is treated as one, or the loop might not end.
          while (n > 0) {
            ssize_t w = ::write(fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return std::unexpected(InternalError());
            p += w;
            n -= static_cast<size_t>(w);
          }
          return {};
        });
      },
      [&] { return WritePreconditions(key, req); },
      [&](const struct stat& st) {
        m.key = key;
        m.contentType = req.get_header_value("Content-Type");
        m.userMeta = UserMeta(req);
        m.headers = StoredHeaders(req);
        // The digests exist only once Stream has returned without error, which Install ensures by
        // calling `record` after `fill`.
        m.etag = check->Md5Hex();
        m.checksumAlgo = check->ChecksumAlgo();
        m.checksum = check->Checksum();
        m.size = st.st_size;
        m.mtimeNs = MtimeNs(st);
        (void)meta.Save(m);
      });
  if (!st) return SendError(res, st.error());
  res.set_header("ETag", "\"" + m.etag + "\"");
  if (!m.checksum.empty()) res.set_header("x-amz-checksum-" + m.checksumAlgo, m.checksum);
  res.status = 200;
}

// Two sets of conditions apply: the x-amz-copy-source- headers judge the source, and the plain
// ones judge the object to be replaced. The bytes then go through Install as for an upload.
void Handler::Impl::Copy(const std::string& key, const httplib::Request& req, httplib::Response& res) {
  // The only header S3 has URL-encoded: decoded here, once (the server hands values as sent).
  std::string src = base::PercentDecode(req.get_header_value("x-amz-copy-source"));
  if (auto q = src.find('?'); q != std::string::npos) src.resize(q);
  if (src.starts_with("/")) src.erase(0, 1);
  // The text up to the first slash is the bucket and the rest is the key, which may hold slashes
  // of its own: "bucket/dir/a.txt" gives the key "dir/a.txt".
  auto slash = src.find('/');
  if (slash == std::string::npos || src.substr(0, slash) != kBucket)
    return SendError(res, 404, "NoSuchBucket", "The specified bucket does not exist.");
  const std::string src_key = src.substr(slash + 1);
  auto src_rel = KeyRel(src_key);
  auto dst_rel = KeyRel(key);
  if (!dst_rel) return SendError(res, 400, "InvalidArgument", "The key has a \".\", \"..\" or empty segment.", key);
  if (!src_rel) return SendError(res, 404, "NoSuchKey", "The specified key does not exist.", src_key);
  const bool replace = base::EqualFold(req.get_header_value("x-amz-metadata-directive"), "REPLACE");
  // With REPLACE a copy onto itself is a way to change the metadata. It works because Install
  // writes a new file while `in` still reads the old one.
  if (src_key == key && !replace)
    return SendError(res, 400, "InvalidRequest",
                     "This copy request is illegal because it is trying to copy an object to itself without changing "
                     "the object's metadata, storage class, website redirect location or encryption attributes.");
  auto in = files.OpenBeneath(*src_rel, O_RDONLY);
  struct stat sst{};
  if (!in || ::fstat(in->get(), &sst) != 0 || !S_ISREG(sst.st_mode))
    return SendError(res, 404, "NoSuchKey", "The specified key does not exist.", src_key);
  ObjectMeta sm = Describe(src_key, in->get(), sst);
  if (Evaluate(req, "x-amz-copy-source-", sm.etag, MtimeNs(sst), false) != Precondition::kPass)
    return SendError(res, PreconditionFailed());
  if (auto refused = WritePreconditions(key, req)) return SendError(res, *refused);
  // Starts from the source's record, so content type, user metadata, checksum, part sizes and ETag
  // carry over unless changed below.
  ObjectMeta m = sm;
  auto st = Install(
      *dst_rel,
      [&](int fd) -> std::expected<void, S3Error> {
        off_t off = 0;
        for (;;) {
          // Copies at most 1 GiB per call and may do less, hence the loop until 0 marks the end of
          // the file. `off` is moved on by the call, so it ends as the number of bytes copied.
          ssize_t n = ::copy_file_range(in->get(), &off, fd, nullptr, 1 << 30, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return std::unexpected(S3Error{500, "InternalError", base::ErrnoText(errno)});
          if (n == 0) break;
        }
        // A source that grew or shrank since the fstat would no longer fit the ETag taken over
        // from it.
        if (off != sst.st_size)
          return std::unexpected(S3Error{409, "InvalidRequest", "The source changed while it was copied."});
        return {};
      },
      [&] { return WritePreconditions(key, req); },
      [&](const struct stat& st) {
        m.key = key;
        m.size = st.st_size;
        m.mtimeNs = MtimeNs(st);
        // The copy did not come out of the source's multipart upload, so it must not carry that
        // upload's id.
        m.uploadId.clear();
        // ETag and checksum are kept even here, as the bytes are the same.
        if (replace) {
          m.contentType = req.get_header_value("Content-Type");
          m.userMeta = UserMeta(req);
          m.headers = StoredHeaders(req);
        }
        (void)meta.Save(m);
      });
  if (!st) return SendError(res, st.error());
  SendXml(res, "<CopyObjectResult>" + El("LastModified", IsoTime(m.mtimeNs)) + El("ETag", "\"" + m.etag + "\"") +
                   "</CopyObjectResult>");
}

// Reports nothing back: a key that does not exist is no error for a delete.
void Handler::Impl::DeleteKey(const std::string& key) {
  auto rel = KeyRel(key);
  // An empty path would mean the root folder itself, which must stay.
  if (!rel || rel->empty()) return;
  auto parent = files.OpenParent(*rel);
  if (!parent) return;
  if (key.back() == '/') {
    // A folder that still has content makes unlinkat fail, and it then keeps its mark as well.
    if (::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR) == 0) Unmark(*rel);  // only when empty
  } else {
    struct stat st{};
    // A key without a trailing slash must not remove a folder. A symbolic link is judged and
    // removed as itself, not as what it points to.
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      ::unlinkat(parent->dir.get(), parent->name.c_str(), 0);
  }
  meta.Remove(key);
  // Comes after the unlink, since a folder above can be emptied only by it.
  PruneAbove(*rel);
}

// Reads and counts the whole list before the first delete, so a body that is too long or names too
// many keys deletes nothing.
void Handler::Impl::MultiDelete(const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
  auto body = ReadXmlBody(req, reader, kMaxDeleteBody);
  if (!body) return SendError(res, body.error());
  const auto objects = AllElements(*body, "Object");
  if (objects.size() > kMaxDeleteKeys) return SendError(res, MalformedXml());
  const bool quiet = AllText(*body, "Quiet") == std::vector<std::string>{"true"};
  std::string out = fmt::format("<DeleteResult xmlns=\"{}\">", kNs);
  for (const auto& obj : objects) {
    auto keys = AllText(obj, "Key");
    if (keys.empty()) continue;
    DeleteKey(keys[0]);
    // A key that did not exist is listed as deleted too; quiet mode leaves the list empty.
    if (!quiet) out += "<Deleted>" + El("Key", keys[0]) + "</Deleted>";
  }
  SendXml(res, out + "</DeleteResult>");
}

}  // namespace netdisk::s3
