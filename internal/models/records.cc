/*
 * Maps the uuids, tokens and configs tables to records and back. Reads run a SELECT with a fixed
 * column order and decode by position; record writes gather column and value pairs in an
 * Assignments, whose names become SQL text while the values are bound. Functions that take a DB
 * borrow a connection through With or Write; those ending in On work on a connection the caller
 * holds, so a lookup and a write can share a transaction. Private keys go through Seal on the way
 * in and Unseal on the way out, and a clear key met by a read is written back sealed.
 */
#include "internal/models/records.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "base/time_text.h"
#include "internal/models/seal.h"
#include "pkg/log.h"

namespace pellora::models {

// UuidAssignments checks caller-supplied column names against this list before they enter SQL
// text.
const std::vector<std::string>& UuidColumns();  // schema.cc

namespace {

// An INSERT or UPDATE assembled from (column, value) pairs; values are always bound.
struct Assignments {
  // columns[i] belongs to values[i], which is why Add appends to both. Names are put between
  // backticks unescaped, so they must be literals or names already checked.
  std::vector<std::string> columns;
  std::vector<Value> values;
  void Add(std::string col, Value v) {
    columns.push_back(std::move(col));
    values.push_back(std::move(v));
  }
};

// The variant's active member picks the SQLite type. `i` counts from 1, as SQLite numbers its
// placeholders.
void Bind(SQLite::Statement& s, int i, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Binding an index without a value stores NULL.
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          s.bind(i);
        } else if constexpr (std::is_same_v<T, bool>) {
          s.bind(i, static_cast<int64_t>(x ? 1 : 0));
        } else if constexpr (std::is_same_v<T, int64_t>) {
          s.bind(i, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          s.bind(i, x);
        } else {
          // What is left is WallTime, stored as text. A type added to Value needs a branch of its
          // own above.
          s.bind(i, TimeText(x));
        }
      },
      v);
}

// Two columns give "INSERT INTO `tokens` (`created_at`,`token`) VALUES (?,?)". `a` must not be
// empty, since SQLite rejects an empty column list; the callers here always add created_at.
uint64_t Insert(SQLite::Database& c, const char* table, const Assignments& a) {
  std::vector<std::string> names, marks;
  for (const auto& col : a.columns) {
    names.push_back(fmt::format("`{}`", col));
    marks.push_back("?");
  }
  SQLite::Statement s(c, fmt::format("INSERT INTO `{}` ({}) VALUES ({})", table, fmt::join(names, ","),
                                     fmt::join(marks, ",")));
  for (size_t i = 0; i < a.values.size(); i++) Bind(s, static_cast<int>(i + 1), a.values[i]);
  s.exec();
  // SQLite keeps the last rowid per connection, so it has to be read from `c` before anything else
  // inserts there.
  return static_cast<uint64_t>(c.getLastInsertRowid());
}

// Writes `a` to the rows `where` picks (its one placeholder bound to `id` when given); the
// number of rows changed.
int UpdateWhere(SQLite::Database& c, const char* table, std::string_view where, const Assignments& a,
                std::optional<uint64_t> id) {
  std::vector<std::string> sets;
  for (const auto& col : a.columns) sets.push_back(fmt::format("`{}`=?", col));
  SQLite::Statement s(c, fmt::format("UPDATE `{}` SET {} WHERE {}", table, fmt::join(sets, ","), where));
  // The SET placeholders come first, so after n values `i` stands at n+1, the placeholder in
  // `where`: with two assignments the id is bound at 3.
  int i = 1;
  for (const auto& v : a.values) Bind(s, i++, v);
  if (id) s.bind(i, static_cast<int64_t>(*id));
  return s.exec();
}

// An id that is missing or soft-deleted matches no row, which is not an error: nothing changes and
// the count is dropped.
void UpdateLive(SQLite::Database& c, const char* table, uint64_t id, const Assignments& a) {
  UpdateWhere(c, table, "`id`=? AND `deleted_at` IS NULL", a, id);
}

