/*
 * Exercises the record queries by writing through the client's functions and reading the file back
 * with the sqlite3 program, so the expected text shows what is stored and not what our own readers
 * make of it. Each Records test has its own directory, database and seal key, a fake clock
 * standing at kStart and a fixed time zone, which lets stamps be compared as exact text. Some
 * tests go the other way: sqlite3 plants an older table or a clear key and the client has to cope
 * with it. The last test covers the stored form of times without a database.
 */
#include "internal/models/records.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "base/text.h"
#include "internal/models/seal.h"
#include "internal/models/startup.h"
#include "shared/keys/keys.h"
#include "pkg/cmd.h"
#include "tests/support/files.h"
#include "tests/support/scoped_tz.h"

namespace pellora::models {
namespace {

using vendral::testsupport::ScopedTZ;
using vendral::testsupport::TempDir;

// 2025-03-07 14:05:09.5 at UTC+08:00.
const base::WallTime kStart = base::WallTime(std::chrono::seconds(1741327509)) + std::chrono::milliseconds(500);

// Debian's sqlite3 on the file: an independent reader of what we wrote.
std::string Sqlite(const std::string& file, const std::string& sql) {
  // sqlite3 prints one line per row with | between columns, and NULL looks the same as an empty
  // string. Tests that must tell the two apart ask with IS NULL or IS NOT NULL.
  auto [out, st] = pkg::CmdHelper::RunHiddenCommand("sqlite3", {file, sql});
  EXPECT_TRUE(st.has_value()) << sql << ": " << out;
  return out;
}

// Members are destroyed in reverse order: db lets go of its handle first, then the clock it refers
// to goes, then the directory with the file. Keep db declared last.
class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before anything seals, so that the key file lands in this test's own directory.
    SetSealKeyPath(dir / "keys/seal.key");
    Open();
  }
  // Kept as a void function because ASSERT_TRUE returns from the function it stands in.
  void Open() {
    auto d = DB::Open(path(), clock);
    ASSERT_TRUE(d.has_value()) << d.error().What();
    db = *d;
    ASSERT_TRUE(Migrate(*db).has_value());
  }
  std::string path() const { return dir / "tamsel.db"; }

  ScopedTZ tz{"Asia/Shanghai"};
  TempDir dir;
  base::FakeClock clock{kStart};
  std::shared_ptr<DB> db;
};

TEST_F(Records, TablesColumnsAndDefaultsAsAnotherReaderSeesThem) {
  // Ordering by rowid gives the order of creation, so this checks the sequence Migrate works in as
  // well as the names. The filter drops SQLite's own tables, such as the sqlite_sequence that
  // AUTOINCREMENT brings.
  EXPECT_EQ(Sqlite(path(), "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid"),
            "table uuids\nindex idx_uuids_deleted_at\ntable tokens\nindex idx_tokens_deleted_at\n"
            "table auto_links\nindex idx_auto_links_deleted_at\ntable configs\n");
  // The fields are name, type, not-null, default and primary key: "transfer_window|numeric|1|1|0"
  // is a NOT NULL column with default 1 outside the key.
  EXPECT_EQ(Sqlite(path(), "SELECT name, lower(type), \"notnull\", dflt_value, pk FROM pragma_table_info('uuids')"),
            "id|integer|0||1\ncreated_at|datetime|0||0\nupdated_at|datetime|0||0\ndeleted_at|datetime|0||0\n"
            "uuid|text|1|''|0\nname|text|1|''|0\nprivate_key|text|1|''|0\nlog_status|numeric|1|0|0\n"
            "broadcast|numeric|1|0|0\ntransfer_window|numeric|1|1|0\nrelay_state|numeric|1|0|0\n"
            "netdisk_share|numeric|1|1|0\ncontext_menu|numeric|1|0|0\ndevice_id|integer|1|0|0\n"
            "connect_type|integer|1|0|0\ngrpc_address|text|1|''|0\n");
  // cid > 3 skips the four header columns. A blank last field means no default at all, as for
  // token, while `last` shows a declared default of NULL and device_name one of ''.
  EXPECT_EQ(Sqlite(path(), "SELECT name, lower(type), \"notnull\", dflt_value FROM pragma_table_info('tokens') WHERE cid > 3"),
            "token|text|0|\narea_name|text|0|\nnick_name|text|0|\narea_id|text|0|\nlast|datetime|0|NULL\n"
            "device_name|text|0|''\ngrpc_address|text|1|''\n");
  EXPECT_EQ(Sqlite(path(), "SELECT name, pk FROM pragma_table_info('configs')"), "name|1\nvalue|0\n");
}

