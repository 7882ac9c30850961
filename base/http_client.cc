/*
 * Runs HTTP requests over libcurl on the calling thread and reads URLs with libcurl's own parser.
 * Do and Stream put a transfer record on their stack and hand it to Perform, which sets up an easy
 * handle, drives it on its multi handle and turns the outcome into a reply or an error. Meanwhile
 * the two libcurl callbacks fill the reply or pass pieces to the caller's functions, and note in
 * the record why they stopped. Plain calls borrow their handles from a pool behind a mutex; a
 * stream makes its own and destroys them afterwards.
 */
#include "base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>

#include "base/text.h"

namespace base {

namespace {

// One thread runs libcurl's global set-up while others arriving at the same time wait for it. The
// URL functions call this too, since they work without a client.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "GET" -> "Get", the way request errors name their method.
std::string MethodWord(std::string_view m) {
  std::string out = ToLower(m);
  if (!out.empty()) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace

// State that Perform and the callbacks share for one transfer. It owns neither the reply nor the
// caller's functions, so these must live until Perform returns. Do and Stream fill it by position,
// so the member order matters.
struct detail::HttpTransfer {
  HttpResponse* resp;
  size_t cap;
  // Set for a streamed request: pieces go here instead of into resp->body.
  const std::function<bool(int, std::string_view)>* sink = nullptr;
  const std::function<bool(const HttpResponse&)>* head_sink = nullptr;
  bool following = false;  // redirects are followed: their replies are not the final one
  CURL* easy = nullptr;
  std::exception_ptr thrown{};
  bool stopped = false;  // the sink asked to end the stream
  size_t reserve = 0;
  // Set by the first header line to arrive; it ends the header limit in RunTransfer.
  bool got_header = false;
};

namespace {

using Transfer = detail::HttpTransfer;

// libcurl's write callback, run inside curl_multi_perform. Returning fewer bytes than were handed
// over ends the transfer with CURLE_WRITE_ERROR; the flags set beforehand let Perform tell a
// wanted stop from a failure.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->sink) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    try {
      if ((*t->sink)(static_cast<int>(status), std::string_view(data, len))) return len;
      t->stopped = true;
    } catch (...) {
      // Never let an exception cross libcurl's C frames; the caller gets it back.
      t->thrown = std::current_exception();
    }
    return 0;
  }
  // A request with its own small cap expects a body of about that size: one allocation.
  if (t->reserve && t->resp->body.capacity() < t->reserve) t->resp->body.reserve(t->reserve);
  // The min keeps the unsigned subtraction from wrapping. With a cap of 1,000 and 900 bytes held,
  // room is 100: a piece of 200 adds its first 100 and marks the reply truncated, while a piece of
  // exactly 100 fits unmarked.
  size_t room = t->cap - std::min(t->cap, t->resp->body.size());
  if (len > room) {
    t->resp->body.append(data, room);
    t->resp->truncated = true;
    return 0;  // stops the transfer: the rest is never read
  }
  t->resp->body.append(data, len);
  return len;
}

// libcurl's header callback, handed one complete line per call. A status line starts the reply
// afresh, other lines add a header, and the blank line ends the block, which is when a stream's
// head function is asked.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  t->got_header = true;
  if (line.starts_with("HTTP/")) {
    t->resp->headers.clear();  // a new reply (after a redirect or an interim 100)
    t->resp->reason.clear();
    // "HTTP/1.1 404 Not Found": the reason follows the second blank.
    auto sp = line.find(' ');
    // In that example the blanks are at 8 and 12, so the reason starts at 13. Without a second
    // blank it stays empty.
    auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
    if (sp2 != std::string_view::npos) t->resp->reason = std::string(TrimSpace(line.substr(sp2 + 1)));
    return len;
  }
  if (TrimSpace(line).empty()) {  // the end of one reply's header block
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // After a 1xx reply another one follows, and a redirect counts the same when libcurl follows
    // it. The head function is to see the final reply, so it is not called for these.
    const bool interim = status < 200 || (t->following && status >= 300 && status < 400);
    if (t->head_sink && !interim) {
      t->resp->status = static_cast<int>(status);
      // libcurl sets its own redirect target only once the transfer is done.
      char* here = nullptr;
      std::string location = t->resp->Header("Location");
      // A relative Location needs the address the request went to, which the handle reports. If
      // the target cannot be resolved, redirect_url stays empty and the head function still runs.
      if (status >= 300 && status < 400 && !location.empty() &&
          curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &here) == CURLE_OK && here) {
        if (auto target = ResolveURL(here, location)) t->resp->redirect_url = *target;
      }
      try {
        if (!(*t->head_sink)(*t->resp)) {
          t->stopped = true;
          return 0;
        }
      } catch (...) {
        t->thrown = std::current_exception();
        return 0;
      }
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->resp->headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                std::string(TrimSpace(line.substr(colon + 1))));
  return len;
}