// The check on deleted_at keeps the time of the first delete when a row is deleted twice.
void SoftDelete(SQLite::Database& c, const char* table, uint64_t id, base::WallTime now) {
  SQLite::Statement s(c, fmt::format("UPDATE `{}` SET `deleted_at`=? WHERE `id`=? AND `deleted_at` IS NULL", table));
  s.bind(1, TimeText(now));
  s.bind(2, static_cast<int64_t>(id));
  s.exec();
}

// NULL and text that does not parse both become the zero time, so one bad stamp does not fail the
// whole read.
base::WallTime TimeOf(const SQLite::Column& col) {
  if (col.isNull()) return {};
  auto t = ParseTimeText(col.getString());
  return t ? *t : base::WallTime{};
}

std::optional<base::WallTime> OptTimeOf(const SQLite::Column& col) {
  if (col.isNull()) return std::nullopt;
  auto t = ParseTimeText(col.getString());
  if (!t) return std::nullopt;
  return *t;
}

// Expects kHeaderSelect as the first four columns of the statement. Both selects here skip rows
// with deleted_at set, so DeletedAt comes back empty from them.
void ReadHeader(SQLite::Statement& s, Model& m) {
  m.ID = static_cast<uint64_t>(s.getColumn(0).getInt64());
  m.CreatedAt = TimeOf(s.getColumn(1));
  m.UpdatedAt = TimeOf(s.getColumn(2));
  m.DeletedAt = OptTimeOf(s.getColumn(3));
}

// Takes up columns 0 to 3, so a record's own columns start at 4. Adding one here shifts the
// indexes in ReadHeader, SelectUuids and ReadToken.
constexpr const char* kHeaderSelect = "`id`,`created_at`,`updated_at`,`deleted_at`";

// The private key column as stored: sealed, or (written before sealing) clear.
struct StoredKey {
  // Filled just for keys found in the clear; `clear` is kept so that the sealing UPDATE can check
  // the column still holds it.
  uint64_t id;
  std::string clear;
};

// Reads live rows in id order. Clear keys are queued in `toSeal` instead of being rewritten inside
// the loop, so this stays a pure read and the caller writes once the statement is finished. With
// `firstOnly` just the first row is read, and so at most one key is queued.
std::vector<Uuid> SelectUuids(SQLite::Database& c, std::vector<StoredKey>& toSeal, bool firstOnly) {
  SQLite::Statement s(c, fmt::format("SELECT {},`uuid`,`name`,`private_key`,`log_status`,`broadcast`,`transfer_window`,"
                                     "`relay_state`,`netdisk_share`,`context_menu`,`device_id`,`connect_type`,"
                                     "`grpc_address` FROM `uuids` WHERE `deleted_at` IS NULL ORDER BY `id`{}",
                                     kHeaderSelect, firstOnly ? " LIMIT 1" : ""));
  std::vector<Uuid> out;
  while (s.executeStep()) {
    Uuid u;
    ReadHeader(s, u);
    u.UUid = s.getColumn(4).getString();
    u.Name = s.getColumn(5).getString();
    std::string key = s.getColumn(6).getString();
    if (IsSealed(key)) {
      auto clear = Unseal(key);
      u.PrivateKey = clear ? *clear : std::string();  // unsealable: empty, a fresh key replaces it
    } else {
      u.PrivateKey = key;
      if (!key.empty()) toSeal.push_back({u.ID, key});
    }
    u.LogStatus = s.getColumn(7).getInt64() != 0;
    u.Broadcast = s.getColumn(8).getInt64() != 0;
    u.TransferWindow = s.getColumn(9).getInt64() != 0;
    u.RelayState = s.getColumn(10).getInt64() != 0;
    u.NetdiskShare = s.getColumn(11).getInt64() != 0;
    u.ContextMenu = s.getColumn(12).getInt64() != 0;
    u.DeviceId = s.getColumn(13).getInt64();
    u.ConnectType = s.getColumn(14).getInt64();
    u.GrpcAddress = s.getColumn(15).getString();
    out.push_back(std::move(u));
  }
  return out;
}

