// The four record types of tamsel.db and the queries the client runs on them. Uuid, Token
// and AutoLink share a header (id, created_at, updated_at, deleted_at) and are deleted
// softly: a delete sets deleted_at and every read, update and delete skips such rows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/models/db.h"

namespace pellora::models {

struct Model {
  uint64_t ID = 0;
  base::WallTime CreatedAt{};
  base::WallTime UpdatedAt{};
  std::optional<base::WallTime> DeletedAt;
};

// The device's identity and switches; one live row, readers take the first.
struct Uuid : Model {
  std::string UUid;
  std::string Name;
  std::string PrivateKey;  // base58 here; sealed in the column
  bool LogStatus = false;
  bool Broadcast = false;
  bool TransferWindow = false;  // a zero value inserts the column default, true
  bool RelayState = false;
  bool NetdiskShare = false;  // likewise true on insert
  bool ContextMenu = false;
  int64_t DeviceId = 0;
  int64_t ConnectType = 0;
  std::string GrpcAddress;

  // Reads the first live row into this record.
  base::Status GetConfig(DB& db);
};

// One remembered network.
struct Token : Model {
  std::string Token_;  // column "token"
  std::string AreaName;
  std::string NickName;
  std::string AreaId;
  std::optional<base::WallTime> LastLink;
  std::string DeviceName;
  std::string GrpcAddress;
};
// The form the page receives.
nlohmann::ordered_json TokenJSON(const Token& t);

struct AutoLink : Model {
  std::string Token_;
  std::string NetworkId;
};

struct Config {
  std::string Name;
  std::string Value;
};

// Creates missing tables, columns and indexes, in the order uuids, tokens, auto_links,
// configs; existing rows stay.
base::Status Migrate(DB& db);

// A column value for UpdateUUID.
using Value = std::variant<std::nullptr_t, bool, int64_t, std::string, base::WallTime>;

// Uuid rows.
base::Result<std::vector<Uuid>> LiveUuids(DB& db);
base::Result<std::optional<Uuid>> FirstUuid(DB& db);
// Inserts `u` (ID and times set on success); zero-valued fields take their column defaults.
base::Status CreateUuid(DB& db, Uuid& u);
// Writes the given columns of live row `id`, false and 0 included. Column names are checked
// against the table's: "unknown column %q" and nothing written otherwise.
base::Status UpdateUUID(DB& db, uint64_t id, const std::map<std::string, Value>& columns);
// The same for the first live row, found and written in one statement (so in one busy budget);
// "record not found" when there is none.
base::Status UpdateFirstUuid(DB& db, const std::map<std::string, Value>& columns);
base::Status DeleteUuid(DB& db, uint64_t id);

// Token rows.
base::Status CreateToken(DB& db, Token& t);
// Writes the non-zero fields of `t` to live row `id`.
base::Status UpdateToken(DB& db, uint64_t id, const Token& t);
base::Result<std::optional<Token>> FindToken(DB& db, const std::string& areaId, const std::string& grpcAddress);
base::Result<std::vector<Token>> TokensOf(DB& db, const std::string& grpcAddress);
base::Status DeleteToken(DB& db, uint64_t id);
// The same on a connection a transaction holds (DB::Tx). The newest is the row with the latest
// last time; SQLite orders rows without one last.
std::optional<Token> FindTokenOn(SQLite::Database& c, const std::string& areaId, const std::string& grpcAddress);
std::optional<Token> NewestTokenOn(SQLite::Database& c, const std::string& grpcAddress);
void UpdateTokenOn(SQLite::Database& c, uint64_t id, const Token& t, base::WallTime now);

// Config rows are replaced, never soft-deleted.
base::Status SaveConfig(DB& db, const Config& c);
base::Result<std::optional<std::string>> GetConfigValue(DB& db, const std::string& name);

// Helpers the services use on one handle.
class DBHelper {
 public:
  explicit DBHelper(std::shared_ptr<DB> db) : db_(std::move(db)) {}
  // Updates the live row of network `areaId` under t.GrpcAddress with t's non-empty fields,
  // or inserts t when there is none.
  base::Status CreateOrUpdateToken(const Token& t, const std::string& areaId);
  base::Status UpdateUUID(uint64_t id, const std::map<std::string, Value>& columns);

 private:
  std::shared_ptr<DB> db_;
};

}  // namespace pellora::models
