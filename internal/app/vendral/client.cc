/*
 * Speaks the daemon's HTTP and JSON control interface. Most calls build a path and perhaps a body,
 * pass through DoRequest, which adds the token, times the exchange and writes one line to the API
 * log, and then decode the envelope with ParseResponse or ListReply. JSON exceptions raised while
 * decoding records are caught and returned as base::Result errors. Health checks take a path of
 * their own that looks at the HTTP status alone. The log file is the state guarded by log_mu_;
 * address and token are asked for anew on each request.
 */
#include "internal/app/vendral/client.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "base/escape.h"
#include "base/mutex.h"
#include "base/text.h"
#include "internal/app/vendral/manager_log.h"
#include "internal/app/vendral/supervisor.h"

namespace pellora::vendral {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Limit of the shared http_ client; HealthWithTimeout brings its own.
constexpr base::Duration kCallTimeout = 30s;
constexpr const char* kMask = "******";

// Decoding of the daemon's records: null or absent members read as empty (the daemon sends
// empty lists as null); a member of the wrong type is an error.
std::string Text(const json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || o[key].is_null()) return "";
  // A value that is not a string throws here. MapToStruct and ListReply catch that, so this helper
  // and its siblings belong inside one of them.
  return o[key].get<std::string>();
}
// A JSON number read as the daemon's side converts it: a fraction is cut off. Beyond the
// target's range (or not a number) there is no value: converting it would be undefined.
template <class T>
std::optional<T> Whole(const json& v) {
  // The parser stores non-negative integers as unsigned, so parsed values landing here are
  // negative: -3 gives -3 for int64_t and no value for uint64_t. T is one of these two in this
  // code, so the cast fits.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const int64_t i = v.get<int64_t>();
    if (std::is_unsigned_v<T> && i < 0) return std::nullopt;
    return static_cast<T>(i);
  }
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // 9223372036854775808 is accepted for uint64_t but is one too large for int64_t.
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(u);
  }
  if (!v.is_number_float()) return std::nullopt;
  // Cutting comes before the range check: 12.9 becomes 12, and -0.5 becomes -0.0, which still
  // passes as 0 for an unsigned target.
  const double d = std::trunc(v.get<double>());
  // 2^63 (or 2^64) is exact as a double; the range's low end is exact too.
  const double hi = std::is_unsigned_v<T> ? 18446744073709551616.0 : 9223372036854775808.0;
  const double lo = std::is_unsigned_v<T> ? 0.0 : -9223372036854775808.0;
  // The upper bound is one past the largest value, hence the strict comparison. Written as a
  // negated condition, it refuses NaN as well, since both comparisons are false for it.
  if (!(d >= lo && d < hi)) return std::nullopt;
  return static_cast<T>(d);
}

int64_t Int(const json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || o[key].is_null()) return 0;
  if (!o[key].is_number()) throw json::type_error::create(302, std::string("type must be number, but is ") + o[key].type_name(), &o[key]);
  auto v = Whole<int64_t>(o[key]);
  // An out-of-range number is raised as a JSON type error so that the handlers for wrong types
  // catch it too. Absent or null has already returned 0.
  if (!v) throw json::type_error::create(302, std::string("number out of range: ") + o[key].dump(), &o[key]);
  return *v;
}
std::vector<std::string> Texts(const json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || o[key].is_null()) return {};
  return o[key].get<std::vector<std::string>>();
}

RouteInput ToRoute(const json& j) { return RouteInput{Text(j, "cidr"), static_cast<int>(Int(j, "metric"))}; }

PeerRouteConfig ToPeerRoute(const json& j) {
  PeerRouteConfig p;
  p.id = Text(j, "id");
  p.addresses = Texts(j, "addresses");
  // Relaying is off when the member is absent or null; a value that is not a boolean throws, as in
  // the other helpers.
  p.can_relay = j.is_object() && j.contains("can_relay") && !j["can_relay"].is_null() && j["can_relay"].get<bool>();
  p.relay_addrs = Texts(j, "relay_addrs");
  if (j.is_object() && j.contains("routes") && !j["routes"].is_null())
    for (const auto& r : j["routes"]) p.routes.push_back(ToRoute(r));
  return p;
}

