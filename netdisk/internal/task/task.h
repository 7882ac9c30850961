// A transfer task: the persistent record of one upload or download, how it is cut into chunks
// and which chunks are done. Tasks are what make transfers resumable across restarts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "netdisk/internal/names/timetext.h"

namespace netdisk::task {

using Kind = std::string;   // "upload" or "download"
using State = std::string;  // "queued", "active" or "paused"

inline constexpr const char* kUpload = "upload";
inline constexpr const char* kDownload = "download";
inline constexpr const char* kQueued = "queued";
inline constexpr const char* kActive = "active";
inline constexpr const char* kPaused = "paused";

inline constexpr int64_t kDefaultChunkSize = 4 << 20;
inline constexpr int64_t kMaxChunkSize = 64 << 20;
inline constexpr int64_t kMaxChunks = 1 << 20;

extern const base::Error ErrTaskNotFound;  // "task not found"
extern const base::Error ErrInvalidTask;   // "invalid task"

struct Task {
  std::string id;
  Kind kind;
  State state;
  std::string name;
  std::string dir;
  std::string path;
  int64_t size = 0;
  int64_t chunkSize = 0;
  int totalChunks = 0;
  std::vector<int> doneChunks;
  int64_t doneBytes = 0;
  std::string ip;
  names::Time modTime = names::kZeroTime;
  names::Time createdAt = names::kZeroTime;
  names::Time updatedAt = names::kZeroTime;

  // Expected length of chunk i: the chunk size, or the rest of the file when smaller, never < 0.
  int64_t WantLen(int64_t i) const;
  // Indices from 0 to totalChunks-1 not in doneChunks, ascending.
  std::vector<int> Missing() const;
  double Percent() const;
  bool CanAcceptChunk() const { return state == kActive; }
  bool Has(int index) const;
};

nlohmann::ordered_json ToJSON(const Task& t);
base::Result<Task> FromJSON(const nlohmann::json& j);

// Counts and sizes read from JSON are whole numbers: anything else (a fraction, an exponent
// beyond every integer's range) throws the type error a wrong type throws, naming `field`.
// Converting such a number was undefined.
void CheckWhole(const nlohmann::json& v, const char* field);

// 16 lower-case hexadecimal characters from the cryptographic random source.
std::string NewID();

// A staging/task ID that is safe as one file name: non-empty, at most 32 characters, none of
// ".", "/", "\".
bool SafeID(std::string_view id);

// A decimal random number for temporary file names.
std::string RandomDigits();

}  // namespace netdisk::task
