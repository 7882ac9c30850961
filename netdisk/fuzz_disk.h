// What the disk's two fuzz targets (the disk API and the S3 face) share: one real disk server
// (the web server with every route mounted on a data folder of its own) whose request handling
// is driven in memory, request by request, from the fuzzer's input.
//
// The input: one control byte, then a request written loosely, lines ending in "\n" or "\r\n":
//
//     <control byte>METHOD TARGET
//     Header: value
//     ...
//     <empty line>
//     body
//
// The control byte's lowest bit makes the caller local (a loopback address) or remote, its next
// bit switches the share off; "HTTP/1.1" and a Content-Length matching the body are added
// unless the input gives a Content-Length or a Transfer-Encoding of its own. A line "--" starts
// the next request of the same input, and "$TASK" and "$UPLOAD" stand for the last task ID and
// multipart upload ID an answer named, so one input can run a whole transfer (the IDs are
// random).
//
// Checked for every input: the answer is a whole HTTP answer with a status the server may
// give, and nothing appeared or changed beside the data folder (every path a caller names is
// confined to it). A 5xx answer other than 501 is a fault of its own class (a caller's mistake is never a
// 500): each distinct one is printed once, and with NETDISK_FUZZ_STRICT=1 in the environment
// the first one stops the run as a failure. NETDISK_FUZZ_TRACE=1 prints every request line with
// the start of its answer (to see what a seed reaches).
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include <httplib.h>

#include "netdisk/internal/perm/perm.h"
#include "netdisk/server.h"

namespace netdisk::fuzz {

// httplib's request handling is protected; a pointer to it is formed through a subclass.
struct Handling : httplib::Server {
  static constexpr auto kProcess = &Handling::process_request;
};

// An in-memory connection whose peer is the caller the input chose.
class CallerStream : public httplib::detail::BufferStream {
 public:
  explicit CallerStream(bool local) : local_(local) {}
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = local_ ? "127.0.0.1" : "198.51.100.7";
    port = 50000;
  }

 private:
  bool local_;
};

inline bool g_local = false;
inline bool LocalTest(std::string_view) { return g_local; }

class DiskUnderTest {
 public:
  DiskUnderTest() {
    char tmpl[] = "/tmp/netdisk_fuzz.XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    top_ = tmpl;
    std::filesystem::create_directories(top_ + "/outside");
    std::ofstream(top_ + "/outside/keep") << "keep";
    SetDataDir(top_ + "/data");
    perm::SetLocalCallerTest(&LocalTest);
    ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.port = 0;
    opts.threads = 2;
    server_ = std::make_unique<WebServer>(opts);
    if (!server_->Start()) std::abort();
    server_->Http()->set_logger([](const httplib::Request&, const httplib::Response&) {});
    strict_ = std::getenv("NETDISK_FUZZ_STRICT") != nullptr;
    trace_ = std::getenv("NETDISK_FUZZ_TRACE") != nullptr;
  }
  ~DiskUnderTest() {
    server_->Stop();
    std::error_code ec;
    std::filesystem::remove_all(top_, ec);
  }

