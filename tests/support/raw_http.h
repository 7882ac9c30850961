// One HTTP/1.1 connection written and read byte for byte, for tests that must send what no
// client library sends (a POST with neither body nor length, "Expect: 100-Continue") or see
// what a library hides (the interim 100 reply). Header-only; needs only base.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <strings.h>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

namespace vendral::testsupport {

struct RawReply {
  int status = 0;
  std::string head;  // status line and headers, up to the blank line
  std::string body;
  // The first header of that name (any case), or "".
  std::string Header(std::string_view name) const {
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const size_t next = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      const size_t colon = line.find(':');
      if (colon == name.size() && ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') v++;
        return line.substr(v);
      }
      at = next;
    }
    return "";
  }
};

class RawHttp {
 public:
  static base::Result<RawHttp> Dial(int port) {
    auto c = base::DialTCP(base::Background(), "127.0.0.1:" + std::to_string(port), std::chrono::seconds(10));
    if (!c) return base::Fail(c.error());
    return RawHttp(std::move(*c));
  }

  bool Send(std::string_view bytes) {
    auto n = conn_->Write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    return n && *n == bytes.size();
  }

  // The next reply, interim (1xx, no body) or final (body by its Content-Length), waiting at
  // most `bound`: something that must come, not a measure of speed.
  base::Result<RawReply> Next(std::chrono::seconds bound = std::chrono::seconds(30)) {
    (void)conn_->SetReadDeadline(std::chrono::steady_clock::now() + bound);
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (auto st = Fill(); !st) return base::Fail(st.error());
    RawReply r;
    r.head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    if (r.head.size() < 12 || !r.head.starts_with("HTTP/1.")) return base::Fail("not an HTTP reply: " + r.head);
    r.status = std::atoi(r.head.c_str() + 9);
    if (r.status >= 200) {
      const size_t len = std::strtoull(r.Header("Content-Length").c_str(), nullptr, 10);
      while (buf_.size() < len)
        if (auto st = Fill(); !st) return base::Fail(st.error());
      r.body = buf_.substr(0, len);
      buf_.erase(0, len);
    }
    return r;
  }

 private:
  explicit RawHttp(std::shared_ptr<base::SocketConn> c) : conn_(std::move(c)) {}

  base::Status Fill() {
    uint8_t tmp[4096];
    auto n = conn_->Read(tmp);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail("connection closed");
    buf_.append(reinterpret_cast<const char*>(tmp), *n);
    return base::Ok();
  }

  std::shared_ptr<base::SocketConn> conn_;
  std::string buf_;
};

}  // namespace vendral::testsupport
