#include "netdisk/internal/api/uploads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "base/escape.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "netdisk/internal/api/buffers.h"
#include "netdisk/internal/api/errors.h"
#include "netdisk/internal/names/files.h"

namespace netdisk::api {
namespace {

namespace fs = std::filesystem;

// The merges' digests under way beside their copies, in all: one a merge, and merges run on
// the request threads (64), so this is a bound the pool keeps.
base::TaskGroup& MergeHashers() {
  static base::TaskGroup* const g = [] {
    auto* tasks = new base::TaskGroup();  // never destroyed: each merge waits for its own digest
    tasks->SetLimit(64);
    return tasks;
  }();
  return *g;
}

// Every chunk of the task opened, each checked for the length it must have, before anything is
// written.
base::Status OpenChunks(const task::Task& t, const std::string& dir, std::vector<Fd>& chunks) {
  chunks.reserve(static_cast<size_t>(t.totalChunks));
  for (int i = 0; i < t.totalChunks; ++i) {
    const std::string p = dir + "/" + std::to_string(i);
    int in = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return base::Fail(names::PathError("open", p, errno));
    chunks.emplace_back(in);
    struct stat st{};
    if (::fstat(in, &st) != 0) return base::Fail(names::PathError("stat", p, errno));
    if (st.st_size != t.WantLen(i))
      return base::Fail(Detail(ErrInvalid, fmt::format("chunk {} is {} bytes, want {}", i, st.st_size, t.WantLen(i))));
  }
  return base::Ok();
}

// The SHA-256 of the chunks end to end, read with pread so that the copy beside it keeps its
// own offsets; stops early (with a meaningless sum) once `stop` is set.
std::string Sha256Of(const std::vector<Fd>& chunks, const std::atomic<bool>& stop) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  Buffer buf = Buffer::Take();
  for (size_t i = 0; i < chunks.size() && !stop; ++i) {
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(chunks[i].get(), buf.data(), Buffer::size(), off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
      off += n;
    }
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), sum, &len);
  return std::string(reinterpret_cast<char*>(sum), len);
}

// The chunks appended to `out` in order; the bytes written, or the first failure.
base::Result<int64_t> CopyChunks(const task::Task& t, const std::string& dir, const std::vector<Fd>& chunks, int out) {
  int64_t written = 0;
  for (int i = 0; i < t.totalChunks; ++i) {
    int in = chunks[static_cast<size_t>(i)].get();
    int64_t left = t.WantLen(i);
    off_t in_off = 0;
    while (left > 0) {
      ssize_t n = ::copy_file_range(in, &in_off, out, nullptr, static_cast<size_t>(left), 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return base::Fail(names::PathError("copy", dir + "/" + std::to_string(i), n < 0 ? errno : EIO));
      }
      left -= n;
      written += n;
    }
    // Writeback of the joined file runs beside the copy of the next chunk rather than all at
    // the final fsync.
    ::sync_file_range(out, written - t.WantLen(i), t.WantLen(i), SYNC_FILE_RANGE_WRITE);
  }
  return written;
}

}  // namespace

base::Status UploadManager::Prepare(const std::string& id) {
  std::error_code ec;
  fs::create_directories(ChunkDir(id), ec);
  if (ec) return base::Fail(names::PathError("mkdir", ChunkDir(id), ec.value()));
  return base::Ok();
}

