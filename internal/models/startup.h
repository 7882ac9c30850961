// Start-up of the database, called by the entry point right after the application log is
// set up: open tamsel.db beside the executable as started, create or adapt its tables,
// publish the handle and make sure an identity row exists.
#pragma once

#include <string>

#include "internal/models/db.h"

namespace pellora::models {

// The whole start-up for the running program. In a probe run (HALBROOK_PROBE_DRAG_DLL exactly
// "1") nothing is opened. An unreadable executable path logs "db path err: %v" and ends the
// process with 1; a database that cannot be opened or migrated logs and prints
// "数据库打开失败: <cause>" or "数据库迁移失败: <cause>" and ends the process with 1.
void InitDatabase();

// Open, migrate and publish the file at `path`, then EnsureIdentity. The failure text is the
// one InitDatabase prints.
base::Result<std::shared_ptr<DB>> StartDatabaseAt(const std::string& path, base::Clock& clock = base::Clock::Real());

// Inserts the first identity row when there is no live one: a random v4 UUID, the host name,
// a fresh Ed25519 key in base58, every other column at its default.
base::Status EnsureIdentity(DB& db);

}  // namespace pellora::models
