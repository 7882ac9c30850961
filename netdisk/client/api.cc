/*
 * Talks to the disk server's HTTP API and turns each reply into a typed value or a Failure. Most
 * functions build a Query and an optional JSON body, pass them to Call and decode what it returns;
 * the two chunk transfers build their requests themselves because they carry raw bytes. A status
 * outside 200 to 299 becomes a Failure with the server's own details, while transport and decoding
 * trouble yields one without them. All requests go through the client from SharedHttp.
 */
#include "netdisk/client/api.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/context.h"
#include "base/text.h"

namespace netdisk::client {

// Attached as causes by Error::AsBase, so callers can tell these two kinds of 409 refusal from
// other failures.
const base::Error ErrSourceChanged("netdisk client: source changed");
const base::Error ErrTaskInactive("netdisk client: task inactive");

namespace {

using json = nlohmann::json;

// Parameters keep the order they were added in: taskId t1 and index 3 encode as taskId=t1&index=3.
struct Query {
  std::vector<std::pair<std::string, std::string>> keys;
  std::string Encode() const {
    std::string out;
    for (const auto& [k, v] : keys) {
      if (!out.empty()) out += '&';
      out += base::QueryEscape(k) + "=" + base::QueryEscape(v);
    }
    return out;
  }
};

// The reason phrase of the status line, as the fallback message of a refusal.
std::string StatusText(int status) {
  static const std::pair<int, const char*> kReasons[] = {
      {400, "Bad Request"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {409, "Conflict"}, {413, "Payload Too Large"}, {416, "Range Not Satisfiable"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}};
  for (const auto& [code, text] : kReasons)
    if (code == status) return fmt::format("{} {}", status, text);
  return std::to_string(status);
}

// Each field's type is checked before get, because this runs outside Decode and a throw would
// reach the caller. A 502 with an HTML page parses to no object and gets the message "502 Bad
// Gateway" from StatusText; an unlisted status such as 418 gets just its number.
Failure Refusal(const base::HttpResponse& resp) {
  Error e;
  e.status = resp.status;
  auto j = json::parse(resp.body, nullptr, false);
  if (j.is_object()) {
    auto text = [&](const char* k, std::string& out) {
      if (j.contains(k) && j[k].is_string()) out = j[k].get<std::string>();
    };
    text("error", e.message);
    text("action", e.action);
    text("state", e.state);
    if (j.contains("missing") && j["missing"].is_array())
      for (const auto& m : j["missing"])
        if (m.is_number_integer()) e.missing.push_back(m.get<int>());
  }
  if (e.message.empty()) e.message = StatusText(resp.status);
  return Failure{e.AsBase(), e};
}

Failure Plain(base::Error e) { return Failure{std::move(e), std::nullopt}; }

// One request; the decoded JSON of a 2xx reply (null for an empty body).
Reply<json> Call(const std::string& base, const std::string& method, const std::string& path, const Query& q,
                 std::optional<json> body, size_t max_body = 0) {
  base::HttpRequest req;
  req.method = method;
  req.url = NormalizeBase(base) + path;
  if (!q.keys.empty()) req.url += "?" + q.Encode();
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body->dump();
  }
  req.max_body = max_body;
  auto resp = SharedHttp().Do(base::Background(), req);
  if (!resp) return std::unexpected(Plain(resp.error()));
  // Checked before truncated, so an error reply whose body was cut still comes back as a refusal
  // with its status.
  if (resp->status < 200 || resp->status > 299) return std::unexpected(Refusal(*resp));
  if (resp->truncated) return std::unexpected(Plain(base::Errorf("{} {}: reply longer than expected", method, path)));
  // Null is a valid result: Get leaves its target untouched for anything but an object.
  if (resp->body.empty()) return json();
  auto j = json::parse(resp->body, nullptr, false);
  if (j.is_discarded()) return std::unexpected(Plain(base::Errorf("{} {}: reply is not JSON", method, path)));
  return j;
}

// An absent or null field leaves out as it was, while a present one of the wrong type throws,
// which Decode turns into a failure. The contains test must come before the indexing, since
// indexing a const json by a missing key is undefined behaviour.
template <class T>
void Get(const json& j, const char* k, T& out) {
  if (!j.is_object() || !j.contains(k) || j[k].is_null()) return;
  const json& v = j[k];
  // A fraction where a whole number belongs fails the decoding like a wrong type.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    // The library's get alone would turn 3.7 into 3.
    task::CheckWhole(v, k);
  } else if constexpr (std::is_same_v<T, std::vector<int>>) {
    if (v.is_array())
      for (const auto& e : v) task::CheckWhole(e, k);
  }
  out = v.get<T>();
}

// A string that does not parse as a time leaves out unchanged without failing; a value that is not
// a string still throws from Get.
void GetTime(const json& j, const char* k, Time& out) {
  std::string s;
  Get(j, k, s);
  if (auto t = names::ParseTime(s)) out = *t;
}

// Decoding failures (a field of the wrong type) become errors, never exceptions.
template <class T, class F>
Reply<T> Decode(const json& j, F&& f) {
  try {
    return f(j);
  } catch (const json::exception& e) {
    return std::unexpected(Plain(base::Errorf("netdisk client: decode reply: {}", e.what())));
  }
}

Progress ProgressOf(const json& j) {
  Progress p;
  Get(j, "taskId", p.taskId);
  Get(j, "state", p.state);
  Get(j, "name", p.name);
  Get(j, "dir", p.dir);
  Get(j, "path", p.path);
  Get(j, "size", p.size);
  Get(j, "chunkSize", p.chunkSize);
  Get(j, "totalChunks", p.totalChunks);
  Get(j, "receivedChunks", p.receivedChunks);
  Get(j, "receivedBytes", p.receivedBytes);
  Get(j, "percent", p.percent);
  GetTime(j, "updatedAt", p.updatedAt);
  return p;
}

// Keeps only success or failure. Call has already parsed the body, so a 2xx reply whose text is
// not JSON fails here too.
Reply<void> Drop(Reply<json> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

std::string Error::Text() const { return fmt::format("netdisk client: {} (HTTP {})", message, status); }

nlohmann::ordered_json Error::ToJSON() const {
  nlohmann::ordered_json j;
  j["status"] = status;
  j["message"] = message;
  // Empty fields are left out, so a reader must take a missing key as empty.
  if (!action.empty()) j["action"] = action;
  if (!state.empty()) j["state"] = state;
  if (!missing.empty()) j["missing"] = missing;
  return j;
}

// Maps the server's state word to a sentinel, and only for 409: gone stands for a changed source,
// queued or paused for an inactive task. The same word under another status matches nothing.
bool Error::Matches(const base::Error& sentinel) const {
  if (status != 409) return false;
  if (sentinel == ErrSourceChanged) return state == "gone";
  if (sentinel == ErrTaskInactive) return state == "queued" || state == "paused";
  return false;
}

base::Error Error::AsBase() const {
  for (const base::Error* s : {&ErrSourceChanged, &ErrTaskInactive})
    if (Matches(*s)) return base::Error::WithCause(Text(), *s);
  return base::Error(Text());
}

std::string NormalizeBase(std::string_view base) {
  std::string b(base::TrimSpace(base));
  if (b.find("://") == std::string::npos) return "http://" + b;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

base::HttpClient& SharedHttp() {
  // A function-local static is built once, on the first call, even with several threads, so
  // requests can reuse each other's idle connections.
  static base::HttpClient client({
      .timeout = base::Duration::zero(),
      .max_body = 16 << 20,
      .connect_timeout = std::chrono::seconds(15),
      .keepalive = std::chrono::seconds(30),
      .header_timeout = std::chrono::seconds(60),
      .max_idle_conns = 100,
      .idle_conn_timeout = std::chrono::seconds(90),
  });
  return client;
}

Reply<std::vector<Task>> Tasks(const std::string& base, const std::string& kind, const std::string& state) {
  Query q;
  // An empty filter is not sent at all: an empty kind with state paused gives ?state=paused.
  if (!kind.empty()) q.keys.emplace_back("kind", kind);
  if (!state.empty()) q.keys.emplace_back("state", state);
  auto r = Call(base, "GET", "/api/tasks", q, std::nullopt);
  if (!r) return std::unexpected(r.error());
  std::vector<Task> out;
  // Indexing a non-const object by a missing key inserts null, which is no array, so a reply
  // without tasks gives an empty list.
  if (r->is_object() && (*r)["tasks"].is_array()) {
    for (const auto& tj : (*r)["tasks"]) {
      auto t = task::FromJSON(tj);
      // One task that does not decode fails the whole call, rather than returning a shortened
      // list.
      if (!t) return std::unexpected(Plain(base::Wrap(t.error(), "netdisk client: decode task")));
      out.push_back(std::move(*t));
    }
  }
  return out;
}

Reply<Progress> UploadInit(const std::string& base, const std::string& name, const std::string& dir, int64_t size,
                           int64_t chunk_size) {
  auto r = Call(base, "POST", "/api/upload/init", {},
                json{{"name", name}, {"dir", dir}, {"size", size}, {"chunkSize", chunk_size}});
  if (!r) return std::unexpected(r.error());
  return Decode<Progress>(*r, ProgressOf);
}

Reply<Progress> UploadChunk(const std::string& base, const std::string& task_id, int index, std::string bytes) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = NormalizeBase(base) + "/api/upload/chunk?" +
            Query{{{"taskId", task_id}, {"index", std::to_string(index)}}}.Encode();
  req.headers.emplace_back("Content-Type", "application/octet-stream");
  req.body = std::move(bytes);
  auto resp = SharedHttp().Do(base::Background(), req);
  if (!resp) return std::unexpected(Plain(resp.error()));
  if (resp->status < 200 || resp->status > 299) return std::unexpected(Refusal(*resp));
  // A discarded parse needs no check of its own: at() throws on anything but an object holding
  // progress, and Decode reports that as a failure.
  auto j = json::parse(resp->body, nullptr, false);
  return Decode<Progress>(j, [](const json& j) { return ProgressOf(j.at("progress")); });
}

Reply<std::pair<Progress, std::vector<int>>> UploadStatus(const std::string& base, const std::string& task_id) {
  auto r = Call(base, "GET", "/api/upload/status", Query{{{"taskId", task_id}}}, std::nullopt);
  if (!r) return std::unexpected(r.error());
  // progress is required, but the top-level receivedChunks list is not: without it the list comes
  // back empty. It is separate from the field of that name inside progress, which ProgressOf
  // reads.
  return Decode<std::pair<Progress, std::vector<int>>>(*r, [](const json& j) {
    std::vector<int> got;
    Get(j, "receivedChunks", got);
    return std::pair{ProgressOf(j.at("progress")), got};
  });
}

Reply<std::string> UploadComplete(const std::string& base, const std::string& task_id, const std::string& sha256_hex,
                                  bool overwrite) {
  auto r = Call(base, "POST", "/api/upload/complete", Query{{{"taskId", task_id}}},
                json{{"sha256", sha256_hex}, {"overwrite", overwrite}});
  if (!r) return std::unexpected(r.error());
  // A reply without file still succeeds, with an empty string, so the caller has to allow for
  // that.
  return Decode<std::string>(*r, [](const json& j) {
    std::string file;
    Get(j, "file", file);
    return file;
  });
}

Reply<Entry> FileMeta(const std::string& base, const std::string& path) {
  auto r = Call(base, "GET", "/api/file/meta", Query{{{"path", path}}}, std::nullopt);
  if (!r) return std::unexpected(r.error());
  return Decode<Entry>(*r, [](const json& j) {
    Entry e;
    Get(j, "name", e.name);
    Get(j, "isDir", e.isDir);
    Get(j, "size", e.size);
    GetTime(j, "modTime", e.modTime);
    return e;
  });
}

Reply<Progress> DownloadInit(const std::string& base, const std::string& path, int64_t chunk_size) {
  auto r = Call(base, "POST", "/api/download/init", {}, json{{"path", path}, {"chunkSize", chunk_size}});
  if (!r) return std::unexpected(r.error());
  // The progress fields sit at the top level of this reply, as in UploadInit, whereas chunk and
  // status replies nest them under progress.
  return Decode<Progress>(*r, ProgressOf);
}

// With want 4096 the cap is 4097: a reply of 4096 bytes passes, one of 4097 fails. A shorter reply
// is returned as it is, so the caller must compare its length with want. A negative want counts as
// 0, which keeps the cast to size_t from giving a huge cap.
Reply<std::string> DownloadChunk(const std::string& base, const std::string& task_id, int index, int64_t want) {
  base::HttpRequest req;
  req.url = NormalizeBase(base) + "/api/download/chunk?" +
            Query{{{"taskId", task_id}, {"index", std::to_string(index)}}}.Encode();
  // One byte over the expected length shows a longer reply without reading all of it.
  req.max_body = static_cast<size_t>(std::max<int64_t>(want, 0)) + 1;
  auto resp = SharedHttp().Do(base::Background(), req);
  if (!resp) return std::unexpected(Plain(resp.error()));
  if (resp->status < 200 || resp->status > 299) return std::unexpected(Refusal(*resp));
  // A reply longer than asked for fails, whether it was cut at the cap or is just the one byte
  // the cap lets through beyond it; handing it on passed a cut chunk for a whole one (found by
  // fuzzing).
  if (resp->truncated || static_cast<int64_t>(resp->body.size()) > std::max<int64_t>(want, 0))
    return std::unexpected(Plain(base::Errorf("GET /api/download/chunk: reply longer than the {} bytes asked for", want)));
  return std::move(resp->body);
}

// An empty 2xx reply is success too: Call gives null for it and Drop looks only for a failure.
Reply<void> ResumeTask(const std::string& base, const std::string& task_id) {
  return Drop(Call(base, "POST", "/api/tasks/" + task_id + "/resume", {}, std::nullopt));
}

Reply<void> CancelTask(const std::string& base, const std::string& task_id) {
  return Drop(Call(base, "DELETE", "/api/tasks/" + task_id, {}, std::nullopt));
}

Reply<void> AbortUpload(const std::string& base, const std::string& task_id) {
  return Drop(Call(base, "DELETE", "/api/upload/abort", Query{{{"taskId", task_id}}}, std::nullopt));
}

Reply<void> DownloadComplete(const std::string& base, const std::string& task_id) {
  return Drop(Call(base, "POST", "/api/download/complete", Query{{{"taskId", task_id}}}, std::nullopt));
}

}  // namespace netdisk::client
