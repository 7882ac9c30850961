// Transfer tasks, the audit trail and the recycle bin: what clients steer and what the owner reads.
#include "netdisk/internal/api/errors.h"
#include "netdisk/internal/api/http.h"

namespace netdisk::api {
namespace {

using httplib::Request;
using httplib::Response;

// A missing or empty limit gives 50. One that does not parse or fit gives 0, and the store called
// with it decides what that means. The range test precedes the cast because 3000000000, for
// example, does not fit an int.
int LimitParam(const Request& req) {
  if (!req.has_param("limit") || req.get_param_value("limit").empty()) return 50;
  auto v = IntParam(req, "limit");
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return 0;
  return static_cast<int>(*v);
}

// Shared by resume and pause. A change that does not apply is not an error: the task is returned
// as it stands with 200, so repeating a request is harmless.
void ChangeState(const Deps& d, const Request& req, Response& res, const char* target) {
  const std::string id = req.matches[1];
  auto t = d.Tasks->Get(id);
  // A task the caller may not touch is answered exactly like an unknown id, so the reply does not
  // reveal that it exists.
  if (!t || !MayTouch(d, req, *t)) return Fail(d, req, res, ErrNotFound);
  // Resume applies to queued or paused tasks, pause to active ones, so pausing a queued task
  // leaves it queued. The std::string makes this compare text; two char pointers would compare
  // addresses.
  bool applies = target == std::string(task::kActive) ? (t->state == task::kQueued || t->state == task::kPaused)
                                                      : t->state == task::kActive;
  if (applies) {
    auto u = d.Tasks->Update(id, [&](task::Task& x) { x.state = target; });
    if (!u) return Fail(d, req, res, u.error());
    // Taking Update's result makes the reply show the stored task rather than the copy read
    // earlier.
    t = *u;
  }
  Reply(res, 200, Json{{"task", task::ToJSON(*t)}});
}

}  // namespace

// The task routes are registered without `wrap` and rely on MayTouch per task. Records and trash
// are wrapped with LocalOnly, and the trash routes that change something ask for a second
// permission as well.
void RegisterOwner(httplib::Server& srv,
                   const std::function<httplib::Server::Handler(httplib::Server::Handler, std::vector<Guard>)>& wrap,
                   const Deps& d) {
  const Root& files = *d.Files;

  srv.Get("/api/tasks", [d](const Request& req, Response& res) {
    Json list = Json::array();
    // Filters left out of the query arrive as empty strings. Tasks the caller may not touch are
    // dropped silently.
    for (const auto& t : d.Tasks->List(req.get_param_value("kind"), req.get_param_value("state")))
      if (MayTouch(d, req, t)) list.push_back(task::ToJSON(t));
    Reply(res, 200, Json{{"tasks", list}});
  });
  // The group `[^/]+` stops at a slash, so the id is a single path segment; ChangeState reads it
  // as matches[1].
  srv.Post(R"(/api/tasks/([^/]+)/resume)", [d](const Request& req, Response& res) { ChangeState(d, req, res, task::kActive); });
  srv.Post(R"(/api/tasks/([^/]+)/pause)", [d](const Request& req, Response& res) { ChangeState(d, req, res, task::kPaused); });
  srv.Delete(R"(/api/tasks/([^/]+))", [d](const Request& req, Response& res) {
    const std::string id = req.matches[1];
    auto t = d.Tasks->Get(id);
    if (!t || !MayTouch(d, req, *t)) return Fail(d, req, res, ErrNotFound);
    // If the task vanished after the lookup, the caller still has what it asked for, so that error
    // is ignored.
    if (auto st = d.Tasks->Delete(id); !st && !st.error().Is(task::ErrTaskNotFound)) return Fail(d, req, res, st.error());
    // Uploads have staged chunks to throw away. `t` is a copy taken before the delete, so its kind
    // can still be read.
    if (t->kind == task::kUpload) (void)d.Uploads->Discard(id);
    Reply(res, 200, Json{{"canceled", id}});
  });

  srv.Get("/api/records", wrap([d](const Request& req, Response& res) {
    // Running without a record store is allowed: the reply keeps its usual shape with an empty
    // page.
    if (!d.Records) return Reply(res, 200, Json{{"records", Json::array()}, {"nextBefore", ""}});
    record::Query q;
    q.limit = LimitParam(req);
    q.before = names::ParseBound(req.get_param_value("before"));
    q.action = req.get_param_value("action");
    q.ip = req.get_param_value("ip");
    q.path = req.get_param_value("path");
    auto page = d.Records->List(q);
    if (!page) return Fail(d, req, res, page.error());
    Json list = Json::array();
    for (const auto& r : page->records) list.push_back(record::ToJSON(r));
    Reply(res, 200, Json{{"records", list}, {"nextBefore", page->nextBefore}});
  }, {d.G.LocalOnly}));
  srv.Delete("/api/records", wrap([d](const Request& req, Response& res) {
    if (!d.Records) return Reply(res, 200, Json{{"cleared", 0}});
    auto n = d.Records->Clear(names::ParseBound(req.get_param_value("before")));
    if (!n) return Fail(d, req, res, n.error());
    Reply(res, 200, Json{{"cleared", *n}});
  }, {d.G.LocalOnly}));

  srv.Get("/api/trash", wrap([d](const Request& req, Response& res) {
    auto page = d.Trash->List(LimitParam(req), names::ParseBound(req.get_param_value("before")));
    if (!page) return Fail(d, req, res, page.error());
    Json list = Json::array();
    for (const auto& it : page->items) list.push_back(ToJSON(it));
    Reply(res, 200, Json{{"items", list}, {"nextBefore", page->nextBefore}});
  }, {d.G.LocalOnly}));
  srv.Post("/api/trash/restore", wrap([d, &files](const Request& req, Response& res) {
    std::string id;
    // Parsing with exceptions off turns malformed JSON into a discarded value. That case, an `id`
    // of the wrong type and an empty one all end in the same 400.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    try {
      if (!body.is_discarded()) Field(body, "id", id);
    } catch (const nlohmann::json::exception&) {
      id.clear();
    }
    if (id.empty()) return Reply(res, 400, Json{{"error", "id is required"}});
    // Restore gives back just a path, so the size for the record is fetched while the item is
    // still in the bin.
    auto item = d.Trash->Get(id);
    if (!item) return Fail(d, req, res, item.error());
    auto path = d.Trash->Restore(files, id);
    if (!path) return Fail(d, req, res, path.error());
    WriteRecord(d, "restore", *path, item->size, CallerIP(req), "");
    Reply(res, 200, Json{{"restored", *path}});
  }, {d.G.LocalOnly, d.G.Move}));
  srv.Delete("/api/trash", wrap([d](const Request& req, Response& res) {
    const std::string id = req.get_param_value("id");
    if (!id.empty()) {
      // Path and size are needed for the record, so they are read before the purge removes the
      // item.
      auto item = d.Trash->Get(id);
      if (!item) return Fail(d, req, res, item.error());
      if (auto st = d.Trash->Purge(id); !st) return Fail(d, req, res, st.error());
      WriteRecord(d, "purge", item->path, item->size, CallerIP(req), "");
      return Reply(res, 200, Json{{"purged", id}});
    }
    // Without an id the call empties one page of the bin, asking the list for 200 items.
    auto page = d.Trash->List(200, names::kZeroTime);
    if (!page) return Fail(d, req, res, page.error());
    int n = 0;
    for (const auto& it : page->items) {
      // An item that cannot be purged is skipped and neither counted nor recorded: with five items
      // and one failure the reply says 4.
      if (!d.Trash->Purge(it.id)) continue;
      ++n;
      WriteRecord(d, "purge", it.path, it.size, CallerIP(req), "");
    }
    Reply(res, 200, Json{{"purged", n}});
  }, {d.G.LocalOnly, d.G.Delete}));
}

}  // namespace netdisk::api
