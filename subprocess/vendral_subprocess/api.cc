#include "subprocess/vendral_subprocess/api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <strings.h>
#include <sys/socket.h>

#include "base/clock.h"
#include "base/http_server.h"
#include "base/ip.h"
#include "base/stack.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/peer_uid.h"
#include "p2p-vendral/config/codec.h"
#include "subprocess/vendral_subprocess/access.h"
#include "subprocess/vendral_subprocess/jsonout.h"
#include "subprocess/vendral_subprocess/logevents.h"

namespace vendral::subprocess {
namespace {

using json = nlohmann::ordered_json;
using httplib::Request;
using httplib::Response;

constexpr const char* kJSONType = "application/json; charset=utf-8";

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

void Reply(Response& res, int status, const json& envelope) {
  res.status = status;
  res.set_content(DumpJSON(envelope), kJSONType);
}

void OK(Response& res, json data) {
  json env;
  env["code"] = 0;
  env["data"] = std::move(data);
  Reply(res, 200, env);
}

void Fail(Response& res, int status, const std::string& message) {
  json env;
  env["code"] = 1;
  env["error"] = message;
  Reply(res, status, env);
}

// ---- who may call -------------------------------------------------------------------
// Only the one who started the program (its token) may call, and never through a web page:
// a page's request carries an Origin, a rebound name carries its own Host, and a page can
// send a body without asking first only as a form or text.

std::string_view MediaType(std::string_view content_type) {
  return TrimSpace(content_type.substr(0, content_type.find(';')));
}

// Answers a request the API refuses; true when it did.
bool Refuse(const Request& req, Response& res, const std::string& token, int port) {
  int status = 0;
  std::string why;
  if (auto refused = base::RefuseUnlessOwner(req, token, port)) {
    status = refused->status;
    why = std::move(refused->why);
    if (status == 401) res.set_header("WWW-Authenticate", "Bearer");
  } else if (base::HasRequestBody(req) && req.get_header_value("Content-Length") != "0" &&
             base::ToLower(MediaType(req.get_header_value("Content-Type"))) != "application/json") {
    status = 415;
    why = fmt::format("unsupported content type {} (want application/json)",
                      base::Quote(req.get_header_value("Content-Type")));
  }
  if (status == 0) return false;
  Fail(res, status, why);
  // The body, if any, is never read: the connection cannot carry another request.
  if (base::HasRequestBody(req)) res.set_header("Connection", "close");
  return true;
}

// ---- request bodies -------------------------------------------------------------------
// Keys match their field without regard to case (an exact match first); unknown keys are
// ignored; null counts as absent.

const json* Field(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return it->is_null() ? nullptr : &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key().size() == key.size() && ::strncasecmp(it.key().data(), key.data(), key.size()) == 0) {
      return it->is_null() ? nullptr : &*it;
    }
  }
  return nullptr;
}