// Works in two phases: one With call reads the rows, then each queued key gets a Write of its own.
// A failed read fails the call, while a failed sealing is logged and the rows are still returned
// with their clear keys.
base::Result<std::vector<Uuid>> ReadUuids(DB& db, bool firstOnly) {
  std::vector<Uuid> out;
  std::vector<StoredKey> toSeal;
  if (auto st = db.With([&](SQLite::Database& c) { out = SelectUuids(c, toSeal, firstOnly); }); !st) {
    return base::Fail(st.error());
  }
  // A key found in the clear is sealed in place at once; it stays usable if that fails.
  for (const auto& k : toSeal) {
    auto sealed = Seal(k.clear);
    if (!sealed) {
      pkg::AppLog().Warnf("sealing the stored private key failed: {}", sealed.error().What());
      // The column stays clear, so the next read that meets this row queues it again.
      continue;
    }
    auto st = db.Write([&](SQLite::Database& c) {
      // Comparing with the old value guards the gap between the read and this write: if another
      // task stored a new key meanwhile, no row matches and the new key stays.
      SQLite::Statement s(c, "UPDATE `uuids` SET `private_key`=? WHERE `id`=? AND `private_key`=?");
      s.bind(1, *sealed);
      s.bind(2, static_cast<int64_t>(k.id));
      s.bind(3, k.clear);
      s.exec();
    });
    if (!st) pkg::AppLog().Warnf("sealing the stored private key failed: {}", st.error().What());
  }
  return out;
}

// Seals a non-empty string meant for private_key and passes everything else through, so an empty
// string is stored as an empty key.
base::Result<Value> ColumnValue(const std::string& col, Value v) {
  if (col == "private_key") {
    if (auto* s = std::get_if<std::string>(&v); s && !s->empty()) {
      auto sealed = Seal(*s);
      if (!sealed) return base::Fail(sealed.error());
      return Value(*sealed);
    }
  }
  return v;
}

// Indexes 4 to 10 follow the column list in TokenSelect; the two must change together.
Token ReadToken(SQLite::Statement& s) {
  Token t;
  ReadHeader(s, t);
  t.Token_ = s.getColumn(4).getString();
  t.AreaName = s.getColumn(5).getString();
  t.NickName = s.getColumn(6).getString();
  t.AreaId = s.getColumn(7).getString();
  t.LastLink = OptTimeOf(s.getColumn(8));
  t.DeviceName = s.getColumn(9).getString();
  t.GrpcAddress = s.getColumn(10).getString();
  return t;
}

// `where` and `order` go into the SQL as they are, so pass literals with ? for the values. ORDER
// BY comes last, which lets callers append a LIMIT.
std::string TokenSelect(const char* where, const char* order = "`id`") {
  return fmt::format("SELECT {},`token`,`area_name`,`nick_name`,`area_id`,`last`,`device_name`,`grpc_address` "
                     "FROM `tokens` WHERE `deleted_at` IS NULL AND {} ORDER BY {}",
                     kHeaderSelect, where, order);
}

uint64_t InsertToken(SQLite::Database& c, const Token& t, base::WallTime now) {
  Assignments a;
  a.Add("created_at", now);
  a.Add("updated_at", now);
  // These four columns are written even when empty: they have no '' default, so leaving out
  // area_id would store NULL, which the `area_id`=? in FindTokenOn can never match.
  a.Add("token", t.Token_);
  a.Add("area_name", t.AreaName);
  a.Add("nick_name", t.NickName);
  a.Add("area_id", t.AreaId);
  if (t.LastLink) a.Add("last", *t.LastLink);
  if (!t.DeviceName.empty()) a.Add("device_name", t.DeviceName);
  if (!t.GrpcAddress.empty()) a.Add("grpc_address", t.GrpcAddress);
  return Insert(c, "tokens", a);
}

