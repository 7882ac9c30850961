// The local records file: one JSON line per finished transfer, in the user's configuration
// folder ($XDG_CONFIG_HOME/netdisk/records.jsonl, ~/.config when that is unset).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "netdisk/internal/names/timetext.h"

namespace netdisk::client {

struct LocalRecord {
  names::Time ts = names::kZeroTime;  // zero: now
  std::string action;                 // required
  std::string path;
  std::string peer;
  std::string task;  // left out when empty, as are size 0 and err
  int64_t size = 0;
  std::string err;
};

// "netdisk client: locate config dir: ..." when there is no configuration folder.
base::Result<std::string> LocalRecordsFile();
// Appends one line in one write under a process-wide lock.
base::Status WriteLocalRecord(LocalRecord rec);

}  // namespace netdisk::client