json RoutesJSON(const std::vector<RouteInput>& routes) {
  // Starting from an explicit array makes an empty route list go out as [] and not as null.
  json out = json::array();
  for (const auto& r : routes) out.push_back({{"cidr", r.cidr}, {"metric", r.metric}});
  return out;
}

// `data` of a reply: the envelope decoded and checked.
base::Result<json> ParseResponse(const std::string& body) {
  json env;
  try {
    env = json::parse(body);
  } catch (const json::exception& e) {
    return base::Fail(base::Wrap(base::Error(e.what()), "解析响应失败"));
  }
  // Valid JSON such as [1] or "ok" parses but has no envelope, so it gets the same prefix as a
  // parse failure.
  if (!env.is_object()) return base::Fail(base::Wrap(base::Error("reply is not a JSON object"), "解析响应失败"));
  // A missing or non-numeric code counts as success. Comparing as double treats 0 and 0.0 alike,
  // and an error member that is not text gives an empty message.
  if (env.contains("code") && env["code"].is_number() && env["code"].get<double>() != 0)
    return base::Fail(fmt::format("vendral 返回错误: {}", env.contains("error") && env["error"].is_string()
                                                              ? env["error"].get<std::string>() : ""));
  // Without a data member the result is JSON null; the record decoders read that as empty fields,
  // while HandleOf refuses it.
  return env.contains("data") ? env["data"] : json();
}

// `data` converted into a record, as the daemon's JSON form maps onto it.
template <class T, class F>
base::Result<T> MapToStruct(const json& data, F convert) {
  try {
    // The converters throw on wrong types; the exception must stop here because the callers expect
    // a Result.
    return convert(data);
  } catch (const json::exception& e) {
    return base::Fail(base::Wrap(base::Error(e.what()), "反序列化失败"));
  }
}

base::Result<uint64_t> HandleOf(const json& data) {
  if (!data.is_object() || !data.contains("handle") || !data["handle"].is_number())
    return base::Fail("无法解析 handle");
  const json& h = data["handle"];
  // A negative integer is taken as the daemon's side would wrap it.
  if (h.is_number_integer() && !h.is_number_unsigned()) return static_cast<uint64_t>(h.get<int64_t>());
  // A positive fraction is cut, 12.7 to 12; -2.5 becomes -2 and is refused, as the wrapping above
  // applies to integers only.
  auto v = Whole<uint64_t>(h);
  if (!v) return base::Fail("无法解析 handle");
  return *v;
}

// A JSON value as the daemon's side names its type and prints it.
std::string GoType(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::object: return "map[string]interface {}";
    case json::value_t::array: return "[]interface {}";
    case json::value_t::null:
    case json::value_t::discarded: return "<nil>";
    // The signed, unsigned and floating number kinds share one type name here.
    default: return "float64";
  }
}
std::string GoValue(const json& v) {
  // Text is returned without the quotes and escapes that dump would add.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null() || v.is_discarded()) return "<nil>";
  return v.dump();
}

}  // namespace

// Peer IDs go through this before PeerPath and Ping put them into a URL.
std::string PathSegment(std::string_view s) { return base::PercentEscape(s); }

// Works on its own copy, so the caller's body keeps the real key. The walk goes through nested
// objects and arrays, and whatever stands under "private_key" is replaced whole:
// {"config":{"private_key":"k"}} becomes {"config":{"private_key":"******"}}. Other key names pass
// unchanged, so a new secret member needs adding here.
json MaskSecrets(json body) {
  if (body.is_object()) {
    for (auto& [k, v] : body.items()) v = k == "private_key" ? json(kMask) : MaskSecrets(std::move(v));
  } else if (body.is_array()) {
    for (auto& v : body) v = MaskSecrets(std::move(v));
  }
  return body;
}