nlohmann::ordered_json TimeJSON(base::WallTime t) {
  std::string s;
  base::AppendRFC3339Nano(s, t);
  return s;
}

}  // namespace

// The network id and the cloud address together form the key, so the same network under another
// address is a different row. Should several live rows match, the lowest id wins.
std::optional<Token> FindTokenOn(SQLite::Database& c, const std::string& areaId, const std::string& grpcAddress) {
  SQLite::Statement s(c, TokenSelect("`area_id`=? AND `grpc_address`=?") + " LIMIT 1");
  s.bind(1, areaId);
  s.bind(2, grpcAddress);
  if (!s.executeStep()) return std::nullopt;
  return ReadToken(s);
}

std::optional<Token> NewestTokenOn(SQLite::Database& c, const std::string& grpcAddress) {
  SQLite::Statement s(c, TokenSelect("`grpc_address`=?", "`last` DESC") + " LIMIT 1");
  s.bind(1, grpcAddress);
  if (!s.executeStep()) return std::nullopt;
  return ReadToken(s);
}

// An empty field means "leave the stored value", so this function cannot blank a column.
// updated_at is always set, which also keeps the SET list from being empty.
void UpdateTokenOn(SQLite::Database& c, uint64_t id, const Token& t, base::WallTime now) {
  Assignments a;
  a.Add("updated_at", now);
  auto text = [&](const char* col, const std::string& v) {
    if (!v.empty()) a.Add(col, v);
  };
  text("token", t.Token_);
  text("area_name", t.AreaName);
  text("nick_name", t.NickName);
  text("area_id", t.AreaId);
  if (t.LastLink) a.Add("last", *t.LastLink);
  text("device_name", t.DeviceName);
  text("grpc_address", t.GrpcAddress);
  UpdateLive(c, "tokens", id, a);
}

// Although a read, this may also write: see the sealing step in ReadUuids.
base::Result<std::vector<Uuid>> LiveUuids(DB& db) { return ReadUuids(db, false); }

// Callers have two levels to check: a failed Result is a database error, while a good Result with
// an empty optional means there is no live row.
base::Result<std::optional<Uuid>> FirstUuid(DB& db) {
  auto all = ReadUuids(db, true);
  if (!all) return base::Fail(all.error());
  if (all->empty()) return std::optional<Uuid>();
  return std::optional<Uuid>(std::move(all->front()));
}

// The record is assigned after both checks, so on failure it keeps its old contents.
base::Status Uuid::GetConfig(DB& db) {
  auto first = FirstUuid(db);
  if (!first) return base::Fail(first.error());
  if (!*first) return base::Fail("record not found");
  *this = std::move(**first);
  return base::Ok();
}

// Zero-valued fields are left out of the INSERT so that the column defaults apply. With DeviceId 7
// and TransferWindow false, device_id is named and transfer_window is not, so the row gets 7 and
// 1. Storing false in transfer_window or netdisk_share therefore takes a later UpdateUUID or
// UpdateFirstUuid.
base::Status CreateUuid(DB& db, Uuid& u) {
  base::WallTime now = db.Now();
  Assignments a;
  a.Add("created_at", now);
  a.Add("updated_at", now);
  auto text = [&](const char* col, const std::string& v) {
    if (!v.empty()) a.Add(col, v);
  };
  auto flag = [&](const char* col, bool v) {
    if (v) a.Add(col, true);
  };
  auto num = [&](const char* col, int64_t v) {
    if (v != 0) a.Add(col, v);
  };
  text("uuid", u.UUid);
  text("name", u.Name);
  if (!u.PrivateKey.empty()) {
    auto sealed = Seal(u.PrivateKey);
    // Failing here, before the Write, keeps a key that could not be sealed from being stored in
    // the clear.
    if (!sealed) return base::Fail(sealed.error());
    a.Add("private_key", *sealed);
  }
  flag("log_status", u.LogStatus);
  flag("broadcast", u.Broadcast);
  flag("transfer_window", u.TransferWindow);
  flag("relay_state", u.RelayState);
  flag("netdisk_share", u.NetdiskShare);
  flag("context_menu", u.ContextMenu);
  num("device_id", u.DeviceId);
  num("connect_type", u.ConnectType);
  text("grpc_address", u.GrpcAddress);
  uint64_t id = 0;
  if (auto st = db.Write([&](SQLite::Database& c) { id = Insert(c, "uuids", a); }); !st) return st;
  // `u` is touched after the insert succeeded, so a failed call leaves it as it was.
  u.ID = id;
  u.CreatedAt = u.UpdatedAt = now;
  // Columns left to their defaults read back as the defaults.
  if (!u.TransferWindow) u.TransferWindow = true;
  if (!u.NetdiskShare) u.NetdiskShare = true;
  return base::Ok();
}