std::string TypeName(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

base::Error TypeError(const json& v, std::string_view key, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into field {} of type {}", TypeName(v), key, want);
}

base::Error RequiredError(std::string_view record, std::string_view field) {
  return base::Errorf("Key: '{}.{}' Error:Field validation for '{}' failed on the 'required' tag", record, field, field);
}

// Where a body stops being JSON, in the API's own words: the parser's text names its own
// internals and echoes the caller's bytes back.
std::string SyntaxError(std::string_view body, size_t byte) {
  if (byte == 0 || byte > body.size()) return "invalid JSON body: unexpected end of input";
  const auto c = static_cast<unsigned char>(body[byte - 1]);
  if (c > ' ' && c < 0x7f) return fmt::format("invalid JSON body: unexpected '{}' at byte {}", static_cast<char>(c), byte);
  return fmt::format("invalid JSON body: unexpected 0x{:02x} at byte {}", c, byte);
}

// The body as an object: empty is "EOF", null an empty object, anything but an object fails.
base::Result<json> ParseBody(const std::string& body, std::string_view record) {
  if (TrimSpace(body).empty()) return base::Fail("EOF");
  // Before the parser: its value tree, and the writer that hands `config` on, recurse once per
  // level, and a 200 KB body of brackets would overflow the thread's stack.
  if (auto st = config::CheckJSONNesting(body); !st) return base::Fail(st.error());
  json j;
  try {
    j = json::parse(body);
  } catch (const json::parse_error& e) {
    return base::Fail(SyntaxError(body, e.byte));
  } catch (const json::exception&) {
    return base::Fail("invalid JSON body");
  }
  if (j.is_null()) return json::object();
  if (!j.is_object()) return base::Fail(fmt::format("json: cannot unmarshal {} into value of type {}", TypeName(j), record));
  return j;
}

base::Status Text(const json& obj, std::string_view key, std::string& out) {
  const json* v = Field(obj, key);
  if (!v) return base::Ok();
  if (!v->is_string()) return base::Fail(TypeError(*v, key, "string"));
  out = v->get<std::string>();
  return base::Ok();
}

base::Status Int64(const json& obj, std::string_view key, int64_t& out) {
  const json* v = Field(obj, key);
  if (!v) return base::Ok();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
  } else if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get<uint64_t>());
  } else {
    return base::Fail(TypeError(*v, key, "int64"));
  }
  return base::Ok();
}

struct RouteInput {
  std::string cidr;
  int64_t metric = 0;
};

