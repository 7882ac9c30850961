// Browsing and organising the shared folder: health, listing, search, metadata, new folder,
// rename, move, delete and batch delete.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/text.h"
#include "netdisk/internal/api/errors.h"
#include "netdisk/internal/api/http.h"
#include "netdisk/internal/names/files.h"
#include "netdisk/internal/task/task.h"

namespace netdisk::api {
namespace {

using httplib::Request;
using httplib::Response;

// Inode numbers repeat across file systems, so the device has to match too. Two spellings that
// reach one object are how the callers recognise a case-only rename.
bool SameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Renames through an intermediate name: on a case-insensitive file system "a" -> "A" needs it.
base::Status RenameCaseFlip(const Root& files, const std::string& from, const std::string& to) {
  size_t slash = to.rfind('/');
  // The intermediate name sits in the target's folder: for "docs/A" it becomes
  // "docs/.netdisk-caseflip-" plus digits.
  std::string dir = slash == std::string::npos ? "" : to.substr(0, slash);
  auto parent = files.OpenBeneath(dir, O_PATH | O_DIRECTORY);
  if (!parent) return base::Fail(parent.error());
  std::string tmp_name = ".netdisk-caseflip-" + task::RandomDigits();
  // O_EXCL fails if the name is taken, so nothing existing is reused. The empty file is a probe
  // and goes away at once, because the rename below needs the name free.
  int fd = ::openat(parent->get(), tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(names::PathError("open", tmp_name, errno));
  ::close(fd);
  ::unlinkat(parent->get(), tmp_name.c_str(), 0);
  // Root takes paths from the shared folder's top, not from `parent`, so the folder prefix is put
  // back.
  const std::string tmp = dir.empty() ? tmp_name : dir + "/" + tmp_name;
  if (auto st = files.Rename(from, tmp, true); !st) return st;
  // If the second step fails, the entry is moved back so that it does not stay under the
  // intermediate name. The caller gets this step's error; the result of moving back is dropped.
  if (auto st = files.Rename(tmp, to, true); !st) {
    (void)files.Rename(tmp, from, true);
    return st;
  }
  return base::Ok();
}

// Both paths as the client sent them. DoRename and DoMove resolve their own copies, while replies
// and records use this raw text.
struct FromTo {
  std::string from, to;
};

// Callers return at once on nullopt without replying, so the 400 for a field of the wrong type has
// to be written here.
std::optional<FromTo> DecodeFromTo(const Request& req, Response& res) {
  auto body = DecodeBody(req, res);
  if (!body) return std::nullopt;
  FromTo ft;
  try {
    Field(*body, "from", ft.from);
    Field(*body, "to", ft.to);
  } catch (const nlohmann::json::exception& e) {
    Reply(res, 400, Json{{"error", e.what()}});
    return std::nullopt;
  }
  return ft;
}

// "a/b/c" gives "a/b", and a name without a slash gives "", which stands for the shared folder
// itself.
std::string ParentOf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

// Renames within one folder. The source goes through plain resolution, since it may carry a name
// that creation would refuse, while the target must pass the name rules. An existing target is
// refused unless it is the source under another spelling.
base::Status DoRename(const Root& files, const FromTo& ft) {
  auto from = ResolveRel(ft.from);
  if (!from) return base::Fail(from.error());
  auto to = ResolveCreatePath(ft.to);
  if (!to) return base::Fail(to.error());
  if (from->empty() || to->empty()) return base::Fail(Detail(ErrInvalid, "cannot rename the root directory"));
  // The comparison is exact, so "docs/a" to "Docs/b" counts as leaving the directory.
  if (ParentOf(*from) != ParentOf(*to))
    return base::Fail(Detail(ErrInvalid, "rename target must stay in the same directory, use move instead"));
  // Must come before the SameObject test: an unchanged name is trivially the same object and would
  // start a pointless case flip.
  if (*from == *to) return base::Fail(ErrExists);
  auto tst = files.Lstat(*to);
  if (!tst) {
    // Only "not found" shows that the name is free. Another lookup error, such as a path leading
    // out of the root, says nothing about that and is returned.
    if (!tst.error().Is(ErrNotFound)) return base::Fail(tst.error());
    return files.Rename(*from, *to, true);
  }
  auto fst = files.Lstat(*from);
  // On a case-insensitive file system the lookup of "A" finds the existing "a", so the target
  // seems taken although it is the source itself.
  if (fst && SameObject(*fst, *tst)) return RenameCaseFlip(files, *from, *to);
  return base::Fail(ErrExists);
}

// Works like DoRename but may cross folders and creates missing parents of the target. It also has
// to refuse moves that would put a folder beneath itself.
base::Status DoMove(const Root& files, const FromTo& ft) {
  auto from = ResolveRel(ft.from);
  if (!from) return base::Fail(from.error());
  auto to = ResolveCreatePath(ft.to);
  if (!to) return base::Fail(to.error());
  if (from->empty() || to->empty() || *from == *to) return base::Fail(Detail(ErrInvalid, "invalid move target"));
  // With from "docs" and to "Docs/x", the size test is 6 > 5 and the first five characters match
  // "docs/" ignoring case, so the move is refused. Including the slash lets "docs2/x" through.
  if (to->size() > from->size() + 1 && base::EqualFold(to->substr(0, from->size() + 1), *from + "/"))
    return base::Fail(Detail(ErrInvalid, "cannot move a directory into itself"));
  auto tst = files.Lstat(*to);
  if (!tst) {
    if (!tst.error().Is(ErrNotFound)) return base::Fail(tst.error());
    // The source is looked up before MkdirAll, so a request naming a missing source does not leave
    // empty folders behind.
    auto fst = files.Lstat(*from);
    if (!fst) return base::Fail(fst.error());
    if (auto mk = files.MkdirAll(ParentOf(*to)); !mk) return mk;
    return files.Rename(*from, *to, true);
  }
  auto fst = files.Lstat(*from);
  // Same exception as in DoRename: a target that is the source under another spelling is a case
  // change, not a collision.
  if (fst && SameObject(*fst, *tst)) return RenameCaseFlip(files, *from, *to);
  return base::Fail(ErrExists);
}

using GuardWrap = std::function<httplib::Server::Handler(httplib::Server::Handler, std::vector<Guard>)>;

// The entries of the open folder `fd` by name, each with what lstat tells of it (the name
// alone where that fails).
Json DirEntries(int fd) {
  std::vector<std::string> names;
  {
    // Opening "." gives the scan a descriptor of its own. fdopendir takes that one over and
    // closedir closes it, so `fd` stays open for the fstatat calls below. If the open fails the
    // listing is simply empty.
    int rfd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* dp = rfd >= 0 ? ::fdopendir(rfd) : nullptr) {
      while (dirent* e = ::readdir(dp)) {
        std::string_view n = e->d_name;
        // Just the two self-references are dropped; other names starting with a dot are listed.
        if (n != "." && n != "..") names.emplace_back(n);
      }
      ::closedir(dp);
    } else if (rfd >= 0) {
      ::close(rfd);
    }
  }
  // readdir promises no order. This sort is by bytes, so "B" comes before "a".
  std::sort(names.begin(), names.end());
  Json entries = Json::array();
  for (const auto& n : names) {
    struct stat st{};
    EntryInfo e;
    // Links are described as themselves, not by what they point to. An entry removed since the
    // scan fails here and keeps its bare name.
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e = InfoFromStat(n, st);
    } else {
      e.name = n;
    }
    entries.push_back(EntryJSON(e));
  }
  return entries;
}

// Moves each of a batch's paths to the trash; one that fails is listed and the rest go on.
void DeleteBatch(const Deps& d, const Request& req, Response& res) {
  // Paths go to the trash exactly as sent, without being resolved here. A body that cannot be
  // decoded stops the batch before anything is moved.
  const Root& files = *d.Files;
  auto body = DecodeBody(req, res);
  if (!body) return;
  std::vector<std::string> paths;
  try {
    Field(*body, "paths", paths);
  } catch (const nlohmann::json::exception& e) {
    return Reply(res, 400, Json{{"error", e.what()}});
  }
  Json deleted = Json::array(), failed = Json::array();
  for (const auto& p : paths) {
    auto item = d.Trash->Move(files, p, CallerIP(req));
    if (!item) {
      // What the mapping would answer 500 is logged and reads "internal error": no absolute
      // path or system detail reaches a member.
      auto mapped = Map(item.error(), req.method, req.path);
      failed.push_back(Json{{"path", p}, {"error", mapped.status == 500 ? "internal error" : item.error().Message()}});
      continue;
    }
    // Successes report the path stored with the trash item, while failures repeat the text the
    // client sent so it can match them to its request.
    deleted.push_back(item->path);
    WriteRecord(d, "delete", item->path, item->size, CallerIP(req), "");
  }
  // The status is 200 even when some or all paths failed, so a client has to read `failed`.
  Reply(res, 200, Json{{"deleted", deleted}, {"failed", failed}});
}

// Reading the folder: open to every member.
void BrowseRoutes(httplib::Server& srv, const Deps& d) {
  // Handlers hold their own copy of `d` but refer to this Root directly, so it must outlive the
  // server.
  const Root& files = *d.Files;
  srv.Get("/api/health", [d](const Request&, Response& res) {
    std::string dir = d.DataDir;
    // Gives clients one separator style: "C:\data" is reported as "C:/data".
    std::replace(dir.begin(), dir.end(), '\\', '/');
    Reply(res, 200, Json{{"status", "ok"}, {"dataDir", dir}});
  });

  srv.Get("/api/files", [d, &files](const Request& req, Response& res) {
    const std::string path = req.get_param_value("path");
    auto rel = ResolveRel(path);
    if (!rel) return Fail(d, req, res, rel.error());
    // O_DIRECTORY makes a path that names a file fail at this open, which the branch below turns
    // into its own message.
    auto dir = files.OpenBeneath(*rel, O_RDONLY | O_DIRECTORY);
    if (!dir) {
      // A missing folder keeps its plain text; any other failure says where it came from (a
      // path naming a file is the caller's mistake, 400 "read dir: open x: not a directory").
      if (dir.error().Is(ErrNotFound) || dir.error().Is(ErrEscapes)) return Fail(d, req, res, dir.error());
      return Fail(d, req, res, base::Wrap(dir.error(), "read dir"));
    }
    Reply(res, 200, Json{{"path", path}, {"entries", DirEntries(dir->get())}});
  });

  srv.Get("/api/search", [d, &files](const Request& req, Response& res) {
    // Trimming first means a query of blanks is refused like a missing one. The trimmed form is
    // also what the reply echoes.
    const std::string q(base::TrimSpace(req.get_param_value("q")));
    if (q.empty()) return Reply(res, 400, Json{{"error", "query parameter q is required"}});
    int64_t limit = IntParam(req, "limit").value_or(0);
    // A limit that is missing, unparsable, zero or negative becomes 200.
    if (limit <= 0) limit = 200;
    auto rel = ResolveRel(req.get_param_value("path"));
    if (!rel) return Fail(d, req, res, rel.error());
    // O_PATH is enough, since the descriptor serves only as the anchor for fstat and the walk.
    auto start = files.OpenBeneath(*rel, O_PATH);
    if (!start) return Fail(d, req, res, start.error());
    Json matches = Json::array();
    const std::string needle = base::ToLower(q);
    struct stat st{};
    // Searching from a path that names a file is not an error; it answers with no matches.
    if (::fstat(start->get(), &st) == 0 && S_ISDIR(st.st_mode)) {
      Walk(start->get(), *rel, [&](const std::string& path, const EntryInfo& e) {
        // Both sides are lowercased, and just the entry's own name is tested, so a match in a
        // parent folder's name does not pull in its contents.
        if (base::ToLower(e.name).find(needle) != std::string::npos) {
          EntryInfo m = e;
          // The bare name would not tell the client where the entry lies, so a copy carries the
          // path instead.
          m.name = path;
          matches.push_back(EntryJSON(m));
        }
        // Tested after the push: with a limit of 2, the second match gives 2 < 2, and the false
        // result ends the search.
        return static_cast<int64_t>(matches.size()) < limit;
      });
    }
    Reply(res, 200, Json{{"q", q}, {"matches", matches}});
  });

  srv.Get("/api/file/meta", [d, &files](const Request& req, Response& res) {
    auto rel = ResolveRel(req.get_param_value("path"));
    if (!rel) return Fail(d, req, res, rel.error());
    // Stat follows a link that stays inside the root, so a link shows its target's size here,
    // while the listing above shows the link itself.
    auto info = files.Stat(*rel);
    if (!info) return Fail(d, req, res, info.error());
    Reply(res, 200, EntryJSON(*info));
  });
}

// Changing the folder: each behind the permission it needs.
void OrganiseRoutes(httplib::Server& srv, const GuardWrap& wrap, const Deps& d) {
  const Root& files = *d.Files;
  srv.Post("/api/mkdir", wrap([d, &files](const Request& req, Response& res) {
    const std::string path = req.get_param_value("path");
    auto rel = ResolveCreatePath(path);
    if (!rel) return Fail(d, req, res, rel.error());
    // Both "" and "/" resolve to the shared folder itself, which leaves no name to create.
    if (rel->empty()) return Fail(d, req, res, Detail(ErrInvalid, "directory name is required"));
    if (auto st = files.MkdirAll(*rel); !st) return Fail(d, req, res, st.error());
    WriteRecord(d, "mkdir", path, 0, CallerIP(req), "");
    Reply(res, 200, Json{{"created", path}});
  }, {d.G.Upload}));

  srv.Post("/api/rename", wrap([d, &files](const Request& req, Response& res) {
    auto ft = DecodeFromTo(req, res);
    if (!ft) return;
    // The rename must succeed before a record is written, so failed attempts leave no trace in the
    // audit trail.
    if (auto st = DoRename(files, *ft); !st) return Fail(d, req, res, st.error());
    WriteRecord(d, "rename", ft->to, 0, CallerIP(req), "");
    Reply(res, 200, Json{{"renamed", ft->from}, {"to", ft->to}});
  }, {d.G.Move}));

  srv.Post("/api/move", wrap([d, &files](const Request& req, Response& res) {
    auto ft = DecodeFromTo(req, res);
    if (!ft) return;
    if (auto st = DoMove(files, *ft); !st) return Fail(d, req, res, st.error());
    WriteRecord(d, "move", ft->to, 0, CallerIP(req), "");
    Reply(res, 200, Json{{"moved", ft->from}, {"to", ft->to}});
  }, {d.G.Move}));

  srv.Delete("/api/file", wrap([d, &files](const Request& req, Response& res) {
    auto item = d.Trash->Move(files, req.get_param_value("path"), CallerIP(req));
    if (!item) return Fail(d, req, res, item.error());
    WriteRecord(d, "delete", item->path, item->size, CallerIP(req), "");
    // The id is what /api/trash/restore expects, so the client can undo the delete.
    Reply(res, 200, Json{{"deleted", item->path}, {"trashId", item->id}});
  }, {d.G.Delete}));

  srv.Post("/api/delete/batch",
           wrap([d](const Request& req, Response& res) { DeleteBatch(d, req, res); }, {d.G.Delete}));
}

}  // namespace

// Browsing takes no `wrap` and so runs without guards from here; the routes that change the folder
// receive it and name the permission they need.
void RegisterFiles(httplib::Server& srv, const GuardWrap& wrap, const Deps& d) {
  BrowseRoutes(srv, d);
  OrganiseRoutes(srv, wrap, d);
}

}  // namespace netdisk::api
