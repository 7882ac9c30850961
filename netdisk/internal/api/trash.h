// The recycle bin: deleting moves the entry into trash/<id>/payload beside a meta.json, so the
// owner can restore or purge it; a clean-up task purges by age and total size.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "netdisk/internal/api/root.h"
#include "netdisk/internal/names/timetext.h"

namespace netdisk::api {

struct TrashItem {
  std::string id;
  std::string path;
  bool isDir = false;
  int64_t size = 0;
  names::Time deletedAt = names::kZeroTime;
  std::string ip;
};

nlohmann::ordered_json ToJSON(const TrashItem& item);

struct TrashPage {
  std::vector<TrashItem> items;
  std::string nextBefore;
};

class Trash {
 public:
  Trash(std::string root, base::Clock& clock = base::Clock::Real()) : root_(std::move(root)), clock_(clock) {}

  base::Result<TrashItem> Move(const Root& files, std::string_view rel, const std::string& ip);
  base::Result<TrashItem> Get(const std::string& id);
  // Newest first; a limit outside 1..200 is 50; with a bound only items deleted before it.
  base::Result<TrashPage> List(int limit, names::Time before);
  base::Result<std::string> Restore(const Root& files, const std::string& id);
  base::Status Purge(const std::string& id);
  // Purges the newest 200 items; the number purged.
  base::Result<int> Clear();
  // Purges items older than `max_age`, then the oldest while the total exceeds `max_size`.
  // Every item counts, not just the newest 200: the oldest must not escape the size cap.
  int Enforce(std::chrono::seconds max_age, int64_t max_size);

  // At mount: drops records whose payload is not there (a delete or restore a crash cut
  // short) and gives a payload without a record one of its own. The number of items mended.
  int Repair();

  const std::string& Dir() const { return root_; }

 private:
  std::vector<TrashItem> All();
  base::Status PurgeLocked(const std::string& id);

  const std::string root_;
  base::Clock& clock_;
  base::Mutex mu_;
};

}  // namespace netdisk::api
