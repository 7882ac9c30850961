// The installer download, signature check included, against Debian's `curl -o` for the same
// URL in the same run: a 256 MiB body from a local HTTPS server (cpp-httplib), best of three
// each, alternating. Goal: at least 0.8x curl's throughput (the last line says whether it is met).
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/http_server.h"
#include "internal/app/update/updater.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/test_pki.h"

namespace ts = ::vendral::testsupport;

int main() {
  if (sodium_init() < 0) return 2;
  ts::TempDir dir;
  if (auto st = ts::MakeTestPki(dir); !st) {
    std::fprintf(stderr, "pki: %s\n", st.error().Message().c_str());
    return 2;
  }
  constexpr size_t kSize = 256u << 20;
  std::string body(kSize, '\0');
  // Keeps bits 24 to 31 of the product, so neighbouring bytes differ: index 0 gives 0x00, 1 gives
  // 0x9E and 2 gives 0x3C.
  for (size_t i = 0; i < kSize; ++i) body[i] = static_cast<char>(i * 2654435761u >> 24);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  std::string sig(crypto_sign_BYTES, '\0');
  // The multi-part calls sign a hash of the body (Ed25519ph). Such a signature does not verify
  // with libsodium's single-call functions, so signer and verifier must use the same form.
  crypto_sign_state st;
  crypto_sign_init(&st);
  crypto_sign_update(&st, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  crypto_sign_final_create(&st, reinterpret_cast<unsigned char*>(sig.data()), nullptr, sk);
  char hex[sizeof pk * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);

  httplib::SSLServer srv((dir / "srv.pem").c_str(), (dir / "srv.key").c_str());
  srv.Get("/installer", [&](const httplib::Request&, httplib::Response& w) {
    // Called again with a growing offset until the body is sent; at 1 MiB at most per call, that
    // takes at least 256 calls.
    w.set_content_provider(body.size(), "application/octet-stream", [&](size_t off, size_t len, httplib::DataSink& sink) {
      return sink.write(body.data() + off, std::min<size_t>(len, 1 << 20));
    });
  });
  srv.Get("/installer.sig", [&](const httplib::Request&, httplib::Response& w) {
    w.set_content(sig, "application/octet-stream");
  });
  // Binding comes before the server starts, as the URL below needs the port the system chose.
  int port = srv.bind_to_any_port("127.0.0.1");
  base::ServeLoop server(srv);
  server.Start();
  const std::string url = "https://localhost:" + std::to_string(port) + "/installer";

  std::filesystem::create_directory(dir / "app");
  pellora::update::Options o;
  o.version_host = "localhost";
  o.public_key = hex;
  o.folder = dir / "app";
  o.ca_file = dir / "ca.pem";
  // Does nothing with its argument, so a finished download launches no program.
  o.open_installer = [](const std::string&) {};

  // A failed run yields -1, which must be caught before the minimum is taken, or it would win as
  // the best time.
  auto seconds = [](auto f) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return ok ? s : -1.0;
  };
  double best_ours = 1e9, best_curl = 1e9;
  std::fflush(stdout);
  for (int round = 0; round < 3; ++round) {
    // Each round starts from an empty folder, so nothing left by the round before can shorten the
    // download.
    std::filesystem::remove_all(dir / "app");
    std::filesystem::create_directory(dir / "app");
    // The progress lines go to standard output: away with them while measuring.
    int saved = ::dup(1), null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    double ours = seconds([&] { return bool(pellora::update::Updater(o).Updates({}, url, "20261101")); });
    // Flushed while descriptor 1 still points at /dev/null; buffered progress lines would
    // otherwise appear once the real output is back.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(null);
    // This time includes starting the curl process.
    double curl = seconds([&] {
      return ts::Run({"curl", "-sS", "--cacert", dir / "ca.pem", "-o", dir / "curl.out", url}) == 0;
    });
    if (ours < 0 || curl < 0) {
      std::fprintf(stderr, "a download failed (ours %.3f s, curl %.3f s)\n", ours, curl);
      server.Stop();
      return 2;
    }
    best_ours = std::min(best_ours, ours);
    best_curl = std::min(best_curl, curl);
  }
  server.Stop();
  double mib = static_cast<double>(kSize) / (1 << 20);
  // Both times are for the same body, so curl's time over ours is our throughput over curl's: 0.50
  // s against 0.45 s gives 0.90, which meets the goal.
  double ratio = best_curl / best_ours;
  std::printf("update download + verify: %.0f MiB/s; curl -o: %.0f MiB/s; ratio %.2f (goal >= 0.80: %s)\n",
              mib / best_ours, mib / best_curl, ratio, ratio >= 0.8 ? "met" : "NOT MET");
  // A missed goal shows only in the printed line; exit status 2 is for a failed setup or download.
  return 0;
}
