// Chunked uploads and downloads: both are transfer tasks advanced one chunk at a time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "netdisk/internal/api/errors.h"
#include "netdisk/internal/api/http.h"
#include "netdisk/internal/names/names.h"

namespace netdisk::api {
namespace {

using httplib::Request;
using httplib::Response;
using task::Task;

// Whole values become JSON integers, so 50.0 is sent as 50 while 37.5 stays a fraction.
Json Number(double v) {
  if (v == static_cast<double>(static_cast<int64_t>(v))) return static_cast<int64_t>(v);
  return v;
}

// `percent` counts chunks, not bytes: 1 of 4 chunks is 25 whatever their lengths. A task with no
// chunks reports 0 instead of dividing by zero.
Json Progress(const Task& t) {
  const int received = static_cast<int>(t.doneChunks.size());
  return Json{{"taskId", t.id},           {"state", t.state},
              {"name", t.name},           {"dir", t.dir},
              {"size", t.size},           {"chunkSize", t.chunkSize},
              {"totalChunks", t.totalChunks}, {"receivedChunks", received},
              {"receivedBytes", t.doneBytes},
              {"percent", Number(t.totalChunks > 0 ? static_cast<double>(received) / t.totalChunks * 100 : 0)}};
}

// The task named by `taskId`, or the reply already written.
std::optional<Task> LookupTask(const Deps& d, const Request& req, Response& res) {
  const std::string id = req.get_param_value("taskId");
  if (id.empty()) {
    Reply(res, 400, Json{{"error", "query parameter taskId is required"}});
    return std::nullopt;
  }
  auto t = d.Tasks->Get(id);
  // Another member's transfer is not there for this caller.
  if (t && !MayTouch(d, req, *t)) t.reset();
  // An unknown id and a task of another member meet here and get the same reply.
  if (!t) Fail(d, req, res, ErrNotFound);
  return t;
}

// Checks just that the value is an integer that fits an int. Whether it lies within the task's
// chunks is left to the handlers.
std::optional<int> IndexParam(const Request& req, Response& res) {
  auto v = IntParam(req, "index");
  if (!v || *v < INT32_MIN || *v > INT32_MAX) {
    Reply(res, 400, Json{{"error", "query parameter index must be an integer"}});
    return std::nullopt;
  }
  return static_cast<int>(*v);
}

// The task as the disk shows it: chunk files found whole but not yet listed are adopted
// (persisted); listed chunks whose file is missing or has another length are left out of
// the returned view (the stored task keeps them).
Task RepairedView(const Deps& d, Task t) {
  for (int i : t.Missing()) {
    if (d.Uploads->ChunkStable(t.id, i) == t.WantLen(i)) {
      // The chunk handler saves the file before marking it, so a stop between the two leaves a
      // whole chunk unlisted, and this picks it up. If marking fails, `t` stays as it was and the
      // chunk still counts as missing.
      if (auto m = d.Tasks->MarkChunk(t.id, i, t.WantLen(i))) t = *m;
    }
  }
  // Copied after adoption, so the view includes the chunks just listed; from here on only the view
  // changes.
  Task view = t;
  view.doneChunks.clear();
  for (int i : t.doneChunks) {
    if (d.Uploads->ChunkStable(t.id, i) == t.WantLen(i)) {
      view.doneChunks.push_back(i);
    } else {
      // Bytes have to shrink along with the list, because completion compares doneBytes with the
      // full size.
      view.doneBytes -= t.WantLen(i);
    }
  }
  return view;
}

// A member below its cap of pending tasks of `kind`; otherwise the 429 is written. The owner
// is not counted.
bool UnderCap(const Deps& d, const Request& req, Response& res, const char* kind) {
  // Without an IsOwner check configured, nobody is capped.
  if (!d.IsOwner || d.IsOwner(req)) return true;
  const std::string ip = CallerIP(req);
  size_t pending = 0;
  // The comparison adds 0 or 1 per task. Members are told apart by address, so callers sharing one
  // address share one cap.
  for (const auto& t : d.Tasks->List(kind, "")) pending += t.ip == ip;
  if (pending < kMaxPendingTasks) return true;
  Reply(res, 429, Json{{"error", fmt::format("too many pending {}s", kind)}, {"limit", kMaxPendingTasks}});
  return false;
}

// Cuts both times to whole seconds: 5.1 s and 5.9 s are equal, while 5.9 s and 6.1 s differ
// although they lie closer together.
bool SameSecondUTC(names::Time a, names::Time b) {
  using std::chrono::floor;
  using std::chrono::seconds;
  return floor<seconds>(a) == floor<seconds>(b);
}

// Opens an upload task: checks the name, the target and the room for it, and stages its chunks.
void InitUpload(const Deps& d, const Request& req, Response& res) {
  // The checks run before anything is stored, and the steps that create state come last, so a
  // refused request leaves no task behind. Each failed step writes its own reply and ends the
  // function.
  auto body = DecodeBody(req, res);
  if (!body) return;
  std::string name, dir;
  int64_t size = 0, chunk = 0;
  try {
    Field(*body, "name", name);
    Field(*body, "dir", dir);
    Field(*body, "size", size);
    Field(*body, "chunkSize", chunk);
  } catch (const nlohmann::json::exception& e) {
    return Reply(res, 400, Json{{"error", e.what()}});
  }
  // An empty result means nothing usable was left of the name.
  const std::string clean = names::Sanitize(name);
  if (clean.empty()) return Reply(res, 400, Json{{"error", ErrInvalid.Message() + ": invalid file name"}});
  // The room check further down doubles the size and relies on it not being negative. A size above
  // half of INT64_MAX is raised to INT64_MAX there, since doubling it would overflow.
  if (size < 0) return Reply(res, 400, Json{{"error", ErrInvalid.Message() + ": size must not be negative"}});
  if (chunk > task::kMaxChunkSize)
    return Reply(res, 400, Json{{"error", "chunkSize exceeds limit"}, {"limit", task::kMaxChunkSize}});
  const std::string path = JoinRel(dir, clean);
  // The resolved target is used just for the checks; the task keeps `path`, joined from the folder
  // as sent and the cleaned name.
  auto target = ResolveCreatePath(path);
  if (!target) return Fail(d, req, res, target.error());
  // Refuses a target that leads out of the root now, before the client has sent a single chunk.
  if (auto st = d.Files->CheckBeneath(*target); !st) return Fail(d, req, res, st.error());
  if (!UnderCap(d, req, res, task::kUpload)) return;
  Task tmpl;
  tmpl.kind = task::kUpload;
  tmpl.state = task::kQueued;
  tmpl.name = clean;
  tmpl.dir = dir;
  tmpl.path = path;
  tmpl.size = size;
  tmpl.chunkSize = chunk;
  tmpl.ip = CallerIP(req);
  if (auto st = task::Registry::Check(tmpl); !st) return Fail(d, req, res, st.error());
  // Staged chunks and the merged copy are both on disk until the merge ends. Checked before
  // the task file is written: on a full disk that write would fail as an internal error.
  if (!CheckRoom(d, req, res, size > INT64_MAX / 2 ? INT64_MAX : 2 * size)) return;
  // Create comes before Prepare because the staging area is keyed by the new task's id.
  auto t = d.Tasks->Create(tmpl);
  if (!t) return Fail(d, req, res, t.error());
  // A task without a staging area could not take chunks and would still count towards the member's
  // cap, so it is deleted again.
  if (auto st = d.Uploads->Prepare(t->id); !st) {
    (void)d.Tasks->Delete(t->id);
    return Fail(d, req, res, st.error());
  }
  Reply(res, 200, Progress(*t));
}

void RegisterUploads(httplib::Server& srv,
                     const std::function<httplib::Server::Handler(httplib::Server::Handler, std::vector<Guard>)>& wrap,
                     const Deps& d) {
  srv.Post("/api/upload/init", wrap([d](const Request& req, Response& res) { InitUpload(d, req, res); }, {d.G.Upload}));

  // The chunk body is streamed to disk, so it is read by the handler itself, after the guard.
  Guard upload = d.G.Upload;
  srv.Post("/api/upload/chunk", [d, upload](const Request& req, Response& res, const httplib::ContentReader& reader) {
    // `wrap` produces a plain handler without a content reader, so the guard is called by hand. On
    // false the handler just returns and leaves the reply to the guard.
    if (!upload(req, res)) return;
    auto t = LookupTask(d, req, res);
    if (!t) return;
    if (t->kind != task::kUpload) return Reply(res, 400, Json{{"error", "task is not an upload"}});
    // Tested before the body is read, so a task in a state that takes no chunks is refused without
    // writing to disk.
    if (!t->CanAcceptChunk()) return Fail(d, req, res, StateError(t->state));
    auto index = IndexParam(req, res);
    if (!index) return;
    // WantLen is meaningful just for a chunk that exists, so an index out of range skips the room
    // check and is left to SaveChunk.
    if (*index >= 0 && *index < t->totalChunks && !CheckRoom(d, req, res, t->WantLen(*index))) return;
    // SaveChunk receives a function that pulls the body piece by piece into its sink. When the
    // sink returns false, that result goes back to the reader and stops the reading.
    auto n = d.Uploads->SaveChunk(*t, *index, [&](const std::function<bool(const char*, size_t)>& sink) {
      return reader([&](const char* p, size_t len) { return sink(p, len); });
    });
    if (!n) return Fail(d, req, res, n.error());
    // Marked after the file is saved; the other way round, a failed save would leave a chunk
    // listed that is not on disk.
    auto marked = d.Tasks->MarkChunk(t->id, *index, *n);
    if (!marked) return Fail(d, req, res, marked.error());
    Reply(res, 200, Json{{"chunkBytes", *n}, {"progress", Progress(*marked)}});
  });

  srv.Get("/api/upload/status", [d](const Request& req, Response& res) {
    auto t = LookupTask(d, req, res);
    if (!t) return;
    if (t->kind != task::kUpload) return Reply(res, 400, Json{{"error", "task is not an upload"}});
    // Both parts of the reply come from one repaired view, so the counts and the chunk list agree
    // and a client can resume from them.
    Task view = RepairedView(d, *t);
    Reply(res, 200, Json{{"progress", Progress(view)}, {"receivedChunks", view.doneChunks}});
  });

  srv.Post("/api/upload/complete", wrap([d](const Request& req, Response& res) {
    auto t = LookupTask(d, req, res);
    if (!t) return;
    if (t->kind != task::kUpload) return Reply(res, 400, Json{{"error", "task is not an upload"}});
    // Two completions of one task: one merges, the other finds the task gone.
    if (!d.Uploads->BeginComplete(t->id)) return Fail(d, req, res, ErrNotFound);
    // Releases the claim on each return below. It may exist only once BeginComplete has succeeded,
    // or the losing request would release the winner's claim. The id is a copy because `t` is
    // assigned again underneath.
    struct End {
      const Deps& d;
      std::string id;
      ~End() { d.Uploads->EndComplete(id); }
    } end{d, t->id};
    // The first lookup happened before the claim, and another completion may have finished and
    // deleted the task in between, so it is read again.
    t = d.Tasks->Get(t->id);
    if (!t) return Fail(d, req, res, ErrNotFound);
    std::string sha;
    bool overwrite = false;
    // The body is optional. If it does not parse, the defaults stand; if `overwrite` has the wrong
    // type, a `sha256` already read is kept.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_discarded()) {
      try {
        Field(body, "sha256", sha);
        Field(body, "overwrite", overwrite);
      } catch (const nlohmann::json::exception&) {
      }
    }
    // Judged by what is on disk: a chunk that is listed but whose file has disappeared is reported
    // as missing, so the client can send it again.
    Task view = RepairedView(d, *t);
    if (auto missing = view.Missing(); !missing.empty()) return Fail(d, req, res, MissingError(missing));
    if (view.doneBytes != view.size) return Fail(d, req, res, LedgerMismatchError(view.size, view.doneBytes));
    // Room for one copy is enough here, because the staged chunks already take up their share.
    if (!CheckRoom(d, req, res, view.size)) return;
    // Task and chunks are removed only after the merge has succeeded, so a failed completion can
    // be tried again.
    auto file = d.Uploads->Merge(view, sha, overwrite);
    if (!file) return Fail(d, req, res, file.error());
    // The file is already in place, so failing to delete the task is logged and the client still
    // gets its success.
    if (auto st = d.Tasks->Delete(t->id); !st && !st.error().Is(task::ErrTaskNotFound))
      Log(fmt::format("netdisk: internal error on {} {}: {}", req.method, req.path, st.error().Message()));
    (void)d.Uploads->Discard(t->id);
    // The record carries the address that opened the upload, which may differ from the one
    // completing it.
    WriteRecord(d, "upload", *file, t->size, t->ip, t->id);
    Reply(res, 200, Json{{"file", *file}});
  }, {d.G.Upload}));

