/*
 * Queries the peer directory and reports this node to it. A call builds its URL from the
 * configured base, runs under the context that requestCtx() hands out, and turns a failure into an
 * error prefixed with the step that failed. The two queries check the HTTP status first, then
 * Envelope checks the reply's own code and hands back its data, which is decoded member by member;
 * a report is judged by the HTTP status alone. NetworkChanged swaps the shared child context under
 * netMu_, so earlier requests are cancelled and later ones start on a live context.
 */
#include "p2p-vendral/provider/http_provider.h"

#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/text.h"
#include "p2p-vendral/config/codec.h"

namespace vendral::provider {

// GetPeer returns this without wrapping it, and callers recognise it with Error::Is.
const base::Error& ErrNoPeerRecord = base::Sentinel("provider has no record for peer");

namespace {

using nlohmann::json;

constexpr auto kDefaultTimeout = std::chrono::seconds(10);

// A configured 0 and a zero Duration mean different things: 0 becomes the 10 s default, while -1
// becomes Duration::zero(), meaning no limit.
base::Duration TimeoutOf(int seconds) {
  if (seconds == 0) return kDefaultTimeout;
  if (seconds < 0) return base::Duration::zero();  // no overall limit
  return std::chrono::seconds(seconds);
}

// A member of `obj` by name: the exact name first, else any that matches without regard
// to case. Null when absent.
const json* Member(const json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  // The result points into `obj` and is valid only as long as that value lives unchanged. When
  // several keys differ only in case and none is exact, the first in the object's sorted order
  // wins: for "id", a reply with both "ID" and "Id" yields "ID".
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::EqualFold(it.key(), name)) return &it.value();
  return nullptr;
}

// For example, {"id": 5} read by Text gives "json: cannot unmarshal number into field id of type
// string".
base::Error TypeError(std::string_view want, const json& got, std::string_view field) {
  return base::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", got.type_name(), field, want));
}

base::Result<std::string> Text(const json& obj, std::string_view name) {
  const json* v = Member(obj, name);
  // Absent, null and "" all come back as an empty string, so callers cannot tell them apart.
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return base::Fail(TypeError("string", *v, name));
  return v->get<std::string>();
}

base::Result<std::vector<std::string>> TextList(const json& obj, std::string_view name) {
  std::vector<std::string> out;
  const json* v = Member(obj, name);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return base::Fail(TypeError("[]string", *v, name));
  for (const auto& e : *v) {
    // One element of another type fails the whole list; the entries read before it are discarded.
    if (!e.is_string()) return base::Fail(TypeError("string", e, name));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Missing or null members are no error and unknown ones are ignored, so {"id":"x"} decodes with
// both address lists empty. A member of the wrong type fails the record. The errors carry no step
// prefix; LookupPeer adds it.
base::Result<config::PeerInfo> DecodePeerInfo(const json& d) {
  if (!d.is_object()) return base::Fail(TypeError("PeerInfo", d, "data"));
  config::PeerInfo p;
  auto id = Text(d, "id");
  if (!id) return base::Fail(id.error());
  p.ID = *id;
  auto addrs = TextList(d, "addresses");
  if (!addrs) return base::Fail(addrs.error());
  p.Addresses = std::move(*addrs);
  if (const json* v = Member(d, "can_relay"); v && !v->is_null()) {
    if (!v->is_boolean()) return base::Fail(TypeError("bool", *v, "can_relay"));
    p.CanRelay = v->get<bool>();
  }
  auto relays = TextList(d, "relay_addrs");
  if (!relays) return base::Fail(relays.error());
  p.RelayAddrs = std::move(*relays);
  return p;
}

// The "data" member of a reply whose envelope says success; null when absent.
base::Result<json> Envelope(const base::HttpResponse& resp) {
  // Checked before parsing, so that an oversized reply is reported as such and not as broken JSON.
  // The limit is 4 << 20, or 4,194,304 bytes.
  if (resp.truncated)
    return base::Fail(base::Wrap(base::Errorf("response body larger than {} bytes", kMaxReplyBody),
                                 "failed to read response body"));
  json doc;
  int64_t code = 0;
  std::string message;
  // A directory reply nested without bound would overflow the stack when `data` is copied out.
  if (auto st = config::CheckJSONNesting(resp.body); !st)
    return base::Fail(base::Wrap(st.error(), "failed to unmarshal response"));
  // The JSON library reports bad input by throwing; the exception ends here and goes on as an
  // ordinary error.
  try {
    doc = json::parse(resp.body);
  } catch (const json::exception& ex) {
    return base::Fail(base::Wrap(base::Error(ex.what()), "failed to unmarshal response"));
  }
  // A body of plain `null` is let through: Member finds nothing in it, so it reads as code 0 with
  // no data.
  if (!doc.is_object() && !doc.is_null())
    return base::Fail(base::Wrap(TypeError("object", doc, "response"), "failed to unmarshal response"));
  if (const json* c = Member(doc, "code"); c && !c->is_null()) {
    // The JSON type must be an integer: "0" in quotes and 0.0 are both refused.
    if (!c->is_number_integer()) return base::Fail(base::Wrap(TypeError("int", *c, "code"), "failed to unmarshal response"));
    code = c->get<int64_t>();
  }
  auto msg = Text(doc, "message");
  if (!msg) return base::Fail(base::Wrap(msg.error(), "failed to unmarshal response"));
  message = *msg;
  json data;
  // Copied, because `d` points into `doc`, which is destroyed on return. Without the member,
  // `data` stays null, the same as an explicit null.
  if (const json* d = Member(doc, "data")) data = *d;
  // The code is judged after the members are read, so a reply whose message has the wrong type is
  // an unmarshal failure even when its code is not 0.
  if (code != 0) return base::Fail(base::Errorf("provider returned error code: {}, message: {}", code, message));
  return data;
}

}  // namespace

// The ordered JSON type writes members in the order they are set here; the plain one would sort
// them and put "addresses" before "id".
std::string EncodePeerInfo(const config::PeerInfo& info) {
  auto list = [](const std::vector<std::string>& v) { return v.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(v); };
  nlohmann::ordered_json j;
  j["id"] = info.ID;
  j["addresses"] = list(info.Addresses);
  j["can_relay"] = info.CanRelay;
  j["relay_addrs"] = list(info.RelayAddrs);
  // Invalid UTF-8 in a string is written as the replacement character; the default handler would
  // throw out of ReportPeer.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

HTTPProvider::HTTPProvider(const base::Context& ctx, const config::ProviderConfig& cfg)
    : config_(cfg),
      ctx_(ctx),
      http_({.timeout = TimeoutOf(cfg.Timeout), .max_body = kMaxReplyBody}),
      log_(logger::NewLogger("provider.http")) {
  // Needs no lock, since no other thread can know the object during construction.
  std::tie(netCtx_, netCancel_) = base::WithCancel(ctx_);
}

HTTPProvider::~HTTPProvider() {
  if (netCancel_) netCancel_();
}

// Hands out a copy taken under the lock. A request keeps the context it started with, so it must
// be fetched anew for each request and not stored.
base::Context HTTPProvider::requestCtx() {
  base::MutexLock g(netMu_);
  return netCtx_;
}

void HTTPProvider::NetworkChanged() {
  base::CancelFunc old;
  {
    base::MutexLock g(netMu_);
    // The old cancel function has to be taken out before the next line overwrites it.
    old = std::exchange(netCancel_, nullptr);
    std::tie(netCtx_, netCancel_) = base::WithCancel(ctx_);
  }
  // Called after the new context is in place, so a caller that retries on the cancellation gets a
  // live one, and outside netMu_, so that nothing woken by the cancel has to wait for the lock.
  if (old) old();
  http_.CloseIdleConnections();
}

std::shared_ptr<HTTPProvider> HTTPProvider::NewHTTPProvider(const base::Context& ctx, const config::ProviderConfig& cfg) {
  return std::make_shared<HTTPProvider>(ctx, cfg);
}

std::string HTTPProvider::BuildURL(std::string_view path) const {
  std::string_view base = config_.BaseURL;
  if (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

base::Status HTTPProvider::ReportPeer(const std::string&, const config::PeerInfo& info) {
  // Having no directory is a valid setup for reporting: success, with nothing sent. The queries
  // fail instead, as they have no answer to give.
  if (config_.BaseURL.empty()) return base::Ok();
  std::string url = BuildURL("/provider/report");
  if (auto st = base::ParseURL(url); !st) return base::Fail(base::Wrap(st.error(), "failed to create request to provider"));
  base::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = EncodePeerInfo(info);
  req.max_body = kMaxErrorBody;  // only a failure's body is used, and only this much of it
  auto resp = http_.Do(requestCtx(), req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "failed to report peer"));
  // Anything but 200 is a failure, 201 included. After a 200 the body is not looked at.
  if (resp->status != 200)
    return base::Fail(base::Errorf("provider returned status code: {}, body: {}", resp->status, resp->body));
  return base::Ok();
}

// Has three outcomes: an error, an empty optional when the directory has no record, or the record.
base::Result<std::optional<config::PeerInfo>> HTTPProvider::LookupPeer(const std::string& node_id) {
  if (config_.BaseURL.empty()) return base::Fail("provider base URL not configured");
  std::string url = BuildURL("/provider/get?id=" + base::QueryEscape(node_id));
  if (auto st = base::ParseURL(url); !st) return base::Fail(base::Wrap(st.error(), "failed to create request to provider"));
  auto resp = http_.Get(requestCtx(), std::move(url));
  if (!resp) return base::Fail(base::Wrap(resp.error(), "failed to query provider"));
  if (resp->status != 200) return base::Fail(base::Errorf("provider returned status code: {}", resp->status));
  auto data = Envelope(*resp);
  // Envelope's errors already name their step and pass unchanged; those of DecodePeerInfo do not
  // and are wrapped below.
  if (!data) return base::Fail(data.error());
  if (data->is_null()) return std::optional<config::PeerInfo>();
  auto peer = DecodePeerInfo(*data);
  if (!peer) return base::Fail(base::Wrap(peer.error(), "failed to unmarshal response"));
  log_.Debugf("Got peer config from provider: peer_id={}", node_id);
  return std::optional<config::PeerInfo>(std::move(*peer));
}

base::Result<config::PeerInfo> HTTPProvider::GetPeer(const std::string& node_id) {
  auto r = LookupPeer(node_id);
  if (!r) return base::Fail(r.error());
  if (!*r) return base::Fail(ErrNoPeerRecord);
  return std::move(**r);
}

base::Result<std::vector<std::string>> HTTPProvider::GetSTUNServers() {
  if (config_.BaseURL.empty()) return base::Fail("provider base URL not configured");
  std::string url = BuildURL("/provider/stun");
  if (auto st = base::ParseURL(url); !st) return base::Fail(base::Wrap(st.error(), "failed to create request to provider"));
  auto resp = http_.Get(requestCtx(), std::move(url));
  if (!resp) return base::Fail(base::Wrap(resp.error(), "failed to query provider stun servers"));
  if (resp->status != 200) return base::Fail(base::Errorf("provider returned status code: {}", resp->status));
  auto data = Envelope(*resp);
  if (!data) return base::Fail(data.error());
  std::vector<std::string> out;
  if (data->is_null()) return out;
  if (!data->is_array())
    return base::Fail(base::Wrap(TypeError("[]STUNServer", *data, "data"), "failed to unmarshal response"));
  for (const auto& e : *data) {
    // A null entry becomes an empty string, like an object without "addr", so positions are kept:
    // [null,{"addr":"a:1"}] gives {"", "a:1"}. Callers must expect empty entries.
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) return base::Fail(base::Wrap(TypeError("STUNServer", e, "data"), "failed to unmarshal response"));
    auto addr = Text(e, "addr");
    if (!addr) return base::Fail(base::Wrap(addr.error(), "failed to unmarshal response"));
    out.push_back(std::move(*addr));
  }
  return out;
}

void HTTPProvider::CloseIdleConnections() { http_.CloseIdleConnections(); }

}  // namespace vendral::provider