base::Result<int64_t> UploadManager::SaveChunk(const task::Task& t, int index, const BodyReader& body) {
  if (index < 0 || index >= t.totalChunks)
    return base::Fail(Detail(ErrInvalid, fmt::format("chunk index {} out of range [0,{})", index, t.totalChunks)));
  if (auto st = Prepare(t.id); !st) return base::Fail(st.error());
  const std::string dir = ChunkDir(t.id);
  const std::string tmp = dir + "/part-" + task::RandomDigits();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(names::PathError("open", tmp, errno));
  Fd guard(fd);
  const int64_t want = t.WantLen(index);
  int64_t got = 0;
  int write_err = 0;
  // The body is written in buffer-sized steps: many chunks may arrive at once.
  Buffer buf = Buffer::Take();
  size_t fill = 0;
  off_t written = 0;
  auto flush = [&] {
    if (fill > 0 && write_err == 0) {
      write_err = base::WriteAll(fd, std::string_view(buf.data(), fill));
      // The disk starts writing what arrived while the rest is still on the wire, so the
      // fsync below waits for the last piece only instead of the whole chunk.
      if (write_err == 0) ::sync_file_range(fd, written, static_cast<off_t>(fill), SYNC_FILE_RANGE_WRITE);
      written += static_cast<off_t>(fill);
    }
    fill = 0;
  };
  // At most want+1 bytes are kept; the rest of an over-long body is read and dropped, so the
  // connection stays usable for the reply.
  bool complete = body([&](const char* p, size_t n) {
    int64_t room = want + 1 - got;
    size_t take = room > 0 ? std::min(n, static_cast<size_t>(room)) : 0;
    got += static_cast<int64_t>(take);
    while (take > 0) {
      const size_t k = std::min(take, Buffer::size() - fill);
      std::memcpy(buf.data() + fill, p, k);
      fill += k;
      p += k;
      take -= k;
      if (fill == Buffer::size()) flush();
    }
    return write_err == 0;
  });
  flush();
  auto drop = [&](base::Error e) {
    ::close(guard.release());
    ::unlink(tmp.c_str());
    return base::Fail(std::move(e));
  };
  if (write_err != 0) return drop(names::PathError("write", tmp, write_err));
  if (!complete) return drop(base::Error("read chunk body: connection ended early"));
  if (got != want) return drop(ChunkLenError(want, got));
  if (::fsync(fd) != 0) return drop(names::PathError("sync", tmp, errno));
  if (::close(guard.release()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(names::PathError("close", tmp, e));
  }
  const std::string final_name = dir + "/" + std::to_string(index);
  if (::rename(tmp.c_str(), final_name.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(names::PathError("rename", tmp, e));
  }
  return got;
}

std::optional<int64_t> UploadManager::ChunkStable(const std::string& id, int index) {
  struct stat st{};
  const std::string p = ChunkDir(id) + "/" + std::to_string(index);
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_size;
}

base::Result<std::string> UploadManager::Merge(const task::Task& t, const std::string& sha256_hex, bool overwrite) {
  auto rel = ResolveCreatePath(JoinRel(t.dir, t.name));
  if (!rel) return base::Fail(rel.error());
  if (rel->empty()) return base::Fail(ErrIsDir);
  size_t slash = rel->rfind('/');
  if (slash != std::string::npos) {
    if (auto mk = files_.MkdirAll(rel->substr(0, slash)); !mk) return base::Fail(mk.error());
  }
  auto parent = files_.OpenParent(*rel);
  if (!parent) return base::Fail(parent.error());
  struct stat tst{};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &tst, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(tst.st_mode)) return base::Fail(ErrIsDir);
    if (!overwrite) return base::Fail(ErrExists);
  } else if (errno != ENOENT) {
    return base::Fail(LookupError("lstat", *rel, errno));
  }
  std::optional<std::string> digest;
  if (!sha256_hex.empty()) {
    digest = base::HexDecode(sha256_hex);
    if (!digest) return base::Fail(Detail(ErrInvalid, "invalid sha256"));
  }
  // The joined file is made beside the staged chunks, never in the shared folder: there it
  // would be listed while it grows, and a crash would leave it there for good (the mount
  // clears the staging folder's leftovers). Only a shared folder on another file system than
  // the staging data gets it in place, under a hidden name.
  TempPlace place = PlaceTemp(parent->dir.get(), root_ + "/" + t.id, kMergePrefix, ".netdisk-merge-");
  const int tmp_dir = place.dir;
  const std::string tmp = place.name;
  int out = ::openat(tmp_dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) return base::Fail(names::PathError("open", tmp, errno));
  Fd out_guard(out);
  auto fail = [&](base::Error e) -> base::Result<std::string> {
    ::close(out_guard.release());
    ::unlinkat(tmp_dir, tmp.c_str(), 0);
    return base::Fail(std::move(e));
  };
  std::vector<Fd> chunks;
  if (auto st = OpenChunks(t, ChunkDir(t.id), chunks); !st) return fail(st.error());
  // The digest is taken beside the copy (copy_file_range), so hashing and copying overlap
  // instead of adding up: on a task of the shared pool, not a thread of its own, since each
  // member's merge would start one. Refused (the hashers' limit, or no pool thread free), the
  // digest is taken after the copy on the request's own thread.
  std::string sum;
  std::atomic<bool> stop_hash{false};
  auto hash = [&] { sum = Sha256Of(chunks, stop_hash); };
  base::WaitGroup hashed;
  bool hashing_beside = false;
  if (digest) {
    hashed.Add();
    hashing_beside = MergeHashers().Submit([&] {
      hash();
      hashed.Done();
    });
    if (!hashing_beside) hashed.Done();
  }
  struct WaitHasher {
    base::WaitGroup& done;
    std::atomic<bool>& stop;
    ~WaitHasher() {
      stop = true;
      done.Wait();
    }
  } wait_hasher{hashed, stop_hash};
  auto copied = CopyChunks(t, ChunkDir(t.id), chunks, out);
  if (!copied) return fail(copied.error());
  const int64_t written = *copied;
  if (::fsync(out) != 0) return fail(names::PathError("sync", tmp, errno));
  if (written != t.size) return fail(Detail(ErrInvalid, fmt::format("merged size {} != expected {}", written, t.size)));
  if (digest) {
    hashed.Wait();
    if (!hashing_beside) hash();
    if (sum != *digest) return fail(Detail(ErrInvalid, "sha256 mismatch"));
  }
  if (::close(out_guard.release()) != 0) {
    int e = errno;
    ::unlinkat(tmp_dir, tmp.c_str(), 0);
    return base::Fail(names::PathError("close", tmp, e));
  }
  names::CrashPoint("merge:written");
  // Without overwrite, a file made at the target since the check above is not replaced.
  if (::renameat2(tmp_dir, tmp.c_str(), parent->dir.get(), parent->name.c_str(), overwrite ? 0 : RENAME_NOREPLACE) != 0) {
    int e = errno;
    ::unlinkat(tmp_dir, tmp.c_str(), 0);
    if (e == EEXIST && !overwrite) return base::Fail(ErrExists);
    if (e == EISDIR) return base::Fail(ErrIsDir);
    return base::Fail(names::PathError("rename", tmp, e));
  }
  (void)names::SyncDir(parent->dir.get());
  return *rel;
}