// Proxies come from the usual environment variables, but loopback requests never go
// through one (as in most HTTP stacks): a local service is always reached directly.
const std::string& NoProxyList() {
  static const std::string list = [] {
    std::string l = "localhost,127.0.0.1,::1";
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
      if (const char* v = std::getenv(name); v && *v) {
        l = std::string(v) + "," + l;
        break;
      }
    }
    return l;
  }();
  return list;
}

// Owns a libcurl header list. libcurl copies the strings added, but the easy handle merely points
// to the list, so this object has to outlive the transfer.
struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void Add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

}  // namespace

// One easy handle inside its own multi handle: the multi handle holds the kept-alive
// connections and lets a cancelled context wake the waiting thread.
struct HttpClient::Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

struct HttpClient::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;
};

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return "";
}

HttpClient::HttpClient(HttpClientOptions opts) : opts_(opts), pool_(std::make_unique<Pool>()) { GlobalInit(); }

HttpClient::~HttpClient() = default;

// Takes the pair returned last, whose connections are the likeliest to be still open. With none
// idle it makes one outside the lock, and returns null if libcurl could not create both handles.
std::unique_ptr<HttpClient::Slot> HttpClient::TakeSlot() {
  {
    std::lock_guard lk(pool_->mu);
    if (!pool_->idle.empty()) {
      auto s = std::move(pool_->idle.back());
      pool_->idle.pop_back();
      return s;
    }
  }
  auto s = std::make_unique<Slot>();
  if (!s->multi || !s->easy) return nullptr;
  return s;
}

// When max_idle_conns pairs are already waiting, this one is destroyed along with its connections;
// a limit of zero thus turns reuse off.
void HttpClient::ReturnSlot(std::unique_ptr<Slot> s) {
  std::lock_guard lk(pool_->mu);
  if (pool_->idle.size() < opts_.max_idle_conns) pool_->idle.push_back(std::move(s));
}

// The swap empties the pool under the lock, but the pairs are destroyed after its release, so
// closing sockets does not hold up other calls.
void HttpClient::CloseIdleConnections() {
  std::vector<std::unique_ptr<Slot>> drop;
  {
    std::lock_guard lk(pool_->mu);
    drop.swap(pool_->idle);
  }
}

Result<HttpResponse> HttpClient::Get(const Context& ctx, std::string url, HttpHeaders headers) {
  HttpRequest req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  return Do(ctx, req);
}

Result<HttpResponse> HttpClient::PostJSON(const Context& ctx, std::string url, std::string body, HttpHeaders headers) {
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  return Do(ctx, req);
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) {
  HttpResponse resp;
  Transfer t{&resp, req.max_body ? req.max_body : opts_.max_body};
  // A request's own cap up to 64 MiB is allocated in one go when the body starts. Above that, or
  // with the client's cap, the string grows as data comes.
  if (req.max_body && req.max_body <= (64u << 20)) t.reserve = req.max_body;
  return Perform(ctx, req, t);
}

Result<HttpResponse> HttpClient::Stream(const Context& ctx, const HttpRequest& req,
                                        const std::function<bool(int, std::string_view)>& on_body) {
  return Stream(ctx, req, nullptr, on_body);
}

Result<HttpResponse> HttpClient::Stream(const Context& ctx, const HttpRequest& req,
                                        const std::function<bool(const HttpResponse&)>& on_head,
                                        const std::function<bool(int, std::string_view)>& on_body) {
  HttpResponse resp;
  // The cap of zero goes unread, since OnBody serves the sink first. The functions are held by
  // address, which works because Perform finishes before this returns.
  Transfer t{&resp, 0, &on_body};
  if (on_head) t.head_sink = &on_head;
  t.following = opts_.follow_redirects;
  auto r = Perform(ctx, req, t);
  // Perform has taken the handle down by now, so the exception leaves through C++ frames alone. It
  // takes precedence over the write error in the result.
  if (t.thrown) std::rethrow_exception(t.thrown);
  return r;
}

