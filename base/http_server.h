// httplib's server with the request handling every HTTP server of ours shares:
//
// - "Expect: 100-continue" is recognised in any letter case (the token is case-insensitive;
//   httplib compares it exactly, so "100-Continue", which rclone sends with every large body,
//   got no interim reply and its sender waited out its own time-out before each body);
// - a request with neither Content-Length nor chunked coding has an empty body (httplib read
//   such a body until the peer closed or its read time-out passed, then answered a bare 400).
//   Handlers still see that neither header came, so one that needs a length can say so.
//
// Use it where an httplib::Server would be made; everything else is httplib's own.
#pragma once

#include <httplib.h>

namespace base {

// Whether the request announces a body: a Content-Length (0 included) or chunked coding.
bool HasRequestBody(const httplib::Request& req);

class HttpServer : public httplib::Server {
 private:
  // Each connection's request loop, as httplib's, over a stream that can end an empty body.
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace base