// Without a token function, requests carry no Authorization header.
Client::Client(std::function<std::string()> base_url, std::string log_dir, base::Clock& clock)
    : Client(std::move(base_url), nullptr, std::move(log_dir), clock) {}

Client::Client(std::function<std::string()> base_url, std::function<std::string()> token, std::string log_dir,
               base::Clock& clock)
    : base_url_(std::move(base_url)),
      token_(std::move(token)),
      http_({.timeout = kCallTimeout}),
      clock_(clock),
      log_dir_(std::move(log_dir)) {
  InitLogFile();
}

std::unique_ptr<Client> Client::NewClient(const Supervisor& manager, std::string log_dir) {
  // The lambdas hold a reference, so the Supervisor must outlive the client. They ask it at each
  // request, which lets a changed address or token take effect on the next call.
  return std::make_unique<Client>([&manager] { return manager.BaseURL(); }, [&manager] { return manager.Token(); },
                                  std::move(log_dir));
}

base::HttpHeaders Client::Headers() const {
  base::HttpHeaders h;
  // An empty token leaves the header out instead of sending a bare "Bearer ".
  if (std::string t = token_ ? token_() : ""; !t.empty()) h.emplace_back("Authorization", "Bearer " + t);
  return h;
}

Client::~Client() { Close(); }

void Client::InitLogFile() {
  ::mkdir(log_dir_.c_str(), 0700);
  // The result of mkdir is ignored because the directory usually exists; a real problem shows up
  // in this open. On failure the client works on without an API log.
  auto f = OpenDailyLog(log_dir_, "vendral_api.log");
  if (!f) {
    CoreLogger().Errorf("初始化 vendral 通信日志失败: {}", f.error());
    return;
  }
  std::unique_ptr<LogFile> old;
  {
    base::MutexLock lk(log_mu_);
    // Only the swap happens under the lock; the old file is closed after it, so callers writing a
    // line do not wait for that.
    old = std::exchange(log_file_, std::move(*f));
  }
  if (old) (void)old->Close();
}

void Client::Close() {
  base::MutexLock lk(log_mu_);
  if (log_file_) (void)log_file_->Close();
  // Resetting makes later log lines drop out in WriteCallLine and lets the destructor call Close
  // again after an explicit one.
  log_file_.reset();
}

void Client::WriteCallLine(const std::string& method, const std::string& endpoint, base::Duration took,
                           const std::string& req, const std::string& resp, const std::string& err) {
  base::MutexLock lk(log_mu_);
  if (!log_file_) return;
  // An empty request or response shows as <nil>; err is printed as it stands, so a successful call
  // ends in "err=".
  auto or_nil = [](const std::string& s) { return s.empty() ? std::string("<nil>") : s; };
  (void)log_file_->Write(fmt::format("[{}] {} {} | duration={} | req={} | resp={} | err={}\n", LogTime(), method,
                                     endpoint, base::DurationText(took), or_nil(req), or_nil(resp), err));
}

// Skips DoRequest and the envelope: a 200 is healthy whatever the body says. The HTTP client is a
// parameter so that the two public checks can differ in their time limit, and the three outcomes
// write one log line apiece.
base::Status Client::HealthOn(base::HttpClient& http, bool explain_old) {
  const auto begin = clock_.Now();
  base::HttpRequest req;
  req.url = base_url_() + "/health";
  req.headers = Headers();
  auto r = http.Do(base::Background(), req);
  const auto took = clock_.Since(begin);
  if (!r) {
    WriteCallLine("GET", "/health", took, "", "", r.error().Message());
    return base::Fail(base::Wrap(r.error(), "health check failed"));
  }
  if (r->status != 200) {
    // The longer text hints that the instance may be too old to have the endpoint; it is used for
    // any status but 200.
    auto err = explain_old
                   ? fmt::format("health check returned status {} (可能为旧版本 vendral 实例，缺少 /health 端点)", r->status)
                   : fmt::format("health check returned status {}", r->status);
    WriteCallLine("GET", "/health", took, "", r->body, err);
    return base::Fail(err);
  }
  WriteCallLine("GET", "/health", took, "", r->body, "");
  return base::Ok();
}