  // `prefix` goes in front of the request target ("/s3" keeps the S3 target on its face).
  void Run(const uint8_t* data, size_t size, std::string_view prefix) {
    if (size == 0) return;
    g_local = data[0] & 1;
    perm::SetShared(!(data[0] & 2));
    std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    for (int n = 0; n < 8 && !in.empty(); ++n) {
      size_t cut = in.find("\n--\n");
      std::string_view one = in.substr(0, cut);
      in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 4);
      Send(Request(Substitute(one), prefix));
    }
    CheckConfined();
    // The folder would fill over a long run and slow every listing; the server must cope with
    // files going away beneath it anyway.
    if (++runs_ % 2000 == 0) Sweep();
  }

 private:
  std::string Substitute(std::string_view in) const {
    std::string s(in);
    for (const auto& [token, value] : {std::pair{std::string_view("$TASK"), &task_}, {"$UPLOAD", &upload_}})
      for (size_t at; (at = s.find(token)) != std::string::npos;) s.replace(at, token.size(), *value);
    return s;
  }

  // The value after `open` up to `close` in `text`, when there is one.
  static void Remember(std::string_view text, std::string_view open, char close, std::string& out) {
    auto at = text.find(open);
    if (at == std::string_view::npos) return;
    auto end = text.find(close, at + open.size());
    if (end != std::string_view::npos) out = std::string(text.substr(at + open.size(), end - at - open.size()));
  }

  void Send(const std::string& req) {
    if (req.empty()) return;
    CallerStream s(g_local);
    s.write(req.data(), req.size());
    bool closed = false;
    (server_->Http()->*Handling::kProcess)(s, true, closed, [](httplib::Request&) {});
    std::string_view answer = std::string_view(s.get_buffer()).substr(req.size());
    // An interim "100 Continue" may come first.
    if (answer.starts_with("HTTP/1.1 100 ")) {
      auto end = answer.find("\r\n\r\n");
      if (end == std::string_view::npos) std::abort();
      answer.remove_prefix(end + 4);
    }
    if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) std::abort();
    int status = std::atoi(std::string(answer.substr(9, 3)).c_str());
    if (status < 200 || status > 599) std::abort();
    if (answer.find("\r\n\r\n") == std::string_view::npos) std::abort();
    if (trace_) {
      std::string_view head = std::string_view(req).substr(0, req.find("\r\n"));
      auto at = answer.find("\r\n\r\n");
      std::fprintf(stderr, "%.*s -> %.*s | %.*s\n", static_cast<int>(head.size()), head.data(), 3, answer.data() + 9,
                   static_cast<int>(std::min<size_t>(answer.size() - at - 4, 160)), answer.data() + at + 4);
    }
    // 501 is S3's own answer for what the face does not support (buckets, other operations).
    if (status >= 500 && status != 501) Report(req, answer);
    Remember(answer, "\"taskId\":\"", '"', task_);
    Remember(answer, "<UploadId>", '<', upload_);
  }

  static std::string Request(std::string_view in, std::string_view prefix) {
    std::string out;
    size_t pos = 0;
    auto line = [&](std::string_view& l) {
      if (pos > in.size()) return false;
      size_t nl = in.find('\n', pos);
      if (nl == std::string_view::npos) nl = in.size();
      l = in.substr(pos, nl - pos);
      if (l.ends_with('\r')) l.remove_suffix(1);
      pos = nl + 1;
      return true;
    };
    std::string_view first;
    if (!line(first)) return "";
    auto sp = first.find(' ');
    if (sp == std::string_view::npos || sp == 0) return "";
    std::string_view target = first.substr(sp + 1);
    if (!target.starts_with('/')) return "";
    out.append(first.substr(0, sp)).append(" ").append(prefix).append(target).append(" HTTP/1.1\r\n");
    bool framed = false;
    std::string_view h;
    while (line(h) && !h.empty()) {
      auto c = h.find(':');
      std::string name(h.substr(0, c == std::string_view::npos ? h.size() : c));
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (name == "content-length" || name == "transfer-encoding") framed = true;
      out.append(h).append("\r\n");
    }
    std::string_view body = pos <= in.size() ? in.substr(pos) : std::string_view();
    if (!framed) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out.append(body);
    return out;
  }

  void Report(std::string_view req, std::string_view answer) {
    std::string_view head = req.substr(0, req.find("\r\n"));
    auto end = answer.find("\r\n\r\n");
    // One line per kind: the status and the start of the body (an exception's text names the
    // byte it stopped at).
    std::string key = std::string(answer.substr(0, answer.find("\r\n"))) + " " + std::string(answer.substr(end + 4, 48));
    if (strict_) {
      std::fprintf(stderr, "5xx answer to %.*s: %s\n", static_cast<int>(head.size()), head.data(), key.c_str());
      std::abort();
    }
    if (seen_5xx_.insert(key).second)
      std::fprintf(stderr, "5xx answer to %.*s: %s\n", static_cast<int>(head.size()), head.data(), key.c_str());
  }

  static std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.insert(n);
      }
      ::closedir(d);
    }
    return out;
  }

  void CheckConfined() {
    static const std::set<std::string> kTop = {"data", "outside"}, kOutside = {"keep"};
    if (Names(top_) != kTop || Names(top_ + "/outside") != kOutside) {
      std::fprintf(stderr, "a request reached beside the data folder\n");
      std::abort();
    }
  }

  void Sweep() {
    std::error_code ec;
    for (const char* sub : {"/data/files", "/data/trash"})
      for (const auto& e : std::filesystem::directory_iterator(top_ + sub, ec)) std::filesystem::remove_all(e.path(), ec);
  }

  std::string top_;
  std::unique_ptr<WebServer> server_;
  bool strict_ = false, trace_ = false;
  std::set<std::string> seen_5xx_;
  std::string task_, upload_;
  uint64_t runs_ = 0;
};

}  // namespace netdisk::fuzz