TEST_F(Records, TheFirstIdentityRowTakesTheColumnDefaults) {
  ASSERT_TRUE(EnsureIdentity(*db).has_value());
  ASSERT_TRUE(EnsureIdentity(*db).has_value());  // one row is enough
  // Of the values, 36 is the length of the uuid text and "sb1:" the start of a sealed key; the gap
  // before 36 is the empty grpc_address. The count of 1 shows that the second EnsureIdentity added
  // nothing.
  EXPECT_EQ(Sqlite(path(), "SELECT count(*), log_status, broadcast, transfer_window, relay_state, netdisk_share, "
                           "context_menu, device_id, connect_type, grpc_address, length(uuid), "
                           "substr(private_key, 1, 4), created_at, updated_at, deleted_at IS NULL FROM uuids"),
            "1|0|0|1|0|1|0|0|0||36|sb1:|2025-03-07 14:05:09.5+08:00|2025-03-07 14:05:09.5+08:00|1\n");
  auto u = FirstUuid(*db);
  ASSERT_TRUE(u.has_value() && u->has_value());
  const Uuid& id = **u;
  // In the 8-4-4-4-12 text form the third group starts at 8+1+4+1 = 14, and its first digit is the
  // version.
  EXPECT_EQ(id.UUid[14], '4');  // version 4
  EXPECT_EQ(id.UUid, base::ToLower(id.UUid));
  EXPECT_FALSE(id.Name.empty());
  // The column holds the sealed form, so decoding as base58 shows that FirstUuid returned the key
  // unsealed.
  auto key = vendral::crypto::PrivateKeyFromBase58(id.PrivateKey);
  ASSERT_TRUE(key.has_value()) << id.PrivateKey;
  EXPECT_TRUE(id.TransferWindow && id.NetdiskShare);
  EXPECT_EQ(id.CreatedAt, kStart);

  // Only a soft-deleted row left: the next start makes a new identity; the old row stays.
  ASSERT_TRUE(DeleteUuid(*db, id.ID).has_value());
  ASSERT_TRUE(EnsureIdentity(*db).has_value());
  auto next = FirstUuid(*db);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_NE((*next)->UUid, id.UUid);
  EXPECT_NE((*next)->PrivateKey, id.PrivateKey);
  // count(deleted_at) skips NULLs, so 2|1 means two rows of which one is deleted.
  EXPECT_EQ(Sqlite(path(), "SELECT count(*), count(deleted_at) FROM uuids"), "2|1\n");
}

TEST_F(Records, AnOlderFileGainsMissingTablesAndColumnsAndKeepsItsRows) {
  TempDir old;
  std::string file = old / "tamsel.db";
  Sqlite(file,
         "CREATE TABLE uuids (id integer PRIMARY KEY AUTOINCREMENT, created_at datetime, updated_at datetime, "
         "deleted_at datetime, uuid text NOT NULL DEFAULT '', name text NOT NULL DEFAULT '');"
         "INSERT INTO uuids (uuid, name) VALUES ('u-1', 'old-pc');");
  auto d = DB::Open(file, clock);
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(Migrate(**d).has_value());
  ASSERT_TRUE(Migrate(**d).has_value());  // a second run changes nothing
  // The planted row had none of the last three columns; it now shows their defaults 1, 1 and the
  // empty string, next to its old uuid and name.
  EXPECT_EQ(Sqlite(file, "SELECT uuid, name, transfer_window, netdisk_share, grpc_address FROM uuids"),
            "u-1|old-pc|1|1|\n");
  EXPECT_EQ(Sqlite(file, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN "
                         "('tokens','auto_links','configs')"),
            "3\n");
}