namespace {
base::Result<Assignments> UuidAssignments(DB& db, const std::map<std::string, Value>& columns) {
  const auto& known = UuidColumns();
  Assignments a;
  // Added first, so an empty map still gives a valid UPDATE that just moves the time stamp.
  a.Add("updated_at", db.Now());
  for (const auto& [col, v] : columns) {
    // One unknown name rejects the whole map; as nothing has been written yet, there is no partial
    // update.
    if (std::find(known.begin(), known.end(), col) == known.end()) {
      return base::Fail(fmt::format("unknown column {}", base::Quote(col)));
    }
    auto value = ColumnValue(col, v);
    if (!value) return base::Fail(value.error());
    a.Add(col, std::move(*value));
  }
  return a;
}
}  // namespace

// Names are checked and the key is sealed before Write, so that work does not hold up other
// writers. Unlike UpdateFirstUuid, this returns success when `id` has no live row.
base::Status UpdateUUID(DB& db, uint64_t id, const std::map<std::string, Value>& columns) {
  auto a = UuidAssignments(db, columns);
  if (!a) return base::Fail(a.error());
  return db.Write([&](SQLite::Database& c) { UpdateLive(c, "uuids", id, *a); });
}

base::Status UpdateFirstUuid(DB& db, const std::map<std::string, Value>& columns) {
  auto a = UuidAssignments(db, columns);
  if (!a) return base::Fail(a.error());
  int changed = 0;
  auto st = db.Write([&](SQLite::Database& c) {
    // The subquery finds the row inside the UPDATE itself, so no other writer can delete it
    // between lookup and write. It has no placeholder, hence no id to bind.
    changed = UpdateWhere(c, "uuids",
                          "`id`=(SELECT `id` FROM `uuids` WHERE `deleted_at` IS NULL ORDER BY `id` LIMIT 1)", *a,
                          std::nullopt);
  });
  if (!st) return st;
  if (changed == 0) return base::Fail("record not found");
  return base::Ok();
}

base::Status DeleteUuid(DB& db, uint64_t id) {
  base::WallTime now = db.Now();
  return db.Write([&](SQLite::Database& c) { SoftDelete(c, "uuids", id, now); });
}

// A plain insert without a look for an existing row; DBHelper::CreateOrUpdateToken is the way to
// keep one row per network and address.
base::Status CreateToken(DB& db, Token& t) {
  base::WallTime now = db.Now();
  uint64_t id = 0;
  if (auto st = db.Write([&](SQLite::Database& c) { id = InsertToken(c, t, now); }); !st) return st;
  t.ID = id;
  t.CreatedAt = t.UpdatedAt = now;
  return base::Ok();
}

base::Status UpdateToken(DB& db, uint64_t id, const Token& t) {
  base::WallTime now = db.Now();
  return db.Write([&](SQLite::Database& c) { UpdateTokenOn(c, id, t, now); });
}