base::Status Client::Health() { return HealthOn(http_, true); }

base::Status Client::HealthWithTimeout(base::Duration timeout) {
  // A client made for this one call applies the caller's limit without touching http_, which other
  // calls share.
  base::HttpClient once({.timeout = timeout});
  return HealthOn(once, false);
}

// Returns the raw body of a 200 reply and leaves the envelope to the caller. A null body sends
// none, as the GET and DELETE calls do.
base::Result<std::string> Client::DoRequest(const std::string& method, const std::string& endpoint, const json* body) {
  const std::string url = base_url_() + endpoint;
  CoreLogger().Debugf("debug-vendral-call-order: vendral request begin method={} endpoint={} url={}", method, endpoint,
                      url);
  base::HttpRequest req;
  req.method = method;
  req.url = url;
  req.headers = Headers();
  req.headers.emplace_back("Content-Type", "application/json");
  std::string logged_body;
  if (body) {
    // dump throws on a string that is not valid UTF-8; the call then ends before anything is sent,
    // and no line reaches the API log.
    try {
      req.body = body->dump();
      // The log gets the masked form, while req.body above carries the real values.
      logged_body = MaskSecrets(*body).dump();
    } catch (const json::exception& e) {
      return base::Fail(base::Wrap(base::Error(e.what()), "序列化请求失败"));
    }
  }
  const auto begin = clock_.Now();
  auto r = http_.Do(base::Background(), req);
  const auto took = clock_.Since(begin);
  if (!r) {
    WriteCallLine(method, endpoint, took, logged_body, "", r.error().Message());
    CoreLogger().Errorf("debug-vendral-call-order: vendral request error method={} endpoint={} err={}", method,
                        endpoint, r.error());
    return base::Fail(base::Wrap(r.error(), fmt::format("请求 vendral 失败({} {})", method, endpoint)));
  }
  // Only 200 counts as success; a 201 or 204 would end up in the error below.
  if (r->status == 200) {
    WriteCallLine(method, endpoint, took, logged_body, r->body, "");
    CoreLogger().Debugf("debug-vendral-call-order: vendral request ok method={} endpoint={} status={} duration={}",
                        method, endpoint, r->status, base::DurationText(took));
    // The body is moved out, so the log lines that use it have to come first.
    return std::move(r->body);
  }
  WriteCallLine(method, endpoint, took, logged_body, r->body, fmt::format("status={}", r->status));
  CoreLogger().Errorf("debug-vendral-call-order: vendral request status method={} endpoint={} status={}", method,
                      endpoint, r->status);
  return base::Fail(fmt::format("vendral 返回错误状态 {}: {}", r->status, r->body));
}

namespace {
std::string HandlePath(uint64_t handle) { return fmt::format("/daemon/{}", handle); }
std::string PeerPath(uint64_t handle, const std::string& peer) {
  return fmt::format("/daemon/{}/peer/{}", handle, PathSegment(peer));
}
}  // namespace

base::Result<uint64_t> Client::CreateDaemon(const json& config) {
  // The nested braces build the object {"config": …}; a list of pairs with text in front becomes
  // an object and not an array.
  json body = {{"config", config}};
  auto r = DoRequest("POST", "/daemon", &body);
  if (!r) return base::Fail(r.error());
  auto data = ParseResponse(*r);
  if (!data) return base::Fail(data.error());
  return HandleOf(*data);
}

base::Result<uint64_t> Client::CreateDaemonWithOptions(const std::string& config_path, const json& options) {
  json body = {{"config_path", config_path}, {"options", options}};
  auto r = DoRequest("POST", "/daemon/with-options", &body);
  if (!r) return base::Fail(r.error());
  auto data = ParseResponse(*r);
  if (!data) return base::Fail(data.error());
  return HandleOf(*data);
}

