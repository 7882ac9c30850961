// What every handler of the disk shares: its dependencies, the guards, the reply and request
// conventions, and Register, which puts every route on the server.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "netdisk/internal/api/root.h"
#include "netdisk/internal/api/trash.h"
#include "netdisk/internal/api/uploads.h"
#include "netdisk/internal/record/record.h"
#include "netdisk/internal/task/registry.h"

namespace netdisk::api {

// A request middleware: true continues to the next guard or the handler; false means it has
// written the refusal.
using Guard = std::function<bool(const httplib::Request&, httplib::Response&)>;

struct Guards {
  Guard Upload, Download, Delete, Move, LocalOnly;
};

struct Deps {
  std::string DataDir;  // the parent of `files`, for the health reply
  const api::Root* Files = nullptr;
  UploadManager* Uploads = nullptr;
  task::Registry* Tasks = nullptr;
  record::Store* Records = nullptr;  // absent: nothing is recorded
  api::Trash* Trash = nullptr;
  Guards G;
  base::Clock* Clock = &base::Clock::Real();
  // Whether the caller is the disk's owner, who sees and steers every transfer; a member sees
  // its own (the tasks made from its address). Absent: every caller is the owner.
  std::function<bool(const httplib::Request&)> IsOwner;
};

// A member may hold this many tasks of each kind at once; init refuses more (429): each is a
// task file, an upload also a staging folder.
inline constexpr size_t kMaxPendingTasks = 100;

// Registers the routes in this order: core file routes, uploads, downloads, tasks, records,
// recycle bin. Absent guards pass through.
void Register(httplib::Server& srv, Deps deps);

// --- conventions shared by the route files ---
using Json = nlohmann::ordered_json;

void Reply(httplib::Response& res, int status, const Json& body);
void Fail(const Deps& d, const httplib::Request& req, httplib::Response& res, const base::Error& err);
// The caller's address: the host part of the connection's remote address, IPv4-mapped unmapped.
std::string CallerIP(const httplib::Request& req);
// Decodes the JSON body; on failure answers 400 {error: decoder's message} and returns nullopt.
std::optional<nlohmann::json> DecodeBody(const httplib::Request& req, httplib::Response& res);
// Reads a field of a decoded body with Go-like typing: absent or null leaves `out` unchanged,
// another JSON type throws nlohmann::json::type_error.
void Field(const nlohmann::json& body, const char* key, std::string& out);
void Field(const nlohmann::json& body, const char* key, int64_t& out);
void Field(const nlohmann::json& body, const char* key, bool& out);
void Field(const nlohmann::json& body, const char* key, std::vector<std::string>& out);
// The audit record of a completed action; a failure is logged, never returned.
void WriteRecord(const Deps& d, const std::string& action, const std::string& path, int64_t size,
                 const std::string& ip, const std::string& task);
// Answers `len` bytes of `file` from `offset` as the reply body, through one buffer lent to
// the reply (buffers.h).
// `done`, when given, learns at the end whether every byte was handed to the connection.
void SendFileRange(httplib::Response& res, Fd file, int64_t offset, int64_t len, const std::string& type,
                   std::function<void(bool all_sent)> done = nullptr);
// The caller may see and steer task `t`: the owner every task, a member those of its address.
bool MayTouch(const Deps& d, const httplib::Request& req, const task::Task& t);
// Whether `bytes` more leave the disk's floor of free space; if not, answers 507 with the
// room and returns false.
bool CheckRoom(const Deps& d, const httplib::Request& req, httplib::Response& res, int64_t bytes);
// The one byte range a `Range` header asks of `size` bytes. Anything but a single range of
// bytes ("bytes=a-b", "bytes=a-", "bytes=-n") is kWhole: the reply ignores it. The server
// itself never cuts a reply (the router drops its parsed ranges): a route that serves ranges
// answers with exactly the bytes its headers announce.
struct ByteRange {
  enum Kind { kWhole, kPart, kUnsatisfiable } kind;
  int64_t off, len;
};
ByteRange ParseByteRange(std::string_view header, int64_t size);
// Integer query parameter; nullopt when absent or not an integer.
std::optional<int64_t> IntParam(const httplib::Request& req, const char* name);

Json EntryJSON(const EntryInfo& e);

void RegisterFiles(httplib::Server& srv, const std::function<httplib::Server::Handler(httplib::Server::Handler, std::vector<Guard>)>& wrap, const Deps& d);
void RegisterTransfers(httplib::Server& srv, const std::function<httplib::Server::Handler(httplib::Server::Handler, std::vector<Guard>)>& wrap, const Deps& d);
void RegisterOwner(httplib::Server& srv, const std::function<httplib::Server::Handler(httplib::Server::Handler, std::vector<Guard>)>& wrap, const Deps& d);

}  // namespace netdisk::api
