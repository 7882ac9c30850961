/*
 * Moves whole files to and from the disk in chunks and continues what an earlier run left behind.
 * An upload looks for a live task that fits the file, sends the chunks the disk lacks and
 * completes with a SHA-256 taken meanwhile on another thread. A download locks its target,
 * collects chunks in a helper file beside it and renames that into place, with one fresh pass if
 * the source changed on the way. In both directions a single future overlaps local file access
 * with the network, and its result is collected before another is started. Queued transfers of one
 * direction take turns within the process.
 */
#include "netdisk/client/transfer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/text.h"
#include "netdisk/client/api.h"
#include "netdisk/client/records.h"

namespace netdisk::client {

namespace fs = std::filesystem;

Option WithChunkSize(int64_t n) {
  return [n](Options& o) { o.chunkSize = n; };
}
Option WithQueue(bool on) {
  return [on](Options& o) { o.queue = on; };
}

namespace {

// One lane per direction, so a queued upload does not wait for a queued download.
base::Mutex upload_lane;
base::Mutex download_lane;

// Options are applied in order, so a later one wins: chunk sizes 4 and then 8 leave 8. Empty
// functions are skipped.
Options Apply(const std::vector<Option>& opts) {
  Options o;
  for (const auto& f : opts)
    if (f) f(o);
  return o;
}

// The caller keeps the returned lock for the whole transfer. Without queueing it owns no mutex,
// and the transfer runs beside the others.
std::unique_lock<base::Mutex> TakeLane(base::Mutex& lane, bool queue) {
  return queue ? std::unique_lock(lane) : std::unique_lock<base::Mutex>();
}

base::Error SysError(const std::string& op, const std::string& path, int err) {
  return base::Error::FromErrno(err, fmt::format("{} {}: {}", op, path, base::ErrnoText(err)));
}

// Only a task in one of these states is taken up again; for one in another state the transfer
// starts a new task.
bool LiveState(const std::string& s) { return s == "queued" || s == "active" || s == "paused"; }

// For size 10 and chunk 4, indexes 0, 1 and 2 give 4, 4 and 2. Index 3 would give -2, which is
// raised to 0.
int64_t ChunkLen(int64_t size, int64_t chunk, int64_t i) { return std::max<int64_t>(0, std::min(size - i * chunk, chunk)); }

// Sole owner of a descriptor: a move leaves -1 behind, so the descriptor is closed once.
class File {
 public:
  explicit File(int fd = -1) : fd_(fd) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Exactly `len` bytes at `off`; a short read is an error.
base::Result<std::string> ReadAt(int fd, const std::string& path, int64_t off, int64_t len) {
  std::string buf(static_cast<size_t>(len), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    // pread leaves the descriptor's position alone. The hashing thread and the chunk reader use
    // the same descriptor at the same time, so a shared position would mix up their reads.
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, off + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(SysError("read", path, errno));
    // The file became shorter than the size taken at the start. Failing here keeps the zeros that
    // fill the rest of the buffer from being sent as content.
    if (n == 0) return base::Fail(base::Wrapf(base::ErrUnexpectedEOF, "read {}", path));
    got += static_cast<size_t>(n);
  }
  return buf;
}

// `stop` ends the reading early (the result is then an error nobody looks at).
base::Result<std::string> Sha256Hex(int fd, const std::string& path, const std::atomic<bool>& stop) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::string buf(1 << 20, '\0');
  off_t off = 0;
  for (;;) {
    // Looked at once per block of at most 1 MiB, so an upload that gives up waits for about one
    // read and not for the rest of the file.
    if (stop) return base::Fail(base::ErrCanceled);
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(SysError("read", path, errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    off += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string hex;
  for (unsigned i = 0; i < len; i++) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// A fresh temporary file named prefix + random in `dir`.
base::Result<std::pair<File, std::string>> TempFile(const std::string& dir, const std::string& prefix) {
  std::string tmpl = dir + "/" + prefix + "XXXXXX";
  // mkostemp writes the random characters over the X's, so tmpl is the real name from here on. It
  // creates the file with mode 0600, hence the change of mode below.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(SysError("create", tmpl, errno));
  ::fchmod(fd, 0644);
  return std::pair{File(fd), tmpl};
}

base::Status WriteAllFd(int fd, const std::string& path, std::string_view data) {
  if (int err = base::WriteAll(fd, data)) return base::Fail(SysError("write", path, err));
  return base::Ok();
}

base::Status Fail(const Failure& f) { return base::Fail(f.err); }

// --- upload ---

struct UploadStart {
  Progress progress;
  // Indexes of the chunks the disk already holds; empty for a new task.
  std::vector<int> received;
};

// Returns nullopt when no live task fits, which tells UploadFile to start one; a failed request is
// an error instead. Name, folder, size and chunk size must all agree, and the first fit wins.
// Contents are not compared here.
Reply<std::optional<UploadStart>> ResumableUpload(const std::string& base, const std::string& name,
                                                  const std::string& dir, int64_t size, int64_t chunk) {
  auto tasks = Tasks(base, "upload", "");
  if (!tasks) return std::unexpected(tasks.error());
  for (const auto& t : *tasks) {
    if (t.name != name || t.dir != dir || t.size != size || t.chunkSize != chunk || !LiveState(t.state)) continue;
    auto st = UploadStatus(base, t.id);
    if (!st) return std::unexpected(st.error());
    return UploadStart{st->first, st->second};
  }
  return std::nullopt;
}

}  // namespace

// The file is opened once, and its size, digest and chunks all come from that descriptor, so
// replacing the path during the upload does not mix two files.
base::Status UploadFile(const std::string& base, const std::string& local_path, const std::string& remote_dir,
                        const ProgressFunc& progress, const std::vector<Option>& option_list) {
  const Options opts = Apply(option_list);
  auto lane = TakeLane(upload_lane, opts.queue);

  File f(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return base::Fail(SysError("open", local_path, errno));
  struct stat st{};
  if (::fstat(f.get(), &st) != 0) return base::Fail(SysError("stat", local_path, errno));
  if (S_ISDIR(st.st_mode)) return base::Fail(fmt::format("{} is a directory", local_path));
  const int64_t size = st.st_size;
  const std::string name = fs::path(local_path).filename().string();

  // The digest is only needed at completion: it is taken on a thread of its own while the
  // chunks go out, instead of a whole read of the file before the first chunk.
  std::atomic<bool> stop_hash{false};
  auto hashing = std::async(std::launch::async, [&] { return Sha256Hex(f.get(), local_path, stop_hash); });
  // A future from std::async waits for its thread when destroyed, so without the flag an early
  // failure would first hash the rest of the file. The thread also uses locals of this function
  // and must end before they do. After hashing.get() the future is no longer valid and there is
  // nothing to wait for.
  struct StopHash {
    std::atomic<bool>& stop;
    std::future<base::Result<std::string>>& hashing;
    ~StopHash() {
      stop = true;
      if (hashing.valid()) hashing.wait();
    }
  } stop_on_return{stop_hash, hashing};

  auto found = ResumableUpload(base, name, remote_dir, size, opts.chunkSize);
  if (!found) return Fail(found.error());
  UploadStart start;
  if (*found) {
    start = std::move(**found);
  } else {
    auto p = UploadInit(base, name, remote_dir, size, opts.chunkSize);
    if (!p) return Fail(p.error());
    start.progress = std::move(*p);
  }
  const std::string id = start.progress.taskId;
  if (auto r = ResumeTask(base, id); !r) {
    (void)AbortUpload(base, id);
    return Fail(r.error());
  }
  std::error_code ec;
  // The error code is passed so that a failure does not throw; it is not looked at, and a file
  // that does not exist is no error.
  fs::remove(local_path + ".netdisk-upload", ec);

  // The task's own chunk size goes before the requested one, since the disk's chunk count and
  // every offset below depend on it.
  const int64_t chunk = start.progress.chunkSize > 0 ? start.progress.chunkSize : opts.chunkSize;
  const int count = start.progress.totalChunks;
  std::set<int> have(start.received.begin(), start.received.end());
  int64_t done = start.progress.receivedBytes;
  if (progress) progress(done, size);

  // The next chunk is read from the file while this one is on the wire.
  std::future<base::Result<std::string>> next;
  int next_index = -1;
  // Starts reading chunk i on another thread. The thread refers to f and local_path; next is
  // declared after them, so it is destroyed first and its destructor waits for the read.
  auto read = [&](int i) {
    next_index = i;
    next = std::async(std::launch::async, [&f, &local_path, off = i * chunk, len = ChunkLen(size, chunk, i)] {
      return ReadAt(f.get(), local_path, off, len);
    });
  };
  // Sends chunk i and, before that, starts reading the next chunk the disk lacks. With five chunks
  // and 1 and 3 already there, send(0) reads ahead 2, send(2) reads ahead 4, and send(4) finds
  // nothing more to read.
  auto send = [&](int i) -> Reply<void> {
    // Nothing was read ahead for the first chunk, nor for chunks sent again after completion, when
    // have already contains every index.
    if (next_index != i) read(i);
    auto bytes = next.get();
    next_index = -1;
    for (int j = i + 1; j < count; j++) {
      if (have.contains(j)) continue;
      read(j);
      break;
    }
    if (!bytes) return std::unexpected(Failure{bytes.error(), std::nullopt});
    // Measured before the string is moved into the request.
    const int64_t len = static_cast<int64_t>(bytes->size());
    auto r = UploadChunk(base, id, i, std::move(*bytes));
    if (!r) return std::unexpected(r.error());
    // A chunk sent a second time is already in the set, so its bytes are not counted twice and
    // progress does not pass the file's size.
    if (have.insert(i).second) {
      done += len;
      if (progress) progress(done, size);
    }
    return {};
  };
  for (int i = 0; i < count; i++) {
    if (have.contains(i)) continue;
    if (auto r = send(i); !r) return Fail(r.error());
  }

  if (next.valid()) next.wait();
  // Waits for the digest if the chunks went out faster than the file could be hashed.
  auto sum = hashing.get();
  if (!sum) return base::Fail(sum.error());
  // The last argument lets the upload replace a file that already exists at the target.
  auto file = UploadComplete(base, id, *sum, true);
  if (!file) {
    const auto& refused = file.error().refused;
    // Only a refusal of the upload itself (4xx: a digest that differs, a target that exists)
    // ends the task. A full disk (507), a fault of the disk or of the path keeps the staged
    // chunks: the next run resumes them once the cause is gone.
    if (!refused || refused->status >= 500) return Fail(file.error());
    if (refused->missing.empty()) {
      (void)AbortUpload(base, id);
      return Fail(file.error());
    }
    // The whole list is checked before anything is sent again. Index -1, for instance, would turn
    // into a negative file offset.
    for (int i : refused->missing)
      if (i < 0 || i >= count) return Fail(file.error());
    for (int i : refused->missing)
      if (auto r = send(i); !r) return Fail(r.error());
    // The second completion is the last: if it fails too, the error is returned and the task is
    // left as it is.
    file = UploadComplete(base, id, *sum, true);
    if (!file) return Fail(file.error());
  }

  (void)WriteLocalRecord({.action = "upload", .path = *file, .peer = base, .task = id, .size = size, .err = ""});
  // The upload counts as done even when its local record could not be written.
  return base::Ok();
}

// --- download ---

namespace {

// Brings the path into the form it is compared in with the listed tasks: "\docs\.\a\..\b.txt"
// becomes "docs/b.txt". An empty path and "/" become ".".
std::string NormalizeRemote(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return ".";
  std::string clean = fs::path(p).lexically_normal().generic_string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

// Modification times are compared in whole seconds, so 10:00:05.2 and 10:00:05.9 count as the same
// version.
std::chrono::sys_seconds Seconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

// A download in progress, beside the local file: every chunk is written once, at its offset, into
// parts/data, which becomes the local file when whole (no second copy to join chunk files).
// parts/chunk-N marks chunk N as written: a file as long as the chunk, but holding no bytes.
struct Helpers {
  // The id file holds the id of the task the parts were fetched under; DownloadPass throws the
  // parts away when it differs.
  std::string parts, id_file;
  explicit Helpers(const std::string& local) : parts(local + ".netdisk-parts"), id_file(local + ".netdisk-download") {}
  // Helpers that do not exist are no error, and failures are ignored.
  void Drop() const {
    std::error_code ec;
    fs::remove_all(parts, ec);
    fs::remove(id_file, ec);
  }
  std::string Chunk(int i) const { return parts + "/chunk-" + std::to_string(i); }
  std::string Data() const { return parts + "/data"; }
};

// The target's helper files belong to one download at a time: it holds an exclusive lock on
// "<target>.netdisk-lock" until it returns, and another download into the same target, in this
// process or another, is refused at once instead of removing the first one's parts. The holder
// removes the file before unlocking; a taker that locked a file already removed tries again.
class TargetLock {
 public:
  static base::Result<TargetLock> Take(const std::string& local) {
    const std::string path = local + ".netdisk-lock";
    for (;;) {
      File f(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
      if (f.get() < 0) return base::Fail(SysError("open", path, errno));
      if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return base::Fail(fmt::format("another download into {} is running", local));
        return base::Fail(SysError("lock", path, errno));
      }
      struct stat held{}, named{};
      if (::fstat(f.get(), &held) != 0) return base::Fail(SysError("stat", path, errno));
      // Say A holds the lock and B has the file open; A removes it and closes, and B then locks a
      // file that has no name. C could create and lock a new file under that name, and both would
      // believe they hold the target. Equal device and inode numbers show that the locked file is
      // still the named one.
      if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
        return TargetLock(path, std::move(f));
    }
  }
  TargetLock(TargetLock&&) = default;
  ~TargetLock() {
    // An object that was moved from holds -1 and must leave the file to its new owner.
    if (file_.get() >= 0) ::unlink(path_.c_str());
  }

 private:
  TargetLock(std::string path, File f) : path_(std::move(path)), file_(std::move(f)) {}
  std::string path_;
  File file_;  // closing it unlocks
};

// pwrite may take only part of the bytes, so the loop goes on with the rest at the advanced
// offset.
base::Status WriteAt(int fd, const std::string& path, std::string_view bytes, int64_t off) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(SysError("write", path, errno));
    bytes.remove_prefix(static_cast<size_t>(n));
    off += n;
  }
  return base::Ok();
}

// Chunk i's marker, made only after its bytes are in the data file.
base::Status MarkChunk(const Helpers& h, int i, int64_t len) {
  // The marker gets its length under a temporary name and is then renamed, so an interrupted run
  // leaves no chunk-N of the wrong length. Extending an empty file gives it that length without
  // writing content.
  auto tmp = TempFile(h.parts, "part-");
  if (!tmp) return base::Fail(tmp.error());
  base::Status w = base::Ok();
  if (::ftruncate(tmp->first.get(), static_cast<off_t>(len)) != 0) w = base::Fail(SysError("truncate", tmp->second, errno));
  if (w && ::rename(tmp->second.c_str(), h.Chunk(i).c_str()) != 0) w = base::Fail(SysError("rename", h.Chunk(i), errno));
  if (!w) ::unlink(tmp->second.c_str());
  return w;
}

// The whole data file becomes the local file.
base::Status Finish(const std::string& local, const Helpers& h, int data, int64_t size) {
  // Called once all chunks are written. A data file that is too short is an error, and extra bytes
  // at its end are cut off. The rename replaces the old local file in one step, so until then that
  // file keeps its former content.
  struct stat st{};
  if (::fstat(data, &st) != 0) return base::Fail(SysError("stat", h.Data(), errno));
  if (st.st_size < size) return base::Fail(base::Errorf("merged size {} != expected {}", st.st_size, size));
  if (st.st_size > size && ::ftruncate(data, static_cast<off_t>(size)) != 0)
    return base::Fail(SysError("truncate", h.Data(), errno));
  if (::rename(h.Data().c_str(), local.c_str()) != 0) return base::Fail(SysError("rename", local, errno));
  return base::Ok();
}

// One attempt from asking for the file's size to the finished local file. A failure while chunks
// are fetched leaves the parts and the id file in place, and a later run that finds the same task
// goes on from them.
base::Status DownloadPass(const std::string& base, const std::string& remote, const std::string& local,
                          const ProgressFunc& progress, const Options& opts) {
  auto meta = FileMeta(base, remote);
  if (!meta) return Fail(meta.error());
  if (meta->isDir) return base::Fail(fmt::format("remote {} is a directory", remote));
  const int64_t size = meta->size;
  const Helpers h(local);
  std::error_code ec;

  // An empty file has no chunks, so it needs no task: leftovers are removed and the local file is
  // created or emptied directly.
  if (size == 0) {
    h.Drop();
    if (progress) progress(0, 0);
    File f(::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (f.get() < 0) return base::Fail(SysError("open", local, errno));
    return base::Ok();
  }

  // The disk's live task for this version of the file, if any.
  const std::string norm = NormalizeRemote(remote);
  Progress p;
  std::set<int> sent;
  bool resumed = false;
  auto tasks = Tasks(base, "download", "");
  if (!tasks) return Fail(tasks.error());
  for (const auto& t : *tasks) {
    if (t.kind != "download" || t.path != norm || t.size != size || t.chunkSize != opts.chunkSize ||
        Seconds(t.modTime) != Seconds(meta->modTime) || !LiveState(t.state))
      continue;
    p = {.taskId = t.id, .state = t.state, .name = t.name, .dir = t.dir, .path = t.path, .size = t.size,
         .chunkSize = t.chunkSize, .totalChunks = t.totalChunks,
         .receivedChunks = static_cast<int>(t.doneChunks.size()), .receivedBytes = t.doneBytes,
         .percent = t.Percent(), .updatedAt = t.updatedAt};
    sent.insert(t.doneChunks.begin(), t.doneChunks.end());
    resumed = true;
    break;
  }
  if (!resumed) {
    auto init = DownloadInit(base, remote, opts.chunkSize);
    if (!init) return Fail(init.error());
    p = std::move(*init);
  }
  const std::string id = p.taskId;
  if (auto r = ResumeTask(base, id); !r) {
    (void)CancelTask(base, id);
    return Fail(r.error());
  }

  const int64_t chunk = p.chunkSize > 0 ? p.chunkSize : opts.chunkSize;
  // Rounds up when the disk gives no count: size 10 and chunk 4 make (10 + 3) / 4 = 3 chunks.
  const int count = p.totalChunks > 0 ? p.totalChunks : static_cast<int>((size + chunk - 1) / chunk);

  // The old parts are removed before the new id is written. A run interrupted between the two
  // steps leaves an id that does not match, and the next run clears again.
  if (auto bound = base::ReadFile(h.id_file); !bound || base::TrimSpace(*bound) != id) {
    fs::remove_all(h.parts, ec);
    File idf(::open(h.id_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (idf.get() < 0) return base::Fail(SysError("open", h.id_file, errno));
    if (auto w = WriteAllFd(idf.get(), h.id_file, id); !w) return w;
  }
  fs::create_directories(h.parts, ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "mkdir " + h.parts + ": " + ec.message()));

  // Opened without O_TRUNC, so the chunks of an earlier run stay in the file.
  File data(::open(h.Data().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (data.get() < 0) return base::Fail(SysError("open", h.Data(), errno));
  ::fchmod(data.get(), 0644);
  struct stat data_st{};
  if (::fstat(data.get(), &data_st) != 0) return base::Fail(SysError("stat", h.Data(), errno));

  // A chunk counts only when its marker is whole, the data file reaches its end and the disk
  // has it as sent.
  std::vector<bool> present(static_cast<size_t>(count));
  int64_t done = 0;
  for (int i = 0; i < count; i++) {
    struct stat st{};
    const int64_t want = ChunkLen(size, chunk, i);
    // With size 10, chunk 4 and a data file of 8 bytes, chunks 0 and 1 can count, but chunk 2
    // would end at 10 and is fetched again even if its marker exists.
    if (sent.contains(i) && ::stat(h.Chunk(i).c_str(), &st) == 0 && st.st_size == want &&
        data_st.st_size >= i * chunk + want) {
      present[static_cast<size_t>(i)] = true;
      done += want;
    }
  }
  if (progress) progress(done, size);

  // Chunk i is written to disk while chunk i+1 is on the wire: at most two chunks in memory.
  std::future<base::Status> writing;
  int64_t writing_len = 0;
  // Collects the pending write, if there is one. Progress moves only here, after the chunk's bytes
  // and its marker are both in place.
  auto written = [&]() -> base::Status {
    if (!writing.valid()) return base::Ok();
    auto w = writing.get();
    if (!w) return w;
    done += writing_len;
    if (progress) progress(done, size);
    return base::Ok();
  };
  for (int i = 0; i < count; i++) {
    if (present[static_cast<size_t>(i)]) continue;
    const int64_t want = ChunkLen(size, chunk, i);
    auto bytes = DownloadChunk(base, id, i, want);
    // The chunk before this one may still be being written. It is collected first, so it shows in
    // the progress, but the error returned is the one of the request.
    if (!bytes) {
      (void)written();
      return Fail(bytes.error());
    }
    if (static_cast<int64_t>(bytes->size()) != want) {
      (void)written();
      return base::Fail(fmt::format("chunk {}: got {} bytes, want {}", i, bytes->size(), want));
    }
    // Must come before writing_len is set for the new chunk, since written() adds the old value.
    // It also keeps the writes to one at a time.
    if (auto w = written(); !w) return w;
    writing_len = want;
    // The thread owns the bytes but borrows h and the descriptor. writing is declared after both,
    // so its destructor waits for the thread before they go.
    writing = std::async(std::launch::async, [&h, fd = data.get(), i, off = i * chunk, want, b = std::move(*bytes)] {
      if (auto w = WriteAt(fd, h.Data(), b, off); !w) return w;
      return MarkChunk(h, i, want);
    });
  }
  // The last chunk is still being written when the loop ends; without this wait Finish could
  // rename a file that lacks it.
  if (auto w = written(); !w) return w;

  if (auto m = Finish(local, h, data.get(), size); !m) return m;
  // If this fails, the local file is already complete but the markers remain. A next run under the
  // same task then opens a new, empty data file, whose length of 0 makes those markers count for
  // nothing.
  if (auto r = DownloadComplete(base, id); !r) return Fail(r.error());
  h.Drop();
  (void)WriteLocalRecord({.action = "download", .path = remote, .peer = base, .task = id, .size = size, .err = ""});
  return base::Ok();
}

}  // namespace

base::Status DownloadFile(const std::string& base, const std::string& remote_path, const std::string& local_path,
                          const ProgressFunc& progress, const std::vector<Option>& option_list) {
  const Options opts = Apply(option_list);
  auto lane = TakeLane(download_lane, opts.queue);
  std::error_code ec;
  // Comes before the lock, because the lock file lies in the same folder. A bare file name has no
  // parent and needs none.
  if (auto parent = fs::path(local_path).parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "mkdir " + parent.string() + ": " + ec.message()));
  }
  // Held across both passes, so no other download can take the target between them.
  auto lock = TargetLock::Take(local_path);
  if (!lock) return base::Fail(lock.error());
  auto first = DownloadPass(base, remote_path, local_path, progress, opts);
  if (first || !first.error().Is(ErrSourceChanged)) return first;
  // The parts belong to the old version of the source and are dropped before the second pass. If
  // the source changes again, that error goes to the caller.
  Helpers(local_path).Drop();
  return DownloadPass(base, remote_path, local_path, progress, opts);
}

}  // namespace netdisk::client
