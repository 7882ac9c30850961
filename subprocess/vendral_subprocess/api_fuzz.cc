// libFuzzer entry for the control API's request bodies: the first input byte picks a route
// that reads a body, the rest is the body, sent as one HTTP request through the control
// server's own request handling (in memory, no socket) to a registry whose daemons get test
// nodes. Every body gets an answer and the server keeps its state consistent; bodies nested
// any depth included (the server bounds nesting before it parses).
//
// Bodies naming a configuration path or a log file (the create route and
// /api/v1/daemon/with-options read and write the paths they name) run in a temporary folder of
// the target's own, made the working folder at start, which holds a YAML and a JSON
// configuration; a body is left out when a path it names could lead outside that folder (absolute
// elsewhere, "..", "~"). Left out as well: the ping route (it waits as long as the body says).
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string_view>
#include <strings.h>
#include <vector>

#include "p2p-vendral/v2adiza/test_node.h"
#include "subprocess/vendral_subprocess/api.h"
#include "subprocess/vendral_subprocess/registry.h"
#include "tests/fuzz/quiet_logs.h"

using namespace vendral;

namespace {

// The server's request handling is protected; a pointer to it is formed through a subclass.
struct Handling : httplib::Server {
  static constexpr auto kProcess = &Handling::process_request;
};

constexpr const char* kCreate = R"({"config": {"tun": {"address": "10.7.0.1/24"},
  "peers": [{"id": "peer-a", "addresses": ["tcp://198.51.100.2:54001"], "routes": [{"cidr": "10.1.0.0/16"}]}]}})";


// The folder the paths of a body resolve in: the working folder while the target runs.
const std::string& ConfigFolder() {
  static const struct Folder {
    Folder() {
      char tmpl[] = "/tmp/api_fuzz.XXXXXX";
      if (!::mkdtemp(tmpl) || ::chdir(tmpl) != 0) std::abort();
      dir = tmpl;
    }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
  } folder;
  return folder.dir;
}

// The configurations a body may name, written afresh for every input (a log file may have
// been written over one).
void WriteConfigs() {
  std::ofstream(ConfigFolder() + "/a.yaml") << "tun:\n  address: 10.7.0.2/24\npeers:\n  - id: peer-b\n"
                                               "    addresses: [\"tcp://198.51.100.3:54001\"]\n";
  std::ofstream(ConfigFolder() + "/b.json") << R"({"tun": {"address": "10.7.0.3/24"}, "peers": []})";
}

bool Confined(std::string_view path) {
  std::string p(path);
  while (!p.empty() && std::isspace(static_cast<unsigned char>(p.front()))) p.erase(0, 1);
  if (p.find('\0') != std::string::npos || p.starts_with("~")) return false;
  if (p.starts_with("/") && !p.starts_with(ConfigFolder() + "/")) return false;
  for (const auto& part : std::filesystem::path(p))
    if (part == "..") return false;
  return true;
}

// Whether every value of `key` (in any letter case, as the server reads keys) in `obj` is a
// path that stays in the folder; values that are no text the server refuses itself.
bool PathsConfined(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return true;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key().size() != key.size() || ::strncasecmp(it.key().data(), key.data(), key.size()) != 0) continue;
    if (it->is_string() && !Confined(it->get_ref<const std::string&>())) return false;
  }
  return true;
}

// The objects under `key` (any letter case) of `obj`.
std::vector<const nlohmann::json*> Members(const nlohmann::json& obj, std::string_view key) {
  std::vector<const nlohmann::json*> out;
  if (!obj.is_object()) return out;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (it.key().size() == key.size() && ::strncasecmp(it.key().data(), key.data(), key.size()) == 0)
      out.push_back(&*it);
  return out;
}

// A body whose configuration path and log file stay in the folder.
bool StaysInFolder(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!PathsConfined(j, "config_path")) return false;
  for (const auto* opts : Members(j, "options"))
    for (const auto* mode : Members(*opts, "log_mode"))
      if (!PathsConfined(*mode, "path")) return false;
  return true;
}

struct Server {
  v2adiza::testing::ScopedNodeFactory factory{[] { return std::make_shared<v2adiza::testing::TestNode>(); }};
  static constexpr const char* kToken = "fuzz-token-0123456789abcdef0123456789";
  // The daemon's own folders are the target's: the paths a body names are read and written
  // there, through the daemon's own confinement.
  subprocess::Registry registry{subprocess::Folders{ConfigFolder(), ConfigFolder(), ConfigFolder() + "/state"}};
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
  (void)ConfigFolder();
  static Server srv;
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  int status = 0;
  // A daemon made here is closed again: only the first one stays.
  auto closeMade = [&](const std::string& answer) {
    auto h = nlohmann::json::parse(answer).at("data").at("handle").get<uint64_t>();
    if (h == 1 || srv.Send("DELETE", "/api/v1/daemon/" + std::to_string(h), "") != 200) std::abort();
  };
  std::string answer;
  switch (data[0] % 6) {
    case 0:
    case 4:
      if (!StaysInFolder(body)) return 0;
      WriteConfigs();
      status = srv.Send("POST", "/api/v1/daemon", body, &answer);
      if (status == 200) closeMade(answer);
      break;
    case 1:
      status = srv.Send("POST", "/api/v1/daemon/1/peer/peer-a/routes", body);
      break;
    case 2:
      status = srv.Send("POST", "/api/v1/daemon/1/relay-list", body);
      break;
    case 3:
      status = srv.Send("POST", "/api/v1/daemon/1/batch-routes", body);
      break;
    case 5:
      if (!StaysInFolder(body)) return 0;
      WriteConfigs();
      status = srv.Send("POST", "/api/v1/daemon/with-options", body, &answer);
      if (status == 200) closeMade(answer);
      // The log mode it names lasts only through the start; the quiet logs come back.
      (void)fuzz::QuietLogs();
      break;
  }
  if (status != 200 && status != 400 && status != 500) std::abort();
  return 0;
}