TEST_F(Records, ZeroFieldsInsertDefaultsAndUpdatesWriteOnlyWhatIsSet) {
  Uuid u;
  u.UUid = "u-2";
  u.DeviceId = 7;
  ASSERT_TRUE(CreateUuid(*db, u).has_value());
  // TransferWindow and NetdiskShare are false in `u` yet stored as 1, because zero fields are left
  // out of the INSERT; the 7 was set and is kept.
  EXPECT_EQ(Sqlite(path(), "SELECT transfer_window, netdisk_share, device_id FROM uuids"), "1|1|7\n");

  clock.Advance(std::chrono::seconds(1));
  // In an update, false and 0 are real values and must reach the row, unlike in CreateUuid.
  ASSERT_TRUE(UpdateUUID(*db, u.ID, {{"transfer_window", false}, {"device_id", int64_t{0}}, {"name", std::string("pc")}})
                  .has_value());
  EXPECT_EQ(Sqlite(path(), "SELECT transfer_window, device_id, name, updated_at FROM uuids"),
            "0|0|pc|2025-03-07 14:05:10.5+08:00\n");

  // Column names come from a fixed list; a name from outside never reaches the SQL.
  auto bad = UpdateUUID(*db, u.ID, {{"name", std::string("x")}, {"uuid`=1; DROP TABLE uuids; --", int64_t{1}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unknown column \"uuid`=1; DROP TABLE uuids; --\"");
  // std::map yields "name" before the bad column, so the valid pair had already been accepted when
  // the call failed; "pc" shows it was still not written.
  EXPECT_EQ(Sqlite(path(), "SELECT name FROM uuids"), "pc\n");
  // Values are bound: quotes arrive as text.
  ASSERT_TRUE(UpdateUUID(*db, u.ID, {{"name", std::string("it's'); --")}}).has_value());
  EXPECT_EQ(Sqlite(path(), "SELECT name FROM uuids"), "it's'); --\n");
}

TEST_F(Records, RememberedNetworksAreUpdatedPerCloudAddressAndDeletedSoftly) {
  DBHelper h(db);
  Token t;
  t.AreaName = "office";
  t.NickName = "laptop";
  t.AreaId = "net-1";
  t.GrpcAddress = "cloud-a:443";
  t.LastLink = kStart;
  ASSERT_TRUE(h.CreateOrUpdateToken(t, "net-1").has_value());

  Token again;  // same network, same cloud: an empty name leaves the stored one
  again.AreaId = "net-1";
  again.GrpcAddress = "cloud-a:443";
  again.DeviceName = "my box";
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(h.CreateOrUpdateToken(again, "net-1").has_value());
  auto list = TokensOf(*db, "cloud-a:443");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].AreaName, "office");
  EXPECT_EQ((*list)[0].DeviceName, "my box");
  // The leading 1 shows the empty token is stored as '' and not as NULL. `again` carried no
  // LastLink, so last keeps 09.5, while updated_at moved by the five seconds to 14.5.
  EXPECT_EQ(Sqlite(path(), "SELECT token IS NOT NULL, token, last, updated_at FROM tokens"),
            "1||2025-03-07 14:05:09.5+08:00|2025-03-07 14:05:14.5+08:00\n");

  Token other = t;  // the same network under another cloud is another row
  other.GrpcAddress = "cloud-b:443";
  ASSERT_TRUE(h.CreateOrUpdateToken(other, "net-1").has_value());
  EXPECT_EQ(TokensOf(*db, "cloud-b:443")->size(), 1u);
  EXPECT_EQ(TokensOf(*db, "cloud-a:443")->size(), 1u);

  auto j = TokenJSON((*list)[0]);
  // Comparing the whole dump pins the order of the keys as well as their names and values.
  EXPECT_EQ(j.dump(),
            R"({"ID":1,"CreatedAt":"2025-03-07T14:05:09.5+08:00","UpdatedAt":"2025-03-07T14:05:14.5+08:00",)"
            R"("DeletedAt":null,"token":"","area_name":"office","client_name":"laptop","network_id":"net-1",)"
            R"("last_time":"2025-03-07T14:05:09.5+08:00","device_name":"my box","grpc_address":"cloud-a:443"})");

  ASSERT_TRUE(DeleteToken(*db, (*list)[0].ID).has_value());
  EXPECT_TRUE(TokensOf(*db, "cloud-a:443")->empty());
  EXPECT_FALSE(FindToken(*db, "net-1", "cloud-a:443")->has_value());
  // The deleted cloud-a row is still in the table with its deleted_at set, and the cloud-b row is
  // untouched.
  EXPECT_EQ(Sqlite(path(), "SELECT count(*), count(deleted_at) FROM tokens"), "2|1\n");
}

TEST_F(Records, ConfigRowsAreReplaced) {
  ASSERT_TRUE(SaveConfig(*db, {"width", "1280"}).has_value());
  ASSERT_TRUE(SaveConfig(*db, {"width", "1440"}).has_value());
  // The "?" stands for a missing row, so a lost value would show up as a mismatch.
  EXPECT_EQ(GetConfigValue(*db, "width")->value_or("?"), "1440");
  EXPECT_FALSE(GetConfigValue(*db, "height")->has_value());
  EXPECT_EQ(Sqlite(path(), "SELECT name, value FROM configs"), "width|1440\n");
}