base::Status UploadManager::Discard(const std::string& id) {
  if (!task::SafeID(id)) return base::Fail(Detail(ErrInvalid, "bad task id"));
  return RemoveAllAt(AT_FDCWD, root_ + "/" + id);
}

base::Status UploadManager::SweepOrphans(const std::function<bool(const std::string&)>& keep) {
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory ? base::Ok() : base::Fail(names::PathError("open", root_, ec.value()));
  std::optional<base::Error> first;
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    std::error_code sec;
    if (!e.is_directory(sec)) continue;
    if (keep(name)) {
      // Chunks a crash left half received: only renamed chunks are ever counted.
      std::error_code cec;
      for (fs::directory_iterator c(ChunkDir(name), cec), end; !cec && c != end; c.increment(cec)) {
        if (c->path().filename().string().starts_with("part-")) ::unlink(c->path().c_str());
      }
      // A merge a crash cut short: the completion starts it again.
      for (fs::directory_iterator c(root_ + "/" + name, cec), end; !cec && c != end; c.increment(cec)) {
        if (c->path().filename().string().starts_with(kMergePrefix)) ::unlink(c->path().c_str());
      }
      continue;
    }
    if (auto st = RemoveAllAt(AT_FDCWD, e.path().string()); !st && !first) first = st.error();
  }
  if (first) return base::Fail(*first);
  return base::Ok();
}

bool UploadManager::BeginComplete(const std::string& id) {
  base::MutexLock lk(mu_);
  return completing_.insert(id).second;
}

void UploadManager::EndComplete(const std::string& id) {
  base::MutexLock lk(mu_);
  completing_.erase(id);
}

}  // namespace netdisk::api
