// The one HTTP(S) client of the code base, over libcurl. Every outgoing HTTP call of every
// package goes through it, so time-outs, cancellation, body caps and connection reuse work
// the same everywhere.
//
//   base::HttpClient client({.timeout = std::chrono::seconds(10)});
//   auto resp = client.Get(ctx, "https://example.net/x");
//   if (!resp) return base::Wrap(resp.error(), "failed to query");
//   if (resp->status != 200) ...
//
// A call blocks its thread until the reply is complete, the time-out passes or `ctx` ends;
// cancelling `ctx` wakes the call at once. Errors read like `Get "<url>": <cause>`; a
// cancelled or expired context is the cause, so `Is(ErrCanceled)` finds it, and an expired
// time-out wraps ErrTimeout. A status other than 2xx is not an error: callers judge it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

namespace detail {
struct HttpTransfer;
}

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  // Overall limit per request (connect, send, wait, read); zero or negative: none.
  Duration timeout{0};
  // Largest body a reply may have unless the request sets its own; bytes beyond are not read.
  size_t max_body = 16 << 20;
  bool follow_redirects = false;
  // Limit for setting up the connection; zero: libcurl's own (300 s).
  Duration connect_timeout{0};
  // TCP keep-alive probes at this interval on every connection; zero: none.
  Duration keepalive{0};
  // Limit between the request being written and the reply's headers; zero: none. The body
  // that follows has no limit of its own (only `timeout`, when set).
  Duration header_timeout{0};
  // Idle connections kept for reuse, and how long one may stay idle; zero age: libcurl's own.
  size_t max_idle_conns = 8;
  Duration idle_conn_timeout{0};
  // PEM file of the certificate authorities to trust instead of the system's; empty: the system's.
  std::string ca_file{};
  // A transfer slower than `low_speed_limit` bytes per second for `low_speed_time` (counted in
  // whole seconds) is aborted as a time-out, streams included; zero time: no such rule.
  long low_speed_limit = 0;
  Duration low_speed_time{0};
  // The receive buffer, so the size of the pieces a large body arrives in; zero: libcurl's (16 KiB).
  long buffer_size = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Overrides HttpClientOptions::max_body when non-zero.
  size_t max_body = 0;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // names as received
  std::string body;
  // The body was longer than the cap; `body` holds its first max_body bytes.
  bool truncated = false;
  // The status line's reason phrase ("Not Found"); empty when the protocol has none (HTTP/2).
  std::string reason{};
  // Where a redirect reply points, resolved against the request's URL, when redirects are not
  // followed; empty otherwise.
  std::string redirect_url{};

  // The first value of a header, matched without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req);
  Result<HttpResponse> Get(const Context& ctx, std::string url, HttpHeaders headers = {});
  // POST with Content-Type "application/json".
  Result<HttpResponse> PostJSON(const Context& ctx, std::string url, std::string body, HttpHeaders headers = {});

  // A streamed request, for replies that go on as long as the server writes (server-sent
  // events): each piece of the body goes to `on_body` as it arrives, with the reply's status,
  // and is not kept. There is no overall time-out and no body cap; only `ctx` ends a stream
  // that the server keeps open, and `on_body` returning false ends it early without error.
  // The connection is never reused. The result carries the status and headers, no body.
  // An exception thrown by `on_body` ends the transfer and is rethrown to the caller.
  Result<HttpResponse> Stream(const Context& ctx, const HttpRequest& req,
                              const std::function<bool(int status, std::string_view chunk)>& on_body);
  // As above, and `on_head` sees the final reply's status, reason, headers and redirect target
  // once they are complete, before any of its body; returning false ends the transfer there
  // without error (a redirect or a status the caller will not read a body of).
  Result<HttpResponse> Stream(const Context& ctx, const HttpRequest& req,
                              const std::function<bool(const HttpResponse& head)>& on_head,
                              const std::function<bool(int status, std::string_view chunk)>& on_body);

  // Drops the kept-alive connections that no call is using.
  void CloseIdleConnections();

  const HttpClientOptions& Options() const { return opts_; }

 private:
  struct Slot;
  Result<HttpResponse> Perform(const Context& ctx, const HttpRequest& req, detail::HttpTransfer& t);
  std::unique_ptr<Slot> TakeSlot();
  void ReturnSlot(std::unique_ptr<Slot> s);

  HttpClientOptions opts_;
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// Checks that `url` is a well-formed absolute http or https URL before anything is sent;
// fails with `parse "<url>": <why>`.
Status ParseURL(std::string_view url);

// The parts of an absolute URL that decide where it goes, as libcurl itself reads it: the
// scheme in lower case, the host as written (without brackets) and the port ("" when absent).
struct URLParts {
  std::string scheme;
  std::string host;
  std::string port;
};
Result<URLParts> SplitURL(std::string_view url);
// `ref` (absolute, or relative as a Location header may be) resolved against `base`.
Result<std::string> ResolveURL(std::string_view base, std::string_view ref);

// `s` escaped for use as a URL query value ("a b&c" -> "a+b%26c").
std::string QueryEscape(std::string_view s);

}  // namespace base
