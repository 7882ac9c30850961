// libFuzzer entry for the peer directory's replies: a directory on the loopback answers with
// the input (after its first byte, which picks a peer query or the STUN server list), and the
// client either decodes a record or fails cleanly.
#include <httplib.h>

#include <cstdlib>
#include <thread>

#include "base/http_server.h"
#include "base/mutex.h"
#include "p2p-vendral/provider/http_provider.h"
#include "tests/fuzz/nesting.h"
#include "tests/fuzz/quiet_logs.h"

using namespace vendral;

namespace {

struct Directory {
  httplib::Server http;
  base::ServeLoop serving{http};
  int port = 0;
  base::Mutex mu;
  std::string body;
  Directory() {
    http.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      base::MutexLock lk(mu);
      res.set_content(body, "application/json");
    });
    port = http.bind_to_any_port("127.0.0.1");
    if (port <= 0) std::abort();
    serving.Start();
  }
  ~Directory() {
    serving.Stop();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = fuzz::QuietLogs();
  (void)quiet;
  static Directory dir;
  static auto client = [] {
    config::ProviderConfig cfg;
    cfg.Enabled = true;
    cfg.BaseURL = "http://127.0.0.1:" + std::to_string(dir.port) + "/";
    cfg.Timeout = 10;
    return provider::HTTPProvider::NewHTTPProvider(base::Background(), cfg);
  }();
  if (size == 0) return 0;
  std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);
  // Nesting thousands deep is bounded in the readers separately; left out here.
  if (fuzz::NestedDeeperThan(reply, 48)) return 0;
  {
    base::MutexLock lk(dir.mu);
    dir.body = std::string(reply);
  }
  if (data[0] % 2 == 0) {
    (void)client->LookupPeer("peer-a");
  } else {
    (void)client->GetSTUNServers();
  }
  return 0;
}