base::Status Client::CloseDaemon(uint64_t handle) {
  // The outcome rests on the HTTP status alone; the reply body is not decoded, and the route and
  // relay setters do likewise.
  auto r = DoRequest("DELETE", HandlePath(handle), nullptr);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<std::string> Client::GetLocalID(uint64_t handle) {
  auto r = DoRequest("GET", HandlePath(handle) + "/local-id", nullptr);
  if (!r) return base::Fail(r.error());
  auto data = ParseResponse(*r);
  if (!data) return base::Fail(data.error());
  // A missing local_id becomes null and ends in the error below, which then names <nil> as both
  // type and value.
  json v = data->is_object() && data->contains("local_id") ? (*data)["local_id"] : json();
  if (v.is_string() && !v.get<std::string>().empty()) return v.get<std::string>();
  // An ID sent as a number becomes plain digits without point or exponent: 42 gives "42" and 1e3
  // gives "1000".
  if (v.is_number()) return fmt::format("{:.0f}", v.get<double>());
  return base::Fail(fmt::format("无法解析 local_id（类型={}, 值={}）", GoType(v), GoValue(v)));
}

base::Result<DeviceInfo> Client::GetDeviceInfo(uint64_t handle) {
  auto r = DoRequest("GET", HandlePath(handle) + "/device", nullptr);
  if (!r) return base::Fail(r.error());
  auto data = ParseResponse(*r);
  if (!data) return base::Fail(data.error());
  // Null data gives a record with an empty name and no addresses, not an error.
  return MapToStruct<DeviceInfo>(*data, [](const json& d) { return DeviceInfo{Text(d, "name"), Texts(d, "addresses")}; });
}

base::Result<PeerStatus> Client::GetPeerStatus(uint64_t handle, const std::string& peer_id) {
  auto r = DoRequest("GET", PeerPath(handle, peer_id) + "/status", nullptr);
  if (!r) return base::Fail(r.error());
  auto data = ParseResponse(*r);
  if (!data) return base::Fail(data.error());
  return MapToStruct<PeerStatus>(*data, [](const json& d) {
    return PeerStatus{Text(d, "status"), Text(d, "best_addr"), Texts(d, "active_addrs")};
  });
}

base::Status Client::SetPeerRoutes(uint64_t handle, const std::string& peer_id, const std::vector<RouteInput>& routes) {
  json body = {{"routes", RoutesJSON(routes)}};
  auto r = DoRequest("POST", PeerPath(handle, peer_id) + "/routes", &body);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Client::DeletePeerRoutes(uint64_t handle, const std::string& peer_id) {
  auto r = DoRequest("DELETE", PeerPath(handle, peer_id) + "/routes", nullptr);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Client::SetBatchPeerRoutes(uint64_t handle, const std::map<std::string, std::vector<RouteInput>>& peers) {
  // As an explicit object, an empty peer map goes out as {} and not as null.
  json m = json::object();
  // Here the peer ID is a JSON key and not part of the path, so it is not percent-escaped.
  for (const auto& [id, routes] : peers) m[id] = RoutesJSON(routes);
  json body = {{"peers", m}};
  auto r = DoRequest("POST", HandlePath(handle) + "/batch-routes", &body);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Client::SetRelayList(uint64_t handle, const std::vector<std::string>& relays) {
  json body = {{"relays", relays}};
  auto r = DoRequest("POST", HandlePath(handle) + "/relay-list", &body);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<RuntimeStatus> Client::GetRuntimeState(uint64_t handle) {
  auto r = DoRequest("GET", HandlePath(handle) + "/state", nullptr);
  if (!r) return base::Fail(r.error());
  auto data = ParseResponse(*r);
  if (!data) return base::Fail(data.error());
  return MapToStruct<RuntimeStatus>(*data, [](const json& d) {
    RuntimeStatus s{Text(d, "state"), Int(d, "configured_peers"), Int(d, "connected_peers"), std::nullopt};
    // Absent or null leaves last_error unset, which keeps "no error" apart from an empty error
    // text.
    if (d.is_object() && d.contains("last_error") && !d["last_error"].is_null())
      s.last_error = d["last_error"].get<std::string>();
    return s;
  });
}

base::Result<std::string> Client::GetPeerState(uint64_t handle, const std::string& peer_id) {
  auto r = DoRequest("GET", PeerPath(handle, peer_id) + "/state", nullptr);
  if (!r) return base::Fail(r.error());
  auto data = ParseResponse(*r);
  if (!data) return base::Fail(data.error());
  // The state is passed on as received, an empty text included; only a missing or non-text member
  // is a failure.
  if (data->is_object() && data->contains("state") && (*data)["state"].is_string())
    return (*data)["state"].get<std::string>();
  return base::Fail("无法解析 peer state");
}

namespace {
// A whole reply whose `data` is a list, decoded at once.
template <class T, class F>
base::Result<std::vector<T>> ListReply(const std::string& body, const char* what, F convert) {
  std::vector<T> out;
  // Parsing without exceptions and throwing inside the try gives a malformed body the same `what`
  // prefix as a wrongly typed member.
  json env = json::parse(body, nullptr, false);
  try {
    if (env.is_discarded() || !env.is_object()) throw json::parse_error::create(101, 0, "reply is not a JSON object", nullptr);
    int64_t code = Int(env, "code");
    if (code != 0) return base::Fail(fmt::format("vendral 返回错误: {}", Text(env, "error")));
    // A null or absent list gives an empty result. One item that does not convert fails the whole
    // call: ["a", 5] read as texts returns the error and not just "a".
    if (env.contains("data") && !env["data"].is_null())
      for (const auto& item : env["data"]) out.push_back(convert(item));
  } catch (const json::exception& e) {
    return base::Fail(base::Wrap(base::Error(e.what()), what));
  }
  return out;
}
}  // namespace

base::Result<std::vector<std::string>> Client::ListConnections(uint64_t handle) {
  auto r = DoRequest("GET", HandlePath(handle) + "/connections", nullptr);
  if (!r) return base::Fail(r.error());
  // The list is decoded from the whole reply, so ParseResponse is not called first; GetPeerRoutes
  // does the same.
  return ListReply<std::string>(*r, "解析连接列表响应失败", [](const json& j) { return j.get<std::string>(); });
}

base::Result<std::vector<PeerRouteConfig>> Client::GetPeerRoutes(uint64_t handle) {
  auto r = DoRequest("GET", HandlePath(handle) + "/routes", nullptr);
  if (!r) return base::Fail(r.error());
  return ListReply<PeerRouteConfig>(*r, "解析路由响应失败", ToPeerRoute);
}

base::Result<int64_t> Client::Ping(uint64_t handle, const std::string& peer_id, int64_t timeout_ms) {
  // The daemon is told this limit, while the HTTP exchange keeps its own from kCallTimeout, 30
  // seconds. A ping meant to run longer than that needs the other limit raised too.
  json body = {{"timeout_ms", timeout_ms}};
  auto r = DoRequest("POST", fmt::format("/daemon/{}/ping/{}", handle, PathSegment(peer_id)), &body);
  if (!r) return base::Fail(r.error());
  auto data = ParseResponse(*r);
  if (!data) return base::Fail(data.error());
  // A fractional time is cut, 12.8 to 12; a number outside int64_t falls through to the same error
  // as a missing one.
  if (data->is_object() && data->contains("rtt_ms") && (*data)["rtt_ms"].is_number())
    if (auto rtt = Whole<int64_t>((*data)["rtt_ms"])) return *rtt;
  return base::Fail("无法解析 rtt_ms");
}

}  // namespace pellora::vendral