namespace {

// What the client's options ask of every transfer.
void SetClientOptions(CURL* h, const HttpClientOptions& opts, bool streamed) {
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, opts.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Setting this replaces libcurl's own reading of the no_proxy variable, which is why the list
  // carries that value along.
  curl_easy_setopt(h, CURLOPT_NOPROXY, NoProxyList().c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (streamed) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (!opts.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts.ca_file.c_str());
  if (opts.buffer_size > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, opts.buffer_size);
  if (opts.low_speed_time > Duration::zero()) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, opts.low_speed_limit);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(opts.low_speed_time).count())));
  }
  auto millis = [](Duration d) { return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(d).count()); };
  // Rounding up matters: half a millisecond cut to 0 would select libcurl's default limit instead
  // of a very short one.
  if (opts.connect_timeout > Duration::zero()) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(opts.connect_timeout));
  if (opts.keepalive > Duration::zero()) {
    // Whole seconds, rounded down but at least 1: 2,500 ms gives 2 and 300 ms gives 1.
    long secs = std::max(1L, millis(opts.keepalive) / 1000);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (opts.idle_conn_timeout > Duration::zero())
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, std::max(1L, millis(opts.idle_conn_timeout) / 1000));
  if (opts.timeout > Duration::zero() && !streamed) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(opts.timeout).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
}

// The method and, for any but GET and HEAD, the body (which must outlive the transfer).
void SetMethod(CURL* h, const HttpRequest& req) {
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      // Swaps the method word alone; the options below still make it a POST inside libcurl, so a
      // PUT sends its body the same way.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // The explicit size lets the body hold NUL bytes, which would otherwise end it. POSTFIELDS
    // keeps the pointer and copies nothing.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  }
}

// How a transfer on its multi handle ended.
struct Outcome {
  CURLcode rc = CURLE_OK;
  bool cancelled = false;
  bool header_late = false;
};

// Drives the transfer `h` (added to `multi`) until it ends, the context is done, or the reply's
// headers are later than `header_timeout` (zero: no limit) after the whole body was sent.
Outcome RunTransfer(const Context& ctx, CURLM* multi, CURL* h, const Transfer& t, size_t body_size,
                    Duration header_timeout) {
  Outcome out;
  // The header limit runs from the moment the whole request body was handed over.
  std::optional<std::chrono::steady_clock::time_point> written;
  // Waking is one of the few things libcurl lets another thread do to a multi handle in use. It
  // cuts the poll below short, so a cancel is seen at once.
  auto reg = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      out.rc = CURLE_FAILED_INIT;
      break;
    }
    // Checked before the context, so a transfer that finished in the same round as a cancel still
    // counts as finished.
    if (running == 0) {
      int queued = 0;
      // Stands as the result if libcurl reports none for this handle.
      out.rc = CURLE_FAILED_INIT;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued))
        if (m->msg == CURLMSG_DONE && m->easy_handle == h) out.rc = m->data.result;
      break;
    }
    if (ctx.Done()) {
      out.cancelled = true;
      break;
    }
    if (header_timeout > Duration::zero() && !t.got_header) {
      curl_off_t sent = 0;
      curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent);
      // Notes the first round in which the whole body is counted as sent. For a body of 1 MiB the
      // clock starts at 1,048,576 bytes, so a slow upload does not use up the limit.
      if (!written && static_cast<size_t>(sent) >= body_size) written = std::chrono::steady_clock::now();
      if (written && std::chrono::steady_clock::now() - *written >= header_timeout) {
        out.header_late = true;
        break;
      }
    }
    // Returns early on socket activity or a wake-up. With a header limit set it waits at most 200
    // ms, so a silent server is noticed soon after the limit passes.
    curl_multi_poll(multi, nullptr, 0, out.header_late || header_timeout <= Duration::zero() ? 1000 : 200, nullptr);
  }
  return out;
}

}  // namespace