  srv.Delete("/api/upload/abort", [d](const Request& req, Response& res) {
    const std::string id = req.get_param_value("taskId");
    if (id.empty()) return Reply(res, 400, Json{{"error", "query parameter taskId is required"}});
    // An unknown id is not refused: the delete below tolerates it and Discard still runs, so
    // repeating an abort also answers 200.
    if (auto t = d.Tasks->Get(id); t && !MayTouch(d, req, *t)) return Fail(d, req, res, ErrNotFound);
    else if (t && t->kind != task::kUpload) return Reply(res, 400, Json{{"error", "task is not an upload"}});
    if (auto st = d.Tasks->Delete(id); !st && !st.error().Is(task::ErrTaskNotFound))
      return Fail(d, req, res, st.error());
    (void)d.Uploads->Discard(id);
    Reply(res, 200, Json{{"aborted", id}});
  });
}

void RegisterDownloads(httplib::Server& srv,
                       const std::function<httplib::Server::Handler(httplib::Server::Handler, std::vector<Guard>)>& wrap,
                       const Deps& d) {
  const Root& files = *d.Files;
  srv.Post("/api/download/init", wrap([d, &files](const Request& req, Response& res) {
    auto body = DecodeBody(req, res);
    if (!body) return;
    std::string path;
    int64_t chunk = 0;
    try {
      Field(*body, "path", path);
      Field(*body, "chunkSize", chunk);
    } catch (const nlohmann::json::exception& e) {
      return Reply(res, 400, Json{{"error", e.what()}});
    }
    auto rel = ResolveRel(path);
    if (!rel) return Fail(d, req, res, rel.error());
    auto info = files.Stat(*rel);
    if (!info) return Fail(d, req, res, info.error());
    if (info->isDir) return Fail(d, req, res, ErrIsDir);
    // Applied before the upper limit is tested, so the task is created with a positive chunk size.
    if (chunk <= 0) chunk = task::kDefaultChunkSize;
    if (chunk > task::kMaxChunkSize)
      return Reply(res, 400, Json{{"error", "chunkSize exceeds limit"}, {"limit", task::kMaxChunkSize}});
    if (!UnderCap(d, req, res, task::kDownload)) return;
    Task tmpl;
    tmpl.kind = task::kDownload;
    tmpl.state = task::kQueued;
    tmpl.name = info->name;
    tmpl.dir = DirOf(path);
    tmpl.path = NormalizeRel(path);
    tmpl.size = info->size;
    // Size and modification time are a snapshot. The chunk handler compares the file with them, so
    // that one download does not mix two versions.
    tmpl.modTime = info->modTime;
    tmpl.chunkSize = chunk;
    tmpl.ip = CallerIP(req);
    auto t = d.Tasks->Create(tmpl);
    if (!t) return Fail(d, req, res, t.error());
    Reply(res, 200, Progress(*t));
  }, {d.G.Download}));

  srv.Get("/api/download/chunk", wrap([d, &files](const Request& req, Response& res) {
    auto t = LookupTask(d, req, res);
    if (!t) return;
    if (t->kind != task::kDownload) return Reply(res, 400, Json{{"error", "task is not a download"}});
    if (!t->CanAcceptChunk()) return Fail(d, req, res, StateError(t->state));
    auto index = IndexParam(req, res);
    if (!index) return;
    // The length and offset below are computed from the index, so it has to be in range first.
    if (*index < 0 || *index >= t->totalChunks) return Reply(res, 400, Json{{"error", "chunk index out of range"}});
    auto rel = ResolveRel(t->path);
    if (!rel) return Fail(d, req, res, rel.error());
    // Opened once: the check and the read see the same file.
    auto fd = files.OpenBeneath(*rel, O_RDONLY);
    struct stat st{};
    // A file that has disappeared is treated like one that changed. Other open errors are returned
    // as they are and leave the task in place.
    bool changed = !fd && fd.error().Is(ErrNotFound);
    if (!fd && !changed) return Fail(d, req, res, fd.error());
    if (fd) {
      if (::fstat(fd->get(), &st) != 0) return Fail(d, req, res, LookupError("stat", *rel, errno));
      if (S_ISDIR(st.st_mode)) return Fail(d, req, res, ErrIsDir);
      // The size must match exactly, the time to the second.
      changed = st.st_size != t->size || !SameSecondUTC(InfoFromStat("", st).modTime, t->modTime);
    }
    // Chunks already sent belong to the old content, so the task is dropped and the client has to
    // start a new download.
    if (changed) {
      (void)d.Tasks->Delete(t->id);
      return Fail(d, req, res, GoneError());
    }
    const int64_t want = t->WantLen(*index);
    // Worked out in 64 bits: index 3000 with chunks of 1048576 bytes starts at 3145728000, past
    // the range of a 32-bit int.
    const int64_t offset = static_cast<int64_t>(*index) * t->chunkSize;
    // An empty chunk is marked at once, as there is nothing to stream. Without this branch an
    // empty file would fail the next test, since offset 0 is not below size 0.
    if (want == 0) {
      res.set_content("", "application/octet-stream");
      (void)d.Tasks->MarkChunk(t->id, *index, 0);
      return;
    }
    if (offset >= st.st_size) return Fail(d, req, res, ErrOffsetBeyond);
    const int64_t len = std::min(want, st.st_size - offset);
    // A range is of the chunk, served exactly; the chunk counts as sent only when whole.
    const ByteRange r = ParseByteRange(req.get_header_value("Range"), len);
    if (r.kind == ByteRange::kUnsatisfiable) {
      // The size named is the chunk's, because clients address ranges within a chunk and not
      // within the file.
      res.set_header("Content-Range", fmt::format("bytes */{}", len));
      return Reply(res, 416, Json{{"error", "range not satisfiable"}, {"size", len}});
    }
    if (r.kind == ByteRange::kPart) {
      res.status = 206;
      // The last position is inclusive, hence the minus one: off 100 and len 50 in a chunk of 1000
      // give "bytes 100-149/1000".
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", r.off, r.off + r.len - 1, len));
      // The range's offset is added to the chunk's to get the position in the file. No callback is
      // passed, so a part does not mark the chunk.
      return SendFileRange(res, std::move(*fd), offset + r.off, r.len, "application/octet-stream");
    }
    // The callback may run after this handler has returned, so it captures plain copies instead of
    // referring to `t` or `index`.
    const std::string id = t->id;
    const int idx = *index;
    // Counted only when every byte was handed to the reply stream.
    SendFileRange(res, std::move(*fd), offset, len, "application/octet-stream", [d, id, idx, len](bool all_sent) {
      if (all_sent) (void)d.Tasks->MarkChunk(id, idx, len);
    });
  }, {d.G.Download}));

  srv.Post("/api/download/complete", wrap([d](const Request& req, Response& res) {
    auto t = LookupTask(d, req, res);
    if (!t) return;
    if (t->kind != task::kDownload) return Reply(res, 400, Json{{"error", "task is not a download"}});
    // The stored list is enough here: a download has no staged files to compare it with.
    if (auto missing = t->Missing(); !missing.empty()) return Fail(d, req, res, MissingError(missing));
    // Unlike for uploads, a task already gone is an error here, so of two completions just the one
    // that deletes the task writes the record.
    if (auto st = d.Tasks->Delete(t->id); !st) return Fail(d, req, res, st.error());
    WriteRecord(d, "download", t->path, t->size, t->ip, t->id);
    Reply(res, 200, Json{{"completed", t->id}});
  }, {d.G.Download}));
}

}  // namespace

void RegisterTransfers(httplib::Server& srv,
                       const std::function<httplib::Server::Handler(httplib::Server::Handler, std::vector<Guard>)>& wrap,
                       const Deps& d) {
  RegisterUploads(srv, wrap, d);
  RegisterDownloads(srv, wrap, d);
}

}  // namespace netdisk::api