base::Result<std::vector<RouteInput>> RouteInputs(const json& list, std::string_view key) {
  if (!list.is_array()) return base::Fail(TypeError(list, key, "[]routeInput"));
  std::vector<RouteInput> out;
  for (const auto& item : list) {
    RouteInput r;
    if (item.is_null()) {
      out.push_back(r);
      continue;
    }
    if (!item.is_object()) return base::Fail(TypeError(item, key, "routeInput"));
    if (auto st = Text(item, "cidr", r.cidr); !st) return base::Fail(st.error());
    if (auto st = Int64(item, "metric", r.metric); !st) return base::Fail(st.error());
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<v2adiza::RouteTable> ParseRoutes(const std::vector<RouteInput>& in) {
  v2adiza::RouteTable out;
  for (const auto& r : in) {
    auto p = base::IPPrefix::Parse(TrimSpace(r.cidr));
    if (!p) return base::Fail(base::Error::WithCause(fmt::format("invalid route cidr {}: {}", base::Quote(r.cidr), p.error()), p.error()));
    if (r.metric < 0 || r.metric > 255) return base::Fail(fmt::format("invalid route metric {}", r.metric));
    out[*p] = static_cast<uint8_t>(r.metric);
  }
  return out;
}

// ---- replies -------------------------------------------------------------------------

json NullableList(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return json(v);
}

json PeerJSON(const config::PeerConfig& p) {
  json j;
  j["id"] = p.ID;
  j["addresses"] = NullableList(p.Addresses);
  j["can_relay"] = p.CanRelay;
  j["relay_addrs"] = NullableList(p.RelayAddrs);
  if (!p.Routes.empty()) {
    json routes = json::array();
    for (const auto& r : p.Routes) {
      json rj;
      rj["cidr"] = r.CIDR;
      rj["metric"] = r.Metric;
      routes.push_back(std::move(rj));
    }
    j["routes"] = std::move(routes);
  }
  return j;
}

json StatusJSON(const RuntimeStatus& s) {
  json j;
  j["state"] = s.State;
  j["configured_peers"] = s.ConfiguredPeers;
  j["connected_peers"] = s.ConnectedPeers;
  j["last_error"] = s.LastError ? json(*s.LastError) : json(nullptr);
  j["listener_errors"] = json(s.ListenerErrors);
  return j;
}

// ---- access log ----------------------------------------------------------------------

thread_local std::chrono::steady_clock::time_point t_request_start;

void AccessLine(const Request& req, const Response& res) {
  auto latency = std::chrono::steady_clock::now() - t_request_start;
  const std::string when = base::LocalTimeText(std::time(nullptr), "%Y/%m/%d - %H:%M:%S");
  std::string line = fmt::format("[HTTP] {} | {:3d} | {:>13} | {:>15} | {:<7} {}\n", when, res.status,
                                 base::DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(latency)),
                                 req.remote_addr, req.method, base::Quote(req.path));
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Whether a request head as sent carries the token: such a caller is the owner, served on
// threads no one else can take.
bool HeadHasToken(std::string_view head, const std::string& token) {
  for (size_t at = 0; at < head.size();) {
    const size_t end = std::min(head.find('\n', at), head.size());
    const std::string_view line = head.substr(at, end - at);
    at = end + 1;
    const size_t colon = line.find(':');
    if (colon != 13 || ::strncasecmp(line.data(), "authorization", 13) != 0) continue;
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    return value.starts_with("Bearer ") && base::TokenMatches(token, TrimSpace(value.substr(7)));
  }
  return false;
}

// The local user at the other end (the kernel's socket table), which a caller's share is
// counted against; a caller whose user cannot be found shares one count with all such.
std::string UserOf(socket_t sock) {
  const auto remote = base::PeerEnd(sock);
  const auto local = base::LocalEnd(sock);
  auto uid = base::PeerUid(base::ConnEnds{remote.host, remote.port, local.host, local.port});
  return uid ? fmt::format("uid {}", *uid) : "unknown user";
}

base::ConnectionLimits Limits(const std::string& token, std::chrono::milliseconds head_timeout) {
  base::ConnectionLimits l;
  l.head_timeout = head_timeout;
  l.per_source = kConnectionsPerUser;
  l.source = UserOf;
  const std::string body = R"({"code":1,"error":"too many connections"})";
  l.refusal = fmt::format(
      "HTTP/1.1 429 Too Many Requests\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      kJSONType, body.size(), body);
  l.workers = kMaxConnections;
  l.owner_reserve = kMaxConnections - kStrangerThreads;
  l.owner = [token](socket_t, const std::string&, std::string_view head) { return HeadHasToken(head, token); };
  return l;
}

}  // namespace

HttpHandlerWithBody::operator BodyReadingHandler() const {
  return [h = handler](const Request& req, Response& res, const httplib::ContentReader& reader) {
    // The body is read here whatever the content type: the library would parse a form body
    // itself (and refuse one over 8 KiB), and read a body without a length until the client
    // closed. A request with neither length nor chunked coding has an empty body.
    std::string body;
    if (base::HasRequestBody(req)) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRequestReadTimeoutSeconds);
      int failure = 0;
      bool ok = reader([&](const char* data, size_t n) {
        if (body.size() + n > kMaxRequestBody) {
          failure = 413;
          return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
          failure = 408;
          return false;
        }
        body.append(data, n);
        return true;
      });
      if (!ok || failure != 0) {
        // The library sets 413 itself for a length over the cap, 400 for a broken body.
        const int status = failure != 0 ? failure : (res.status >= 400 ? res.status : 400);
        res = Response();
        res.status = status;
        res.set_header("Connection", "close");  // what is left of the body is never read
        return;
      }
    }
    h(req, res, body);
  };
}

HttpHandler Recover(HttpHandler h) {
  return [h = std::move(h)](const Request& req, Response& res) {
    std::string value;
    try {
      h(req, res);
      return;
    } catch (const std::exception& e) {
      value = e.what();
    } catch (...) {
      value = "unknown failure";
    }
    std::string text = base::PanicText(value);
    std::fprintf(stderr, "[HTTP RECOVERY] %s\n", text.c_str());
    EmitLogEvent("panic", text);
    res = Response();
    res.status = 500;
  };
}