TEST_F(Records, EightWritersAtOnceLoseNothing) {
  {
    // The inner block ends the task group before the counts below are taken.
    base::TaskGroup tasks;
    for (int w = 0; w < 8; w++) {
      tasks.Go([this, w] {
        // Each task has a helper of its own, but all of them share the one DB handle, whose
        // locking is what this test loads.
        DBHelper h(db);
        for (int i = 0; i < 20; i++) {
          Token own;
          own.AreaId = "net-" + std::to_string(w) + "-" + std::to_string(i);
          own.AreaName = own.AreaId;
          auto st = h.CreateOrUpdateToken(own, own.AreaId);
          EXPECT_TRUE(st.has_value()) << st.error().What();
          Token shared;  // every writer joins this one too: one row, never two
          shared.AreaId = "shared";
          shared.NickName = "w" + std::to_string(w);
          EXPECT_TRUE(h.CreateOrUpdateToken(shared, "shared").has_value());
          EXPECT_TRUE(SaveConfig(*db, {"k" + std::to_string(w), std::to_string(i)}).has_value());
        }
      });
    }
  }
  // 8 writers times 20 networks make 160 rows, and the shared one makes 161. Equal counts mean
  // that no area_id was inserted twice.
  EXPECT_EQ(Sqlite(path(), "SELECT count(*), count(DISTINCT area_id) FROM tokens"), "161|161\n");
  // Each of the eight keys must end at its writer's last value, i = 19, so minimum and maximum are
  // both 19.
  EXPECT_EQ(Sqlite(path(), "SELECT count(*), min(value), max(value) FROM configs"), "8|19|19\n");
}

TEST_F(Records, PrivateKeysAreSealedAtRest) {
  const std::string clearKey = "3yZe7d" + std::string(80, 'A');
  // A key written in the clear before sealing existed.
  Sqlite(path(), "INSERT INTO uuids (created_at, updated_at, uuid, private_key) VALUES "
                 "('2025-01-01 00:00:00+08:00', '2025-01-01 00:00:00+08:00', 'u-clear', '" + clearKey + "')");
  // This first read has two effects to check: it returns the clear key and it rewrites the column
  // sealed.
  auto u = FirstUuid(*db);
  ASSERT_TRUE(u.has_value() && u->has_value());
  EXPECT_EQ((*u)->PrivateKey, clearKey);
  std::string stored = Sqlite(path(), "SELECT private_key FROM uuids");
  EXPECT_EQ(stored.rfind("sb1:", 0), 0u) << stored;  // rewritten sealed at once
  EXPECT_EQ(stored.find(clearKey), std::string::npos);
  // Now the column is sealed, so the same key has to come back by way of Unseal.
  EXPECT_EQ(FirstUuid(*db)->value().PrivateKey, clearKey);

  struct stat st{};
  // The test never creates this file; the sealing during the read above did, with rights for the
  // owner alone.
  ASSERT_EQ(::stat((dir / "keys/seal.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // A value that does not open reads as an empty key.
  Sqlite(path(), "UPDATE uuids SET private_key = 'sb1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA'");
  EXPECT_EQ(FirstUuid(*db)->value().PrivateKey, "");

  // A key file others can read is tightened on the next load, and still opens what it sealed.
  auto sealed = Seal("secret");
  ASSERT_TRUE(sealed.has_value());
  ASSERT_EQ(::chmod((dir / "keys/seal.key").c_str(), 0644), 0);
  SetSealKeyPath(dir / "keys/seal.key");
  EXPECT_EQ(Unseal(*sealed).value_or("?"), "secret");
  ASSERT_EQ(::stat((dir / "keys/seal.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TimeText, StoredTimesRoundTrip) {
  ScopedTZ tz("Asia/Shanghai");
  struct Case {
    base::WallTime t;
    std::string text;
  };
  // The second case moves the fraction from .5 to .123456789 by adding 123456789 - 500000000 ns;
  // the third takes the half second away, and a whole second is written without a fraction.
  const Case cases[] = {
      {kStart, "2025-03-07 14:05:09.5+08:00"},
      {kStart + std::chrono::nanoseconds(123456789 - 500000000), "2025-03-07 14:05:09.123456789+08:00"},
      {kStart - std::chrono::milliseconds(500), "2025-03-07 14:05:09+08:00"},
  };
  // Both directions are checked, so a text that parses to the right time but is written
  // differently fails too.
  for (const auto& c : cases) {
    EXPECT_EQ(TimeText(c.t), c.text);
    EXPECT_EQ(ParseTimeText(c.text).value(), c.t) << c.text;
  }
  ScopedTZ utc("UTC");
  EXPECT_EQ(TimeText(kStart + std::chrono::seconds(1)), "2025-03-07 06:05:10.5+00:00");  // another second: the calendar text is cached per second
  // The parser also takes Z for UTC, although TimeText writes +00:00; 06:05:09.5 there is the same
  // instant as 14:05:09.5 at +08:00.
  EXPECT_EQ(ParseTimeText("2025-03-07 06:05:09.5Z").value(), kStart);
  // A date without a time of day is refused rather than read as midnight.
  EXPECT_FALSE(ParseTimeText("2025-03-07").has_value());
}

}  // namespace
}  // namespace pellora::models
