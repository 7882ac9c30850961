// libFuzzer entry for the control API's request bodies: the first input byte picks a route
// that reads a body, the rest is the body, sent as one HTTP request through the control
// server's own request handling (in memory, no socket) to a registry whose daemons get test
// nodes. Every body gets an answer and the server keeps its state consistent.
//
// Left out: bodies naming a configuration path or log file (the create routes would read or
// write that path) and the ping route (it waits as long as the body says).
#include <httplib.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "p2p-vendral/v2adiza/test_node.h"
#include "subprocess/vendral_subprocess/api.h"
#include "subprocess/vendral_subprocess/registry.h"
#include "tests/fuzz/nesting.h"
#include "tests/fuzz/quiet_logs.h"

using namespace vendral;

namespace {

// The server's request handling is protected; a pointer to it is formed through a subclass.
struct Handling : httplib::Server {
  static constexpr auto kProcess = &Handling::process_request;
};

constexpr const char* kCreate = R"({"config": {"tun": {"address": "10.7.0.1/24"},
  "peers": [{"id": "peer-a", "addresses": ["tcp://198.51.100.2:54001"], "routes": [{"cidr": "10.1.0.0/16"}]}]}})";


bool NamesAPath(std::string_view body) {
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return false;
    for (auto it = j.begin(); it != j.end(); ++it) {
      std::string k = it.key();
      for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (k == "config_path") return true;
    }
  } catch (const nlohmann::json::exception&) {
  }
  return false;
}

struct Server {
  v2adiza::testing::ScopedNodeFactory factory{[] { return std::make_shared<v2adiza::testing::TestNode>(); }};
  static constexpr const char* kToken = "fuzz-token-0123456789abcdef0123456789";
  subprocess::Registry registry{subprocess::Folders{"/nonexistent/config", "/nonexistent/logs", "/nonexistent/state"}};
  subprocess::ControlServer control{registry, kToken};

  // The answer's status; its body in `answerBody`.
  int Send(std::string_view method, std::string_view path, std::string_view body, std::string* answerBody = nullptr) {
    httplib::detail::BufferStream s;
    std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      "Authorization: Bearer " + kToken + "\r\n" +
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + std::string(body);
    s.write(req.data(), req.size());
    bool closed = false;
    (control.Http().*Handling::kProcess)(s, true, closed, [](httplib::Request&) {});
    // The answer follows the request in the stream's buffer.
    const std::string& all = s.get_buffer();
    std::string_view answer = std::string_view(all).substr(req.size());
    if (!answer.starts_with("HTTP/1.1 ")) std::abort();
    if (answerBody) {
      auto end = answer.find("\r\n\r\n");
      if (end == std::string_view::npos) std::abort();
      *answerBody = std::string(answer.substr(end + 4));
    }
    return std::atoi(std::string(answer.substr(9, 3)).c_str());
  }

  Server() {
    control.Http().set_logger([](const httplib::Request&, const httplib::Response&) {});
    if (Send("POST", "/api/v1/daemon", kCreate) != 200) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = fuzz::QuietLogs();
  (void)quiet;
  static Server srv;
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (fuzz::NestedDeeperThan(body, 48)) return 0;
  int status = 0;
  switch (data[0] % 4) {
    case 0: {
      if (NamesAPath(body)) return 0;
      std::string answer;
      status = srv.Send("POST", "/api/v1/daemon", body, &answer);
      if (status == 200) {
        // Only the first daemon stays; each one created here is closed again.
        auto h = nlohmann::json::parse(answer).at("data").at("handle").get<uint64_t>();
        if (h == 1 || srv.Send("DELETE", "/api/v1/daemon/" + std::to_string(h), "") != 200) std::abort();
      }
      break;
    }
    case 1:
      status = srv.Send("POST", "/api/v1/daemon/1/peer/peer-a/routes", body);
      break;
    case 2:
      status = srv.Send("POST", "/api/v1/daemon/1/relay-list", body);
      break;
    case 3:
      status = srv.Send("POST", "/api/v1/daemon/1/batch-routes", body);
      break;
  }
  if (status != 200 && status != 400 && status != 500) std::abort();
  return 0;
}
