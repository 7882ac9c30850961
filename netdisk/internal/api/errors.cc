/*
 * Turns the disk's errors into an HTTP status and a JSON body. Plain sentinels are recognised by
 * identity and their message is passed on. Errors with fields are built here by wrapping a private
 * tag as the cause and writing the values into the message, and Map later reads the values back
 * from that text. The wording in a constructor and in its branch of Map must therefore change
 * together. Whatever no branch recognises is logged and answered with a bare 500.
 */
#include "netdisk/internal/api/errors.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/mutex.h"
#include "netdisk/internal/names/files.h"
#include "netdisk/internal/task/task.h"

namespace netdisk::api {

// Callers and Map match these with Is. Their text reaches the client as the "error" field, so
// rewording one changes the API's replies.
const base::Error ErrEscapes("path escapes netdisk root");
const base::Error ErrInvalid("invalid argument");
const base::Error ErrNotFound("not found");
const base::Error ErrExists("target already exists");
const base::Error ErrIsDir("target is a directory");
const base::Error ErrOffsetBeyond("offset beyond end of file");

namespace {

// Tags that mark an error as one of the records with fields; the fields are read back from
// the message, which only the constructors below write.
const base::Error kChunkLen("chunk length mismatch");
const base::Error kMissing("missing chunks");
const base::Error kState("task state");
const base::Error kGone("source file changed");
const base::Error kLedger("task accounting inconsistent");

}  // namespace

base::Error Detail(const base::Error& sentinel, std::string_view detail) { return names::WithDetail(sentinel, detail); }

base::Error ChunkLenError(int64_t want, int64_t got) {
  return base::Error::WithCause(fmt::format("chunk length mismatch: want {} got {}", want, got), kChunkLen);
}

// Chunks 2 and 5 give "missing chunks: 2,5". An empty list leaves only the prefix, which Map turns
// into an empty array.
base::Error MissingError(const std::vector<int>& missing) {
  return base::Error::WithCause(fmt::format("missing chunks: {}", fmt::join(missing, ",")), kMissing);
}

base::Error StateError(const std::string& state) {
  return base::Error::WithCause("task is " + state, kState);
}

base::Error GoneError() { return base::Error::WithCause("source file changed", kGone); }

base::Error LedgerMismatchError(int64_t want, int64_t got) {
  return base::Error::WithCause(fmt::format("task accounting inconsistent: size {} but doneBytes {}", want, got),
                                kLedger);
}

// The first match wins, so an error that carries both a sentinel and an errno gets the sentinel's
// status. Method and path serve only the log line.
Mapped Map(const base::Error& err, std::string_view method, std::string_view path) {
  using J = nlohmann::ordered_json;
  const std::string& msg = err.Message();
  auto plain = [&](int status) { return Mapped{status, J{{"error", msg}}}; };
  if (err.Is(ErrEscapes) || err.Is(ErrInvalid) || err.Is(task::ErrInvalidTask)) return plain(400);
  if (err.Is(ErrNotFound) || err.Is(task::ErrTaskNotFound)) return plain(404);
  if (err.Is(ErrExists)) return plain(409);
  if (err.Is(ErrIsDir)) return plain(400);
  // The path's own fault, whatever call met it: a file where a folder must be, a name too long.
  if (const int e = err.Errno(); e == ENOTDIR || e == ENAMETOOLONG || e == EISDIR) return plain(400);
  // The disk filled under a write the room check let through (another writer took the space):
  // the caller is told what the check would have said, not "internal error".
  if (const int e = err.Errno(); e == ENOSPC || e == EDQUOT) return Mapped{507, J{{"error", "insufficient storage"}}};
  if (err.Is(ErrOffsetBeyond)) return plain(416);
  if (err.Is(kChunkLen)) {
    int64_t want = 0, got = 0;
    // The format repeats the constructor's text. Both numbers stay 0 if the message doesn't match
    // it.
    std::sscanf(msg.c_str(), "chunk length mismatch: want %" SCNd64 " got %" SCNd64, &want, &got);
    return Mapped{400, J{{"error", msg}, {"want", want}, {"got", got}}};
  }
  if (err.Is(kMissing)) {
    J list = J::array();
    // Past the prefix, "2,5" yields 2 up to the comma, then 5 with no comma left, which empties
    // the rest and ends the loop.
    std::string_view rest = std::string_view(msg).substr(std::string_view("missing chunks: ").size());
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      list.push_back(std::stoi(std::string(rest.substr(0, comma))));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return Mapped{409, J{{"error", msg}, {"missing", list}}};
  }
  // The state is whatever follows the prefix, so "task is paused" gives "paused".
  if (err.Is(kState)) return Mapped{409, J{{"error", msg}, {"state", msg.substr(std::string_view("task is ").size())}}};
  if (err.Is(kGone)) return Mapped{409, J{{"error", msg}, {"state", "gone"}}};
  if (err.Is(kLedger)) {
    int64_t want = 0, got = 0;
    std::sscanf(msg.c_str(), "task accounting inconsistent: size %" SCNd64 " but doneBytes %" SCNd64, &want, &got);
    return Mapped{409, J{{"error", msg}, {"want", want}, {"got", got}}};
  }
  // The real message goes only to the log, and the client gets a fixed text without internal
  // details.
  Log(fmt::format("netdisk: internal error on {} {}: {}", method, path, msg));
  return Mapped{500, J{{"error", "internal error"}}};
}

void Log(std::string_view line) {
  // One lock for all callers keeps lines from different threads from mixing.
  static base::Mutex mu;
  base::MutexLock lk(mu);
  std::cerr << line << '\n';
}

}  // namespace netdisk::api