HttpHandlerWithBody Recover(BodyHandler h) {
  return HttpHandlerWithBody{[h = std::move(h)](const Request& req, Response& res, const std::string& body) {
    Recover([&](const Request& r, Response& w) { h(r, w, body); })(req, res);
  }};
}

base::Result<uint64_t> ParseHandle(std::string_view s) {
  if (s.empty()) return base::Fail("handle cannot be empty");
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++, digits++) {
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return base::Fail("invalid handle");
    v = v * 10 + d;
  }
  if (digits == 0 || v == 0) return base::Fail("invalid handle");
  return v;
}

ControlServer::ControlServer(Registry& registry, std::string token)
    : reg_(registry), token_(std::move(token)), http_(std::make_unique<base::HttpServer>()), loop_(std::make_unique<base::ServeLoop>(*http_)) {
  // Log streams and creations (a node start takes many seconds) each hold a thread while
  // they run; a caller whose head is still coming, or idle between requests, holds none.
  http_->SetConnectionLimits(Limits(token_, kHeadTimeout));
  // The library's default adds SO_REUSEPORT, with which a second program bound our port and the
  // kernel split the connections between the two. The port is ours alone; a taken one fails.
  // TCP_NODELAY is inherited by every accepted connection: the library writes a reply's header
  // and body separately, and without it the body waited for the client's delayed ACK, 40 ms
  // on each call that follows another on a kept-alive connection (the node ID and the routes
  // right after a create, on the client's join and recovery path).
  http_->set_socket_options([](int fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  });
  http_->set_payload_max_length(kMaxRequestBody);
  http_->set_read_timeout(kRequestReadTimeoutSeconds, 0);
  http_->set_pre_routing_handler([this](const Request& req, Response& res) {
    t_request_start = std::chrono::steady_clock::now();
    return Refuse(req, res, token_, port_) ? httplib::Server::HandlerResponse::Handled
                                          : httplib::Server::HandlerResponse::Unhandled;
  });
  http_->set_logger(AccessLine);
  http_->set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    res = Response();
    res.status = 500;
  });
  http_->set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    if (res.status == 404 && res.body.empty()) {
      res.set_content("404 page not found", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }));
  Routes();
}

ControlServer::~ControlServer() { Stop(); }

httplib::Server& ControlServer::Http() { return *http_; }

void ControlServer::SetHeadTimeout(std::chrono::milliseconds t) { http_->SetConnectionLimits(Limits(token_, t)); }

base::Status ControlServer::Listen(int port) {
  errno = 0;
  int bound = port;
  if (port == 0) {
    bound = http_->bind_to_any_port("127.0.0.1");
    if (bound < 0) bound = 0;
  } else if (!http_->bind_to_port("127.0.0.1", port)) {
    bound = 0;
  }
  if (bound == 0) {
    int e = errno ? errno : EADDRINUSE;
    return base::Fail(base::Error::FromErrno(e, fmt::format("listen tcp 127.0.0.1:{}: bind: {}", port, base::ErrnoText(e))));
  }
  port_ = bound;
  return base::Ok();
}

base::Status ControlServer::Serve() {
  if (!loop_->Run() && !stopping_.load()) {
    // httplib only says the loop failed; accept's errno is still this thread's.
    const int err = errno;
    return base::Fail(fmt::format("accept tcp 127.0.0.1:{}: {}", port_,
                                  err != 0 ? base::ErrnoText(err) : std::string("server stopped")));
  }
  return base::Ok();
}

void ControlServer::Stop() {
  stopping_.store(true);
  loop_->Stop();
}

