// The tables of tamsel.db, column by column, and their creation or adaptation.
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/models/records.h"

namespace pellora::models {

namespace {

// One column as raw SQL text: decl goes unchanged into both CREATE TABLE and ALTER TABLE, so it
// must be valid in each. SQLite adds a NOT NULL column to a table with rows only if it has a
// non-null default, so every NOT NULL entry below carries one.
struct Column {
  const char* name;
  const char* decl;  // type and constraints as created
};

struct Table {
  const char* name;
  bool header;  // id, created_at, updated_at, deleted_at first
  std::vector<Column> columns;
  const char* primaryKey;  // for a table without header
};

// uuids must stay the first entry, because UuidColumns reads index 0. A column or table added here
// is made on the next Migrate; a changed decl affects only columns still to be made.
const std::vector<Table>& Tables() {
  static const std::vector<Table> tables = {
      {"uuids",
       true,
       {{"uuid", "text NOT NULL DEFAULT ''"},
        {"name", "text NOT NULL DEFAULT ''"},
        {"private_key", "text NOT NULL DEFAULT ''"},
        {"log_status", "numeric NOT NULL DEFAULT 0"},
        {"broadcast", "numeric NOT NULL DEFAULT 0"},
        {"transfer_window", "numeric NOT NULL DEFAULT 1"},
        {"relay_state", "numeric NOT NULL DEFAULT 0"},
        {"netdisk_share", "numeric NOT NULL DEFAULT 1"},
        {"context_menu", "numeric NOT NULL DEFAULT 0"},
        {"device_id", "integer NOT NULL DEFAULT 0"},
        {"connect_type", "integer NOT NULL DEFAULT 0"},
        {"grpc_address", "text NOT NULL DEFAULT ''"}},
       nullptr},
      {"tokens",
       true,
       {{"token", "text"},
        {"area_name", "text"},
        {"nick_name", "text"},
        {"area_id", "text"},
        {"last", "datetime DEFAULT NULL"},
        {"device_name", "text DEFAULT ''"},
        {"grpc_address", "text NOT NULL DEFAULT ''"}},
       nullptr},
      {"auto_links", true, {{"token", "text"}, {"network_id", "text"}}, nullptr},
      {"configs", false, {{"name", "text NOT NULL DEFAULT ''"}, {"value", "text NOT NULL DEFAULT ''"}}, "name"},
  };
  return tables;
}

// id must stay first: AdaptTable starts at index 1 to pass over it.
const std::vector<Column> kHeader = {
    {"id", "integer PRIMARY KEY AUTOINCREMENT"},
    {"created_at", "datetime"},
    {"updated_at", "datetime"},
    {"deleted_at", "datetime"},
};

std::string Quoted(const char* name) { return fmt::format("`{}`", name); }

void CreateTable(SQLite::Database& c, const Table& t) {
  std::vector<std::string> defs;
  if (t.header) {
    for (const auto& col : kHeader) defs.push_back(fmt::format("{} {}", Quoted(col.name), col.decl));
  }
  for (const auto& col : t.columns) defs.push_back(fmt::format("{} {}", Quoted(col.name), col.decl));
  // SQLite wants table constraints after all column definitions, so the key goes last.
  if (t.primaryKey) defs.push_back(fmt::format("PRIMARY KEY ({})", Quoted(t.primaryKey)));
  c.exec(fmt::format("CREATE TABLE {} ({})", Quoted(t.name), fmt::join(defs, ",")));
}

// Adds only what is absent by name; columns no longer listed, and types or defaults that differ
// from decl, stay as they are.
void AdaptTable(SQLite::Database& c, const Table& t) {
  std::set<std::string> have;
  // Column 1 of each table_info row is the column's name; column 0 is its position.
  SQLite::Statement q(c, fmt::format("PRAGMA table_info({})", Quoted(t.name)));
  while (q.executeStep()) have.insert(q.getColumn(1).getString());
  auto add = [&](const Column& col) {
    if (have.contains(col.name)) return;
    c.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", Quoted(t.name), Quoted(col.name), col.decl));
  };
  if (t.header) {
    for (size_t i = 1; i < kHeader.size(); i++) add(kHeader[i]);  // a primary key cannot be added later
  }
  for (const auto& col : t.columns) add(col);
}

}  // namespace

const std::vector<std::string>& UuidColumns() {
  static const std::vector<std::string> cols = [] {
    std::vector<std::string> v;
    // The names keep table order and leave out the header columns, such as id and deleted_at.
    for (const auto& col : Tables()[0].columns) v.push_back(col.name);
    return v;
  }();
  return cols;
}

base::Status Migrate(DB& db) {
  return db.Tx(
      [](SQLite::Database& c) {
        for (const auto& t : Tables()) {
          if (c.tableExists(t.name)) {
            AdaptTable(c, t);
          } else {
            CreateTable(c, t);
          }
          // Comes after the table step, so an older table has gained deleted_at before it is
          // indexed. IF NOT EXISTS lets Migrate run on every start; for uuids the index is
          // idx_uuids_deleted_at.
          if (t.header) {
            c.exec(fmt::format("CREATE INDEX IF NOT EXISTS `idx_{}_deleted_at` ON {}(`deleted_at`)", t.name,
                               Quoted(t.name)));
          }
        }
      },
      true);
}

}  // namespace pellora::models
