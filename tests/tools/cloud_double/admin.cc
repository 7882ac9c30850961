/*
 * Puts a CloudDouble under remote control through a small HTTP server on the loopback address.
 * Start registers the routes, binds the port and only then starts the loop that serves them, and
 * the destructor stops that loop. The handlers hold the double by reference, so it must outlive
 * the AdminServer. Answers go out as JSON through Reply, and failures found by the handlers become
 * a 400 with an "error" text through Fail.
 */
#include "tests/tools/cloud_double/admin.h"

#include <google/protobuf/util/json_util.h>
#include <httplib.h>

#include "base/http_server.h"

namespace clouddouble {
namespace {

using nlohmann::json;

// A key that occurs more than once keeps its last value, since each assignment overwrites the one
// before.
json MetadataJSON(const std::multimap<std::string, std::string>& md) {
  json out = json::object();
  for (const auto& [k, v] : md) out[k] = v;
  return out;
}

void Reply(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void Fail(httplib::Response& res, const std::string& msg) { Reply(res, json{{"error", msg}}, 400); }

// Runs `fn` on the parsed body, answering 400 for a body that is not JSON or misses a key.
template <class Fn>
void WithBody(const httplib::Request& req, httplib::Response& res, Fn fn) {
  // With exceptions turned off, bad JSON comes back as a discarded value, which keeps it apart
  // from the missing keys and wrong types caught below.
  auto body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return Fail(res, "body is not JSON");
  try {
    fn(body);
  } catch (const json::exception& e) {
    // Reached for a missing `at` key, a value of the wrong type, or a body that is no object, such
    // as `[]`. What `fn` did before the throw stays done.
    Fail(res, e.what());
  }
}

// Any unknown word, including a misspelt one, selects Normal instead of failing.
StreamMode ModeOf(const std::string& s) {
  if (s == "refuse") return StreamMode::Refuse;
  if (s == "end") return StreamMode::End;
  if (s == "silent") return StreamMode::Silent;
  return StreamMode::Normal;
}

}  // namespace

// Not all or nothing: whatever was applied before a bad entry stays in the double when the error
// is returned. Absent keys leave their settings alone, so several seeds can be applied one after
// another.
base::Status ApplySeed(CloudDouble& d, const json& seed) {
  try {
    const json networks = seed.value("networks", json::array());
    for (const auto& n : networks) {
      NetworkSeed s;
      // The one required key of a network; without it `at` throws and the seed fails.
      s.uuid = n.at("uuid").get<std::string>();
      s.identifier = n.value("identifier", "");
      s.name = n.value("name", "");
      s.id = n.value("id", int64_t{0});
      // Falls back to the value `s` was built with, so the defaults of NetworkSeed hold here too.
      s.subnet = n.value("subnet", s.subnet);
      s.status = n.value("status", s.status);
      s.relays = n.value("relays", std::vector<std::string>{});
      // Adding a uuid that is already there replaces that network with a new state; use /relays to
      // change the relay list alone.
      d.AddNetwork(std::move(s));
    }
    // A named copy is needed because items() refers to the object it iterates, and a temporary
    // would be gone by the first step.
    const json codes = seed.value("bind_codes", json::object());
    for (const auto& [code, id] : codes.items()) d.SetBindCode(code, id.get<int64_t>());
    // The value must be a string holding JSON text; a nested object makes `get` throw.
    if (seed.contains("device_tunnel")) d.SetDeviceTunnelJSON(seed["device_tunnel"].get<std::string>());
    if (seed.contains("conflict_addresses"))
      d.SetConflictAddresses(seed["conflict_addresses"].get<std::vector<std::string>>());
    if (seed.contains("harmless_push")) d.SetHarmlessPush(seed["harmless_push"].get<bool>());
    if (seed.contains("member_pushes")) d.SetMemberPushes(seed["member_pushes"].get<bool>());
  } catch (const json::exception& e) {
    return std::unexpected(base::Error(std::string("seed: ") + e.what()));
  }
  return {};
}

base::Result<std::unique_ptr<AdminServer>> AdminServer::Start(CloudDouble& d, int port) {
  std::unique_ptr<AdminServer> a(new AdminServer());
  a->http_ = std::make_unique<httplib::Server>();
  auto& h = *a->http_;

  // Without a `procedure` parameter the value is empty, which Calls takes as a request for all
  // calls.
  h.Get("/calls", [&d](const httplib::Request& req, httplib::Response& res) {
    json out = json::array();
    for (const auto& c : d.Calls(req.get_param_value("procedure"))) {
      json r{{"method", c.method}, {"metadata", MetadataJSON(c.metadata)}, {"request", c.requestText},
             {"peer", c.peer}, {"code", static_cast<int>(c.code)}};
      // The key is left out for a call without a deadline, so a reader can tell that from a
      // deadline of 0.
      if (c.remainingDeadline) r["remaining_deadline_ms"] = c.remainingDeadline->count();
      out.push_back(r);
    }
    Reply(res, out);
  });
  h.Get("/streams", [&d](const httplib::Request&, httplib::Response& res) {
    json out = json::array();
    for (const auto& s : d.Streams()) {
      json reqs = json::array();
      for (const auto& r : s.requests) reqs.push_back({{"network_id", r.network_id()}, {"device_id", r.device_id()}});
      // Pushes are given as a count, and they count from the moment they are queued, not once the
      // client has them.
      out.push_back({{"id", s.id}, {"peer", s.peer}, {"metadata", MetadataJSON(s.metadata)}, {"requests", reqs},
                     {"pushes", s.pushes.size()}, {"open", s.open}});
    }
    Reply(res, out);
  });
  h.Post("/seed", [&d](const httplib::Request& req, httplib::Response& res) {
    WithBody(req, res, [&](const json& body) {
      // ApplySeed catches its own JSON exceptions, so a bad seed is answered here, with its "seed:
      // " prefix, and not by WithBody.
      if (auto st = ApplySeed(d, body); !st) return Fail(res, st.error().Message());
      Reply(res, json::object());
    });
  });
  // A network's relay list changed in place: its members stay joined.
  h.Post("/relays", [&d](const httplib::Request& req, httplib::Response& res) {
    WithBody(req, res, [&](const json& body) {
      // A body without "relays" empties the list of the network.
      if (!d.SetRelays(body.value("network", ""), body.value("relays", std::vector<std::string>{})))
        return Fail(res, "no such network");
      Reply(res, json::object());
    });
  });
  h.Post(R"(/reply/(\w+))", [&d](const httplib::Request& req, httplib::Response& res) {
    // The raw body is the reply itself, so it skips WithBody; SetReplyJSON parses it against the
    // reply type of the procedure named in the path.
    if (auto st = d.SetReplyJSON(req.matches[1], req.body); !st) return Fail(res, st.error().Message());
    Reply(res, json::object());
  });
  h.Delete(R"(/reply/(\w+))", [&d](const httplib::Request& req, httplib::Response& res) {
    d.ClearReply(req.matches[1]);
    Reply(res, json::object());
  });
  h.Post(R"(/fault/(\w+))", [&d](const httplib::Request& req, httplib::Response& res) {
    WithBody(req, res, [&](const json& body) {
      // Code 0 is OK, so a body with only "delay_ms" makes a slow call that still gets its normal
      // answer, while a nonzero code replaces the answer.
      d.SetFault(req.matches[1], {static_cast<grpc::StatusCode>(body.value("code", 0)), body.value("message", ""),
                                  Duration(body.value("delay_ms", 0))});
      Reply(res, json::object());
    });
  });
  h.Delete(R"(/fault/(\w+))", [&d](const httplib::Request& req, httplib::Response& res) {
    d.ClearFault(req.matches[1]);
    Reply(res, json::object());
  });
  h.Post("/stream-mode", [&d](const httplib::Request& req, httplib::Response& res) {
    WithBody(req, res, [&](const json& body) {
      // The code (14 is UNAVAILABLE) and the message matter in "refuse" mode only.
      d.SetStreamMode(ModeOf(body.value("mode", "normal")),
                      {static_cast<grpc::StatusCode>(body.value("code", 14)), body.value("message", "refused by the double"), {}});
      Reply(res, json::object());
    });
  });
  h.Post("/push", [&d](const httplib::Request& req, httplib::Response& res) {
    WithBody(req, res, [&](const json& body) {
      pb::StreamResponse push;
      auto st = google::protobuf::util::JsonStringToMessage(body.value("response", json::object()).dump(), &push);
      if (!st.ok()) return Fail(res, "response: " + st.ToString());
      // An empty node_id addresses the streams of all nodes. Reaching no stream is no failure: the
      // answer then says 0.
      Reply(res, json{{"pushed", d.Push(body.value("node_id", ""), push)}});
    });
  });
  // A member added by the operator: the model takes it and the network's members hear of it.
  h.Post("/member", [&d](const httplib::Request& req, httplib::Response& res) {
    WithBody(req, res, [&](const json& body) {
      // "node_id" and "network" are required, and a missing one ends in the 400 of WithBody.
      MemberSeed m{.nodeId = body.at("node_id").get<std::string>(), .name = body.value("name", ""),
                   .ip = body.value("ip", ""), .status = body.value("status", "online"), .p2pId = body.value("p2p_id", "")};
      auto r = d.AddMember(body.at("network").get<std::string>(), m);
      if (!r) return Fail(res, r.error().Message());
      Reply(res, json{{"ip", r->first}, {"pushed", r->second}});
    });
  });
  h.Post("/end-streams", [&d](const httplib::Request& req, httplib::Response& res) {
    WithBody(req, res, [&](const json& body) {
      // Ends the streams open now; the stream mode is unchanged, so clients may connect again at
      // once.
      d.EndStreams(static_cast<grpc::StatusCode>(body.value("code", 14)));
      Reply(res, json::object());
    });
  });

  // An outage of the service with its model kept: the gRPC port closes and opens again.
  h.Post("/stop", [&d](const httplib::Request&, httplib::Response& res) {
    // Returns once the gRPC server is down, so the outage has begun when the caller gets its
    // answer. This HTTP port is separate and stays up to take /restart.
    d.Stop();
    Reply(res, json::object());
  });
  h.Post("/restart", [&d](const httplib::Request&, httplib::Response& res) {
    if (auto st = d.Restart(); !st) return Fail(res, st.error().Message());
    Reply(res, json::object());
  });

  // Both ways of binding give -1 on failure: a fixed port yields itself or -1, and port 0 yields
  // the port the system picked.
  a->port_ = port == 0 ? h.bind_to_any_port("127.0.0.1") : (h.bind_to_port("127.0.0.1", port) ? port : -1);
  if (a->port_ <= 0) return std::unexpected(base::Error("cloud double admin: cannot listen"));
  // Bound already: connections wait in the backlog until the loop accepts them.
  a->loop_ = std::make_unique<base::ServeLoop>(h);
  // Started last, when the routes are complete, because from here on handlers run on requests.
  a->loop_->Start();
  return a;
}

AdminServer::~AdminServer() {
  // `loop_` is still null when Start gave up because it could not bind.
  if (loop_) loop_->Stop();
}

}  // namespace clouddouble