namespace {

const std::string kDaemonPath = "/api/v1/daemon/([^/]*)";

// Steps the routes share; each answers the failure itself and returns false (or null).
bool HandleOf(const Request& req, Response& res, uint64_t& out) {
  auto h = ParseHandle(req.matches[1].str());
  if (!h) {
    Fail(res, 400, h.error().Message());
    return false;
  }
  out = *h;
  return true;
}

bool PeerOf(const Request& req, Response& res, std::string& out) {
  out = std::string(TrimSpace(req.matches[2].str()));
  if (out.empty()) {
    Fail(res, 400, "peer ID cannot be empty");
    return false;
  }
  return true;
}

std::shared_ptr<DaemonAdapter> DaemonOf(Registry& reg, Response& res, uint64_t h) {
  auto dm = reg.GetDaemon(h);
  if (!dm) {
    Fail(res, 404, dm.error().Message());
    return nullptr;
  }
  return *dm;
}

void BadRequest(Response& res, const base::Error& e) { Fail(res, 400, "invalid request: " + e.Message()); }

// A path the caller named outside the program's folders is the caller's fault.
void Failed(Response& res, const base::Error& e) { Fail(res, e.Is(ErrOutsideFolder) ? 400 : 500, e.Message()); }

struct DaemonOptions {
  std::string path, level, kind, file;
  bool keep_alive = true;
};

// A with-options request with its defaults filled in; the error is the whole 400 message.
base::Result<DaemonOptions> ParseDaemonOptions(const std::string& text) {
  auto invalid = [](const base::Error& e) { return base::Fail("invalid request: " + e.Message()); };
  auto body = ParseBody(text, "newDaemonWithOptionsRequest");
  if (!body) return invalid(body.error());
  DaemonOptions o;
  if (auto st = Text(*body, "config_path", o.path); !st) return invalid(st.error());
  if (o.path.empty()) return invalid(RequiredError("newDaemonWithOptionsRequest", "ConfigPath"));
  bool has_mode = false;
  if (const json* opts = Field(*body, "options")) {
    if (!opts->is_object()) return invalid(TypeError(*opts, "options", "daemonOptions"));
    if (auto st = Text(*opts, "log_level", o.level); !st) return invalid(st.error());
    if (const json* ka = Field(*opts, "keep_alive_without_peers")) {
      if (!ka->is_boolean()) return invalid(TypeError(*ka, "keep_alive_without_peers", "bool"));
      o.keep_alive = ka->get<bool>();
    }
    if (const json* mode = Field(*opts, "log_mode")) {
      if (!mode->is_object()) return invalid(TypeError(*mode, "log_mode", "logModeOptions"));
      has_mode = true;
      if (auto st = Text(*mode, "kind", o.kind); !st) return invalid(st.error());
      if (auto st = Text(*mode, "path", o.file); !st) return invalid(st.error());
    }
  }
  o.path = std::string(TrimSpace(o.path));
  if (o.path.empty()) return base::Fail("config_path cannot be empty");
  if (o.level.empty()) o.level = "info";
  if (!has_mode) {
    o.kind = "file";
    o.file = "v2adiza.log";
  }
  o.kind = std::string(TrimSpace(o.kind));
  if (o.kind.empty()) o.kind = "file";
  o.file = std::string(TrimSpace(o.file));
  if (o.kind == "file") {
    if (o.file.empty()) o.file = "v2adiza.log";
  } else if (o.kind != "stdout_only") {
    return base::Fail("invalid log_mode.kind '" + o.kind + "' (supported: stdout_only, file)");
  }
  return o;
}

// Starting, closing and asking after a daemon.
void DaemonLifecycleRoutes(httplib::Server& s, Registry& reg) {
  s.Post("/api/v1/daemon", Recover([&reg](const Request&, Response& res, const std::string& text) {
    auto body = ParseBody(text, "newDaemonRequest");
    if (!body) return BadRequest(res, body.error());
    std::string path;
    if (auto st = Text(*body, "config_path", path); !st) return BadRequest(res, st.error());
    base::Result<uint64_t> h;
    if (const json* raw = Field(*body, "config")) {
      auto cfg = config::DecodeJSON(raw->dump());
      if (!cfg) return Fail(res, 400, "invalid config: " + cfg.error().Message());
      h = reg.NewDaemonFromConfig(*cfg);
    } else {
      path = std::string(TrimSpace(path));
      if (path.empty()) return Fail(res, 400, "config_path cannot be empty");
      h = reg.NewDaemon(path);
    }
    if (!h) return Failed(res, h.error());
    OK(res, {{"handle", *h}});
  }));

  s.Post("/api/v1/daemon/with-options", Recover([&reg](const Request&, Response& res, const std::string& text) {
    auto o = ParseDaemonOptions(text);
    if (!o) return Fail(res, 400, o.error().Message());
    auto h = reg.NewDaemonWithOptions(o->path, o->level, o->kind, o->file, o->keep_alive);
    if (!h) return Failed(res, h.error());
    OK(res, {{"handle", *h}});
  }));

  s.Delete(kDaemonPath, Recover([&reg](const Request& req, Response& res, const std::string&) {
    uint64_t h;
    if (!HandleOf(req, res, h)) return;
    if (auto st = reg.CloseDaemon(h); !st) return Fail(res, 500, st.error().Message());
    OK(res, {{"handle", h}});
  }));

  s.Get(kDaemonPath + "/state", Recover([&reg](const Request& req, Response& res) {
    uint64_t h;
    if (!HandleOf(req, res, h)) return;
    if (auto rt = reg.GetRuntime(h)) return OK(res, StatusJSON(reg.Status(**rt)));
    if (auto closed = reg.GetClosedRuntimeStatus(h)) return OK(res, StatusJSON(*closed));
    Fail(res, 404, fmt::format("daemon handle {} not found", h));
  }));
}

// What a running daemon says about itself.
void DaemonInfoRoutes(httplib::Server& s, Registry& reg) {
  s.Get(kDaemonPath + "/local-id", Recover([&reg](const Request& req, Response& res) {
    uint64_t h;
    if (!HandleOf(req, res, h)) return;
    auto dm = DaemonOf(reg, res, h);
    if (!dm) return;
    OK(res, {{"local_id", dm->LocalID()}});
  }));

  s.Get(kDaemonPath + "/device", Recover([&reg](const Request& req, Response& res) {
    uint64_t h;
    if (!HandleOf(req, res, h)) return;
    auto dm = DaemonOf(reg, res, h);
    if (!dm) return;
    auto dev = dm->GetDeviceInfo();
    json j;
    j["name"] = dev.Name;
    j["addresses"] = json(dev.Addresses);
    OK(res, std::move(j));
  }));
}

// One peer of a daemon: its state, its routes, a ping.
void PeerRoutes(httplib::Server& s, Registry& reg) {
  const std::string peer = kDaemonPath + "/peer/([^/]*)";
  s.Get(peer + "/state", Recover([&reg](const Request& req, Response& res) {
    uint64_t h;
    std::string p;
    if (!HandleOf(req, res, h) || !PeerOf(req, res, p)) return;
    auto dm = DaemonOf(reg, res, h);
    if (!dm) return;
    OK(res, {{"state", dm->PeerState(p)}});
  }));

  s.Get(peer + "/status", Recover([&reg](const Request& req, Response& res) {
    uint64_t h;
    std::string p;
    if (!HandleOf(req, res, h) || !PeerOf(req, res, p)) return;
    auto dm = DaemonOf(reg, res, h);
    if (!dm) return;
    auto st = dm->PeerStatusInfo(p);
    if (!st) return Fail(res, 500, st.error().Message());
    json j;
    j["status"] = st->Status;
    j["best_addr"] = st->BestAddr;
    j["active_addrs"] = NullableList(st->ActiveAddrs);
    OK(res, std::move(j));
  }));

  s.Post(peer + "/routes", Recover([&reg](const Request& req, Response& res, const std::string& text) {
    uint64_t h;
    std::string p;
    if (!HandleOf(req, res, h) || !PeerOf(req, res, p)) return;
    auto body = ParseBody(text, "setPeerRoutesRequest");
    if (!body) return BadRequest(res, body.error());
    const json* routes = Field(*body, "routes");
    if (!routes) return BadRequest(res, RequiredError("setPeerRoutesRequest", "Routes"));
    auto inputs = RouteInputs(*routes, "routes");
    if (!inputs) return BadRequest(res, inputs.error());
    auto dm = DaemonOf(reg, res, h);
    if (!dm) return;
    auto table = ParseRoutes(*inputs);
    if (!table) return Fail(res, 400, table.error().Message());
    if (auto st = dm->SetPeerRoutes(p, *table); !st) return Fail(res, 500, st.error().Message());
    OK(res, {{"handle", h}, {"peer_id", p}});
  }));

  s.Delete(peer + "/routes", Recover([&reg](const Request& req, Response& res, const std::string&) {
    uint64_t h;
    std::string p;
    if (!HandleOf(req, res, h) || !PeerOf(req, res, p)) return;
    auto dm = DaemonOf(reg, res, h);
    if (!dm) return;
    if (auto st = dm->DeletePeerRoutes(p); !st) return Fail(res, 500, st.error().Message());
    OK(res, {{"handle", h}, {"peer_id", p}});
  }));

  s.Post(kDaemonPath + "/ping/([^/]*)", Recover([&reg](const Request& req, Response& res, const std::string& text) {
    uint64_t h;
    std::string p;
    if (!HandleOf(req, res, h) || !PeerOf(req, res, p)) return;
    // A body that leaves the time-out out (`{}`, null) waits as long as no body does: a time-out
    // of 0 would fail at once and count against a path that may be healthy.
    int64_t timeout_ms = 5000;
    if (auto fields = ParseBody(text, "pingRequest")) {
      int64_t v = timeout_ms;
      if (Int64(*fields, "timeout_ms", v)) timeout_ms = v;
    }
    if (timeout_ms < 0) return Fail(res, 400, "timeout_ms must be >= 0");
    // Beyond a day the wait means nothing, and near INT64_MAX milliseconds the nanoseconds
    // (and the deadline after them) would overflow.
    timeout_ms = std::min(timeout_ms, kMaxPingTimeoutMs);
    auto dm = DaemonOf(reg, res, h);
    if (!dm) return;
    auto rtt = dm->Ping(p, std::chrono::milliseconds(timeout_ms));
    if (!rtt) return Fail(res, 500, rtt.error().Message());
    OK(res, {{"rtt_ms", std::chrono::duration_cast<std::chrono::milliseconds>(*rtt).count()}});
  }));
}

// The relay list as a request body gives it; a null entry stands for an empty address.
base::Result<std::vector<std::string>> RelayAddrs(const json& body) {
  const json* relays = Field(body, "relays");
  if (!relays) return base::Fail(RequiredError("setRelayListRequest", "Relays"));
  if (!relays->is_array()) return base::Fail(TypeError(*relays, "relays", "[]string"));
  std::vector<std::string> addrs;
  for (const auto& a : *relays) {
    if (a.is_null()) {
      addrs.emplace_back();
    } else if (a.is_string()) {
      addrs.push_back(a.get<std::string>());
    } else {
      return base::Fail(TypeError(a, "relays", "string"));
    }
  }
  return addrs;
}

// The route inputs of every peer a batch names, in the body's order.
base::Result<std::vector<std::pair<std::string, std::vector<RouteInput>>>> BatchInputs(const json& body) {
  const json* peers = Field(body, "peers");
  if (!peers) return base::Fail(RequiredError("setBatchPeerRoutesRequest", "Peers"));
  if (!peers->is_object()) return base::Fail(TypeError(*peers, "peers", "map[string][]routeInput"));
  std::vector<std::pair<std::string, std::vector<RouteInput>>> entries;
  for (auto it = peers->begin(); it != peers->end(); ++it) {
    std::vector<RouteInput> in;
    if (!it->is_null()) {
      auto r = RouteInputs(*it, "peers");
      if (!r) return base::Fail(r.error());
      in = std::move(*r);
    }
    entries.emplace_back(it.key(), std::move(in));
  }
  return entries;
}

// What a daemon holds for all its peers: their routes, the relays, the connections.
void TableRoutes(httplib::Server& s, Registry& reg) {
  s.Get(kDaemonPath + "/routes", Recover([&reg](const Request& req, Response& res) {
    uint64_t h;
    if (!HandleOf(req, res, h)) return;
    auto dm = DaemonOf(reg, res, h);
    if (!dm) return;
    json list = json::array();
    for (const auto& p : dm->PeerRoutes()) list.push_back(PeerJSON(p));
    OK(res, std::move(list));
  }));

  s.Post(kDaemonPath + "/relay-list", Recover([&reg](const Request& req, Response& res, const std::string& text) {
    uint64_t h;
    if (!HandleOf(req, res, h)) return;
    auto body = ParseBody(text, "setRelayListRequest");
    if (!body) return BadRequest(res, body.error());
    auto addrs = RelayAddrs(*body);
    if (!addrs) return BadRequest(res, addrs.error());
    auto dm = DaemonOf(reg, res, h);
    if (!dm) return;
    if (auto st = dm->SetRelayList(*addrs); !st) return Fail(res, 500, st.error().Message());
    OK(res, {{"handle", h}});
  }));

  s.Get(kDaemonPath + "/connections", Recover([&reg](const Request& req, Response& res) {
    uint64_t h;
    if (!HandleOf(req, res, h)) return;
    auto dm = DaemonOf(reg, res, h);
    if (!dm) return;
    OK(res, json(dm->ListConnections()));
  }));

  s.Post(kDaemonPath + "/batch-routes", Recover([&reg](const Request& req, Response& res, const std::string& text) {
    uint64_t h;
    if (!HandleOf(req, res, h)) return;
    auto body = ParseBody(text, "setBatchPeerRoutesRequest");
    if (!body) return BadRequest(res, body.error());
    auto entries = BatchInputs(*body);
    if (!entries) return BadRequest(res, entries.error());
    auto dm = DaemonOf(reg, res, h);
    if (!dm) return;
    v2adiza::BatchRoutes batch;
    for (const auto& [id, in] : *entries) {
      if (TrimSpace(id).empty()) return Fail(res, 400, "peer ID cannot be empty");
      auto table = ParseRoutes(in);
      if (!table) {
        return Fail(res, 400, fmt::format("invalid routes for peer {}: {}", base::Quote(id), table.error().Message()));
      }
      batch[id] = std::move(*table);
    }
    if (auto st = dm->SetBatchPeerRoutes(batch); !st) return Fail(res, 500, st.error().Message());
    OK(res, {{"handle", h}});
  }));
}

}  // namespace

void ControlServer::Routes() {
  auto& s = *http_;
  s.Get("/api/v1/health", Recover([](const Request&, Response& res) { OK(res, {{"status", "ok"}}); }));
  DaemonLifecycleRoutes(s, reg_);
  DaemonInfoRoutes(s, reg_);
  PeerRoutes(s, reg_);
  TableRoutes(s, reg_);
  s.Get("/api/v1/logs/stream",
        Recover([this](const Request& req, Response& res) { HandleLogStream(req, res, stopping_); }));

  // Last, so that only unknown paths reach it: a POST or DELETE there is answered as soon as its
  // body (if any) is read, where the library would wait for a body without a length.
  auto not_found = Recover([](const Request&, Response& res, const std::string&) { res.status = 404; });
  s.Post(".*", not_found);
  s.Delete(".*", not_found);
}

}  // namespace vendral::subprocess
