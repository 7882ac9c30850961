/*
 * Brings up the database and ends the process when that fails. InitDatabase works out the path and
 * hands it to StartDatabaseAt, which logs and returns open and migration failures, leaving the
 * exit to its caller. EnsureIdentity runs last, as it needs the migrated tables.
 */
#include "internal/models/startup.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/models/records.h"
#include "shared/keys/keys.h"
#include "pkg/log.h"
#include "pkg/os.h"

namespace pellora::models {

namespace {

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  // 36 characters of UUID text and the terminating NUL.
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

[[noreturn]] void Stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

}  // namespace

base::Status EnsureIdentity(DB& db) {
  auto live = LiveUuids(db);
  if (live && !live->empty()) return base::Ok();
  auto kp = vendral::crypto::GenerateKeyPair();
  if (!kp) return base::Fail(kp.error());
  Uuid u;
  u.UUid = NewUUID();
  u.Name = pkg::GetOsName();
  u.PrivateKey = vendral::crypto::PrivateKeyToBase58(kp->private_key);
  // A failed insert is left to the cloud session set-up, which makes the row when missing.
  if (auto st = CreateUuid(db, u); !st) pkg::AppLog().Warnf("creating the identity row failed: {}", st.error().What());
  return base::Ok();
}

base::Result<std::shared_ptr<DB>> StartDatabaseAt(const std::string& path, base::Clock& clock) {
  auto db = DB::Open(path, clock);
  if (!db) {
    pkg::AppLog().Errorf("数据库打开失败: {}", db.error().What());
    return base::Fail(base::Error::WithCause("数据库打开失败: " + db.error().Message(), db.error()));
  }
  if (auto st = Migrate(**db); !st) {
    pkg::AppLog().Errorf("数据库迁移失败: {}", st.error().What());
    return base::Fail(base::Error::WithCause("数据库迁移失败: " + st.error().Message(), st.error()));
  }
  // Published only once the tables are in their present form, so users of the published handle do
  // not meet an old schema.
  PublishDB(*db);
  if (auto st = EnsureIdentity(**db); !st) return base::Fail(st.error());
  return *db;
}

void InitDatabase() {
  const char* probe = std::getenv("HALBROOK_PROBE_DRAG_DLL");
  if (probe != nullptr && std::strcmp(probe, "1") == 0) return;
  // Links are not resolved: started through bin/pellora, a link to real/pellora, the database is
  // bin/tamsel.db.
  auto exe = pkg::ExecutablePathAsStarted();
  if (!exe) {
    pkg::AppLog().Errorf("db path err: {}", exe.error().What());
    std::exit(1);
  }
  auto db = StartDatabaseAt(pkg::DirName(*exe) + "/tamsel.db");
  if (!db) Stop(db.error().Message());
}

}  // namespace pellora::models
