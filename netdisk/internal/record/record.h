// The audit trail: one JSON-lines file per local calendar day of what members did to the
// shared folder (completed transfers, new folders, renames, moves, deletions, restores, purges).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "netdisk/internal/names/timetext.h"

namespace netdisk::record {

struct Record {
  names::Time ts = names::kZeroTime;
  std::string action;
  std::string path;
  int64_t size = 0;  // left out of the JSON when 0
  std::string ip;
  std::string task;  // left out when empty
};

nlohmann::ordered_json ToJSON(const Record& r);

struct Query {
  int limit = 0;
  names::Time before = names::kZeroTime;  // zero: no bound
  std::string action = {};
  std::string ip = {};
  std::string path = {};  // substring, letter case counts
};

struct Page {
  std::vector<Record> records;
  std::string nextBefore;
};

class Store {
 public:
  explicit Store(std::string dir, base::Clock& clock = base::Clock::Real()) : dir_(std::move(dir)), clock_(clock) {}

  // A zero time becomes now; the action is required.
  base::Status Write(names::Time ts, const std::string& action, const std::string& path, int64_t size,
                     const std::string& ip, const std::string& task);
  base::Result<Page> List(const Query& q);
  // Removes the records strictly before `bound` (all with the zero time); the count removed.
  base::Result<int> Clear(names::Time bound);

 private:
  std::vector<std::string> DayFilesLocked(base::Status& st);

  const std::string dir_;
  base::Clock& clock_;
  base::Mutex mu_;
};

}  // namespace netdisk::record