Result<HttpResponse> HttpClient::Perform(const Context& ctx, const HttpRequest& req, detail::HttpTransfer& t) {
  const std::string prefix = MethodWord(req.method) + " " + Quote(req.url) + ": ";
  if (auto err = ctx.Err()) return Fail(Error::WithCause(prefix + err->Message(), *err));
  const bool streamed = t.sink != nullptr;

  // A stream holds its connection for as long as it lasts: it gets one of its own.
  auto slot = streamed ? std::make_unique<Slot>() : TakeSlot();
  if (!slot || !slot->multi || !slot->easy) return Fail(prefix + "cannot create transfer");
  CURL* h = slot->easy;
  // A reused handle still carries the last call's options, among them pointers into that call's
  // stack. The reset drops them and keeps live connections.
  curl_easy_reset(h);
  t.easy = h;
  HttpResponse& resp = *t.resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  SList headers;
  // libcurl takes a name with nothing after its colon as an order to leave the header out; a name
  // with a semicolon sends it with an empty value.
  for (const auto& [k, v] : req.headers) headers.Add(v.empty() ? k + ";" : k + ": " + v);
  // curl would otherwise hold a larger body back for a "100 Continue" that many servers never send.
  headers.Add("Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  SetClientOptions(h, opts_, streamed);
  SetMethod(h, req);

  curl_multi_add_handle(slot->multi, h);
  const Outcome out = RunTransfer(ctx, slot->multi, h, t, req.body.size(), opts_.header_timeout);
  CURLcode rc = out.rc;
  long status = 0;
  // Status and redirect target are read while this call still holds the handle: the target's
  // memory belongs to it, and once the pair is back in the pool another thread may reset it.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (char* target = nullptr; curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target)
    resp.redirect_url = target;
  curl_multi_remove_handle(slot->multi, h);
  // A transfer cut short leaves its connection in an unknown state: never reuse it.
  if (!out.cancelled && !streamed && !out.header_late) ReturnSlot(std::move(slot));
  if (out.header_late) return Fail(Error::WithCause(prefix + "timeout awaiting response headers", ErrTimeout));

  if (out.cancelled) {
    auto err = ctx.Err().value_or(ErrCanceled);
    return Fail(Error::WithCause(prefix + err.Message(), err));
  }
  // A cut at the cap or a callback's false reached libcurl as a write error but is a success here.
  // An exception sets neither flag and stays an error.
  if (rc == CURLE_WRITE_ERROR && (resp.truncated || t.stopped)) rc = CURLE_OK;
  // libcurl uses this one code for the overall, connect and low-speed limits alike.
  if (rc == CURLE_OPERATION_TIMEDOUT) return Fail(Error::WithCause(prefix + ErrTimeout.Message(), ErrTimeout));
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Fail(prefix + why);
  }
  resp.status = static_cast<int>(status);
  // `resp` is the caller's reply held by reference: moved, a large body is not copied.
  return std::move(resp);
}

Status ParseURL(std::string_view url) {
  GlobalInit();
  CURLU* u = curl_url();
  if (!u) return Fail("parse " + Quote(url) + ": out of memory");
  std::string text(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), 0);
  std::string why;
  if (rc != CURLUE_OK) {
    why = curl_url_strerror(rc);
  } else {
    char* scheme = nullptr;
    // libcurl itself may support more schemes, such as ftp, so accepting the URL is not enough.
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        !EqualFold(scheme, "http") && !EqualFold(scheme, "https"))
      why = std::string("unsupported protocol scheme ") + Quote(scheme);
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  if (!why.empty()) return Fail("parse " + Quote(url) + ": " + why);
  return Ok();
}

Result<std::string> ResolveURL(std::string_view base, std::string_view ref) {
  GlobalInit();
  CURLU* u = curl_url();
  if (!u) return Fail("parse " + Quote(ref) + ": out of memory");
  std::string b(base), r(ref);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) rc = curl_url_set(u, CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* out = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_URL, &out, 0);
  std::string text = out ? out : "";
  curl_free(out);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Fail("parse " + Quote(ref) + ": " + curl_url_strerror(rc));
  return text;
}

Result<URLParts> SplitURL(std::string_view url) {
  GlobalInit();
  CURLU* u = curl_url();
  if (!u) return Fail("parse " + Quote(url) + ": out of memory");
  std::string text(url);
  URLParts parts;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // A part the URL lacks is no error: the string stays empty, so no default port is filled in.
  auto take = [&](CURLUPart part, std::string& out) {
    char* v = nullptr;
    if (curl_url_get(u, part, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
  };
  if (rc == CURLUE_OK) {
    take(CURLUPART_SCHEME, parts.scheme);
    take(CURLUPART_HOST, parts.host);
    take(CURLUPART_PORT, parts.port);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Fail("parse " + Quote(url) + ": " + curl_url_strerror(rc));
  parts.scheme = ToLower(parts.scheme);
  // libcurl returns an IPv6 host with its brackets: [::1] becomes ::1.
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  return parts;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned matters for the table look-up: byte 0xC3 gives 12 and 3, hence %C3, where a negative
  // char would index before the table.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace base
