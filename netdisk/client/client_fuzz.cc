// libFuzzer entry for the transfer client's reading of the disk's replies: a disk on the loopback
// answers with the input (its first byte picks the call, the second the status, the rest is the
// body). Every call ends in a value or a failure; a refusal (a status other than 2xx) carries
// that status, a 2xx answer is never taken for a refusal, and a chunk is the body exactly as
// sent, never longer than asked for.
#include <httplib.h>

#include <cstdlib>
#include <thread>

#include "base/http_server.h"
#include "base/mutex.h"
#include "netdisk/client/api.h"
#include "tests/fuzz/nesting.h"

using namespace netdisk;

namespace {

struct Disk {
  httplib::Server http;
  base::ServeLoop serving{http};
  int port = 0;
  base::Mutex mu;
  int status = 200;
  std::string body;

  Disk() {
    http.set_logger([](const httplib::Request&, const httplib::Response&) {});
    auto answer = [this](const httplib::Request&, httplib::Response& res) {
      base::MutexLock lk(mu);
      res.status = status;
      res.set_content(body, "application/json");
    };
    http.Get("/api/.*", answer);
    http.Post("/api/.*", answer);
    http.Delete("/api/.*", answer);
    port = http.bind_to_any_port("127.0.0.1");
    if (port <= 0) std::abort();
    serving.Start();
  }
  ~Disk() {
    serving.Stop();
  }
};

template <class T>
void Check(const client::Reply<T>& r, int status) {
  const bool ok = status >= 200 && status <= 299;
  if (r) {
    if (!ok) std::abort();
    return;
  }
  if (r.error().refused.has_value() == ok) std::abort();
  if (!ok && r.error().refused->status != status) std::abort();
  (void)r.error().err.Message();
  if (r.error().refused) (void)r.error().refused->ToJSON().dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Disk disk;
  static const std::string base = "127.0.0.1:" + std::to_string(disk.port);
  if (size < 2) return 0;
  // No 204: HTTP frames it without a body, yet httplib sends the one it is given, and those
  // bytes would be read as the start of the next answer on the kept connection.
  static constexpr int kStatus[] = {200, 200, 200, 201, 400, 403, 404, 409, 413, 416, 500, 202};
  const int status = kStatus[data[1] % 12];
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  // Nesting thousands deep is bounded in the JSON reader separately; left out here.
  if (vendral::fuzz::NestedDeeperThan(body, 48)) return 0;
  {
    base::MutexLock lk(disk.mu);
    disk.status = status;
    disk.body = body;
  }
  switch (data[0] % 12) {
    case 0: Check(client::Tasks(base, "upload", "active"), status); break;
    case 1: Check(client::UploadInit(base, "a.txt", "/", 5, 5), status); break;
    case 2: Check(client::UploadChunk(base, "t1", 0, "hello"), status); break;
    case 3: Check(client::UploadStatus(base, "t1"), status); break;
    case 4: Check(client::UploadComplete(base, "t1", std::string(64, '0'), true), status); break;
    case 5: Check(client::FileMeta(base, "/a.txt"), status); break;
    case 6: Check(client::DownloadInit(base, "/a.txt", 4), status); break;
    case 7: {
      const int64_t want = data[1] % 16;
      auto r = client::DownloadChunk(base, "t1", 0, want);
      Check(r, status);
      if (r && (*r != body || static_cast<int64_t>(r->size()) > want)) std::abort();
      break;
    }
    case 8: Check(client::ResumeTask(base, "t1"), status); break;
    case 9: Check(client::CancelTask(base, "t1"), status); break;
    case 10: Check(client::AbortUpload(base, "t1"), status); break;
    case 11: Check(client::DownloadComplete(base, "t1"), status); break;
  }
  return 0;
}