base::Result<std::optional<Token>> FindToken(DB& db, const std::string& areaId, const std::string& grpcAddress) {
  std::optional<Token> out;
  if (auto st = db.With([&](SQLite::Database& c) { out = FindTokenOn(c, areaId, grpcAddress); }); !st) {
    return base::Fail(st.error());
  }
  return out;
}

base::Result<std::vector<Token>> TokensOf(DB& db, const std::string& grpcAddress) {
  std::vector<Token> out;
  auto st = db.With([&](SQLite::Database& c) {
    SQLite::Statement s(c, TokenSelect("`grpc_address`=?"));
    s.bind(1, grpcAddress);
    while (s.executeStep()) out.push_back(ReadToken(s));
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Status DeleteToken(DB& db, uint64_t id) {
  base::WallTime now = db.Now();
  return db.Write([&](SQLite::Database& c) { SoftDelete(c, "tokens", id, now); });
}

base::Status SaveConfig(DB& db, const Config& cfg) {
  return db.Write([&](SQLite::Database& c) {
    // The upsert relies on `name` being the primary key of configs; without a unique constraint
    // there SQLite rejects the ON CONFLICT clause.
    SQLite::Statement s(c, "INSERT INTO `configs` (`name`,`value`) VALUES (?,?) "
                           "ON CONFLICT(`name`) DO UPDATE SET `value`=excluded.`value`");
    s.bind(1, cfg.Name);
    s.bind(2, cfg.Value);
    s.exec();
  });
}

// An unknown name gives an empty optional, which differs from a stored empty string.
base::Result<std::optional<std::string>> GetConfigValue(DB& db, const std::string& name) {
  std::optional<std::string> out;
  auto st = db.With([&](SQLite::Database& c) {
    SQLite::Statement s(c, "SELECT `value` FROM `configs` WHERE `name`=?");
    s.bind(1, name);
    if (s.executeStep()) out = s.getColumn(0).getString();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Three keys differ from their columns: nick_name goes out as client_name, area_id as network_id
// and last as last_time. ordered_json keeps the order of the assignments, so moving a line changes
// the output.
nlohmann::ordered_json TokenJSON(const Token& t) {
  nlohmann::ordered_json j;
  j["ID"] = t.ID;
  j["CreatedAt"] = TimeJSON(t.CreatedAt);
  j["UpdatedAt"] = TimeJSON(t.UpdatedAt);
  j["DeletedAt"] = t.DeletedAt ? TimeJSON(*t.DeletedAt) : nlohmann::ordered_json(nullptr);
  j["token"] = t.Token_;
  j["area_name"] = t.AreaName;
  j["client_name"] = t.NickName;
  j["network_id"] = t.AreaId;
  j["last_time"] = t.LastLink ? TimeJSON(*t.LastLink) : nlohmann::ordered_json(nullptr);
  j["device_name"] = t.DeviceName;
  j["grpc_address"] = t.GrpcAddress;
  return j;
}

base::Status DBHelper::CreateOrUpdateToken(const Token& t, const std::string& areaId) {
  base::WallTime now = db_->Now();
  // Lookup and write in one immediate transaction: two joins of the same network at once
  // must not both insert.
  return db_->Tx(
      [&](SQLite::Database& c) {
        // The lookup uses `areaId`, but both branches store t.AreaId. The two must be equal, or
        // the next call would not find the row just inserted.
        auto found = FindTokenOn(c, areaId, t.GrpcAddress);
        if (!found) {
          InsertToken(c, t, now);
        } else {
          UpdateTokenOn(c, found->ID, t, now);
        }
      },
      true);
}

// The models:: prefix is needed: inside the class the plain name finds this member, not the free
// function.
base::Status DBHelper::UpdateUUID(uint64_t id, const std::map<std::string, Value>& columns) {
  return models::UpdateUUID(*db_, id, columns);
}

}  // namespace pellora::models
