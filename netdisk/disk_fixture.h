// A disk served over real HTTP on the loopback, in a fresh data folder, for the tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/http_client.h"
#include "netdisk/internal/perm/perm.h"
#include "netdisk/server.h"
#include "tests/support/files.h"

namespace netdisk::testing {

// Status stays 0 and json stays null when no reply arrived. A body that isn't JSON leaves json
// discarded, with the text still in body.
struct Resp {
  int status = 0;
  nlohmann::json json;
  std::string body;
  base::HttpResponse raw;
};

// Two lowercase digits per byte, so a 32-byte SHA-256 digest gives 64 characters. The buffer has
// room for the longest digest, and len says how much of it was filled.
inline std::string DigestHex(std::string_view data, const EVP_MD* md) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, md, nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", sum[i]);
  return out;
}
inline std::string Sha256Hex(std::string_view data) { return DigestHex(data, EVP_sha256()); }

class DiskTest : public ::testing::Test {
 protected:
  // Sharing and the caller test are set outside the server object, so a value left by an earlier
  // test could carry over if it were not reset here.
  void SetUp() override {
    perm::SetShared(true);
    perm::SetLocalCallerTest(nullptr);
    SetDataDir(dir.path());
    Start();
  }
  // Ends the server while its data folder still exists, since dir goes only with the fixture
  // itself.
  void TearDown() override { server.reset(); }

  // Host, port and mount replace whatever the given options held. Port 0 lets the system pick a
  // free one, which Url reads back from the running server.
  void Start(MountOptions mount = {}, ServerOptions o = {}) {
    o.host = "127.0.0.1";
    o.port = 0;
    o.mount = mount;
    server = std::make_unique<WebServer>(o);
    auto st = server->Start();
    ASSERT_TRUE(st) << st.error().Message();
  }

  std::string Url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(server->Port()) + target;
  }

  // A transport failure is recorded as a test failure and returned with status 0, so the caller's
  // own status check fails too.
  Resp Do(const std::string& method, const std::string& target, const std::string& body = "",
          base::HttpHeaders headers = {}) {
    base::HttpRequest req;
    req.method = method;
    req.url = Url(target);
    req.body = body;
    req.headers = std::move(headers);
    req.max_body = 200 << 20;
    bool typed = false;
    // The name is compared exactly, so a caller giving its own type must spell it this way or a
    // second header is added.
    for (const auto& [k, v] : req.headers) typed = typed || k == "Content-Type";
    if (!body.empty() && !typed) req.headers.push_back({"Content-Type", "application/json"});
    auto r = client.Do(base::Background(), req);
    Resp out;
    if (!r) {
      ADD_FAILURE() << method << " " << target << ": " << r.error().Message();
      return out;
    }
    out.status = r->status;
    out.body = r->body;
    // With exceptions off, an empty or non-JSON body gives a discarded value instead of throwing.
    out.json = nlohmann::json::parse(r->body, nullptr, false);
    out.raw = std::move(*r);
    return out;
  }

  std::string Files(const std::string& rel) const { return dir / ("files/" + rel); }
  // Writes straight to the folder, past the HTTP API, creating missing parent folders first.
  void Put(const std::string& rel, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(Files(rel)).parent_path());
    vendral::testsupport::WriteAll(Files(rel), data);
  }

  // init + resume: an active upload task.
  std::string NewUpload(const std::string& name, int64_t size, int64_t chunk, const std::string& dir_ = "") {
    auto init = Do("POST", "/api/upload/init",
                   nlohmann::json{{"name", name}, {"dir", dir_}, {"size", size}, {"chunkSize", chunk}}.dump());
    EXPECT_EQ(init.status, 200) << init.body;
    std::string id = init.json.value("taskId", "");
    EXPECT_EQ(Do("POST", "/api/tasks/" + id + "/resume").status, 200);
    return id;
  }
  // The explicit type keeps Do from labelling raw bytes as JSON.
  Resp Chunk(const std::string& id, int index, const std::string& data) {
    return Do("POST", "/api/upload/chunk?taskId=" + id + "&index=" + std::to_string(index), data,
              {{"Content-Type", "application/octet-stream"}});
  }

  vendral::testsupport::TempDir dir;
  base::HttpClient client{base::HttpClientOptions{.timeout = std::chrono::seconds(60), .max_body = 200 << 20}};
  std::unique_ptr<WebServer> server;
};

}  // namespace netdisk::testing
