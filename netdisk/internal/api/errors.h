// The network disk's refusals and the one mapping of every failure to an HTTP reply. Each
// sentinel is found by identity, however it was wrapped ("invalid argument: invalid name ...").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace netdisk::api {

extern const base::Error ErrEscapes;         // "path escapes netdisk root"
extern const base::Error ErrInvalid;         // "invalid argument"
extern const base::Error ErrNotFound;        // "not found"
extern const base::Error ErrExists;          // "target already exists"
extern const base::Error ErrIsDir;           // "target is a directory"
extern const base::Error ErrOffsetBeyond;    // "offset beyond end of file"

// "<sentinel>: <detail>", found by Is(sentinel).
base::Error Detail(const base::Error& sentinel, std::string_view detail);

// Failures that carry fields for the reply.
base::Error ChunkLenError(int64_t want, int64_t got);
base::Error MissingError(const std::vector<int>& missing);
base::Error StateError(const std::string& state);
base::Error GoneError();
base::Error LedgerMismatchError(int64_t want, int64_t got);

struct Mapped {
  int status = 500;
  nlohmann::ordered_json body;
};

// The mapping: 400/404/409/416 for the sentinels and records above, 400 for a call that failed
// on the path itself (ENOTDIR, ENAMETOOLONG, EISDIR: the message names the path); anything else is logged
// with the request's method and path and answered 500 "internal error" without its cause.
Mapped Map(const base::Error& err, std::string_view method, std::string_view path);

// The one place the disk's log lines ("netdisk: ...") leave the process.
void Log(std::string_view line);

}  // namespace netdisk::api
