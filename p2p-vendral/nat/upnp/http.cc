/*
 * Makes single HTTP/1.1 requests over plain TCP, with the URL handling they need. HttpDo opens a
 * new connection, sends the request, reads the header block and then the body in one of three
 * ways: chunked, by Content-Length or until the peer closes. Bytes of the body that arrive with
 * the headers are handed on from step to step, so none are lost. Size limits and a timeout bound
 * what a device can make the caller hold or wait for.
 */
#include "p2p-vendral/nat/upnp/http.h"

#include <charconv>

#include "base/net.h"
#include "base/text.h"

namespace vendral::upnp {

namespace {
constexpr size_t kMaxBody = 1 << 20;
constexpr size_t kMaxHeader = 64 << 10;
}  // namespace

std::string URL::HostPort() const { return base::JoinHostPort(host, port); }

// Leaves out the default port, so "gw" with port 80 prints without it and port 5000 prints as
// "gw:5000". An IPv6 host still needs its brackets in the short form, since its colons would read
// as a port separator.
std::string URL::String() const {
  std::string hp = (port == "80") ? (host.find(':') != std::string::npos ? "[" + host + "]" : host) : HostPort();
  return scheme + "://" + hp + path;
}

// Accepts only http. From "gw:5000/desc.xml" after the scheme it takes host "gw", port "5000" and
// path "/desc.xml"; a missing path becomes "/" and a missing or empty port "80". A query stays
// part of the path.
base::Result<URL> ParseURL(std::string_view s) {
  auto bad = [&](std::string_view why) { return base::Fail(fmt::format("parse {}: {}", base::Quote(s), why)); };
  auto sep = s.find("://");
  if (sep == std::string_view::npos) return bad("missing protocol scheme");
  URL u;
  u.scheme = base::ToLower(s.substr(0, sep));
  if (u.scheme != "http") return bad("unsupported protocol scheme");
  std::string_view rest = s.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) return bad("user info not allowed");
  if (authority.empty()) return bad("missing host");
  if (authority.front() == '[') {
    auto end = authority.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in host");
    // The host is stored without brackets, which is why String() adds them again.
    u.host = std::string(authority.substr(1, end - 1));
    std::string_view after = authority.substr(end + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("invalid port");
      u.port = std::string(after.substr(1));
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
      u.host = std::string(authority);
    } else {
      u.host = std::string(authority.substr(0, colon));
      u.port = std::string(authority.substr(colon + 1));
    }
  }
  if (u.port.empty()) u.port = "80";
  int p = 0;
  auto [ptr, ec] = std::from_chars(u.port.data(), u.port.data() + u.port.size(), p);
  // The end pointer must reach the end of the text, otherwise "80a" would pass as 80.
  if (ec != std::errc() || ptr != u.port.data() + u.port.size() || p <= 0 || p > 65535) return bad("invalid port");
  return u;
}

// A full URL replaces the base, a leading slash replaces the path, and anything else replaces the
// part after the last slash: "ctl" against "/igd/desc.xml" gives "/igd/ctl". Scheme, host and port
// come from the base in the last two cases.
base::Result<URL> ResolveURL(const URL& base, std::string_view ref) {
  if (ref.find("://") != std::string_view::npos) return ParseURL(ref);
  URL u = base;
  if (ref.starts_with("/")) {
    u.path = std::string(ref);
  } else {
    auto dir = base.path.rfind('/');
    u.path = base.path.substr(0, dir + 1) + std::string(ref);
  }
  return u;
}

namespace {

// Reads until the header block ends; returns what came after it.
base::Result<std::pair<std::string, std::string>> ReadHead(base::Conn& c) {
  std::string buf;
  uint8_t chunk[4096];
  for (;;) {
    // Searched from the start after each read, because the blank line can be split across two
    // reads.
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) return std::make_pair(buf.substr(0, end), buf.substr(end + 4));
    if (buf.size() > kMaxHeader) return base::Fail("http: response header too large");
    auto n = c.Read(chunk);
    if (!n) return base::Fail(n.error());
    buf.append(reinterpret_cast<char*>(chunk), *n);
  }
}

// Appends until body holds at least want bytes; it can end up with more, and callers deal with the
// surplus. SIZE_MAX means "until the peer closes", the only case where end of stream counts as
// success. Elsewhere it means a truncated body.
base::Status ReadRest(base::Conn& c, std::string& body, size_t want) {
  uint8_t chunk[8192];
  while (body.size() < want) {
    auto n = c.Read(chunk);
    if (!n) {
      if (n.error().Is(base::ErrEOF) && want == SIZE_MAX) return base::Ok();
      return base::Fail(n.error());
    }
    body.append(reinterpret_cast<char*>(chunk), *n);
    if (body.size() > kMaxBody) return base::Fail("http: response body too large");
  }
  return base::Ok();
}

// Decodes as it reads; pos marks the next unread byte of data. For "5\r\nhello\r\n0\r\n" the first
// size line ends at 1, pos moves to 3, ten bytes are needed, "hello" is copied and pos becomes 10,
// where size 0 ends the body. Trailers are not read, as the connection is not reused.
base::Result<std::string> Dechunk(base::Conn& c, std::string data) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    auto eol = data.find("\r\n", pos);
    while (eol == std::string::npos) {
      // Asks for one byte more than is there, which forces at least one read.
      if (auto s = ReadRest(c, data, data.size() + 1); !s) return base::Fail(s.error());
      eol = data.find("\r\n", pos);
    }
    size_t size = 0;
    // This view points into data and is valid only until the next ReadRest, which may move the
    // buffer.
    std::string_view hex(data.data() + pos, eol - pos);
    hex = hex.substr(0, hex.find(';'));
    auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
    if (ec != std::errc() || hex.empty()) return base::Fail("http: bad chunk size");
    // Testing size alone first keeps the sum from overflowing on a huge chunk size.
    if (size > kMaxBody || out.size() + size > kMaxBody) return base::Fail("http: response body too large");
    pos = eol + 2;
    if (size == 0) return out;
    if (auto s = ReadRest(c, data, pos + size + 2); !s) return base::Fail(s.error());
    out.append(data, pos, size);
    pos += size + 2;
  }
}

}  // namespace

// Returns whatever status the server sent, so callers must check resp.status themselves; only
// transport and format problems are errors. These are wrapped with the method and URL.
base::Result<HttpResponse> HttpDo(const base::Context& ctx, std::string_view method, const URL& url,
                                  const std::map<std::string, std::string>& headers, std::string_view body,
                                  base::Duration timeout) {
  auto [rctx, cancel] = base::WithTimeout(ctx, timeout);
  auto fail = [&](const base::Error& e) {
    return base::Fail(base::Wrapf(e, "{} {}", method, base::Quote(url.String())));
  };
  auto conn = base::DialTCP(rctx, url.HostPort(), timeout);
  if (!conn) return fail(conn.error());
  // The request's context also ends the exchange: closing the connection wakes its reads.
  std::shared_ptr<base::SocketConn> c = *conn;
  auto reg = rctx.OnCancel([c] { (void)c->Close(); });
  (void)c->SetDeadline(base::SteadyClock::now() + timeout);

  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, url.path, url.HostPort());
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST states its length even when the body is empty, so the server does not wait for one.
  if (!body.empty() || method == "POST") req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "Connection: close\r\n\r\n";
  req.append(body);
  if (auto w = c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()}); !w) return fail(w.error());

  auto head = ReadHead(*c);
  if (!head) return fail(head.error());
  HttpResponse resp;
  std::string_view h = head->first;
  auto line_end = h.find("\r\n");
  std::string_view status_line = h.substr(0, line_end);
  // "HTTP/1.1 200" is 12 characters, and the code sits at offsets 9 to 11; the length test keeps
  // the parse below inside the line.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12)
    return fail(base::Error(fmt::format("malformed HTTP response {}", base::Quote(status_line))));
  auto [p, ec] = std::from_chars(status_line.data() + 9, status_line.data() + 12, resp.status);
  if (ec != std::errc()) return fail(base::Error(fmt::format("malformed HTTP status code {}", base::Quote(status_line))));
  size_t pos = line_end == std::string_view::npos ? h.size() : line_end + 2;
  while (pos < h.size()) {
    auto e = h.find("\r\n", pos);
    std::string_view line = h.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
    pos = e == std::string_view::npos ? h.size() : e + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Names are stored in lower case, which the lookups below depend on. When a header repeats,
    // the last value wins.
    resp.headers[base::ToLower(base::TrimSpace(line.substr(0, colon)))] = std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  std::string data = std::move(head->second);
  // Chunked is tested first because it overrides Content-Length when both are present.
  if (base::ToLower(resp.headers["transfer-encoding"]).find("chunked") != std::string::npos) {
    auto b = Dechunk(*c, std::move(data));
    if (!b) return fail(b.error());
    resp.body = std::move(*b);
  } else if (auto cl = resp.headers.find("content-length"); cl != resp.headers.end()) {
    size_t n = 0;
    auto [q, ec2] = std::from_chars(cl->second.data(), cl->second.data() + cl->second.size(), n);
    if (ec2 != std::errc() || n > kMaxBody) return fail(base::Error("http: bad Content-Length"));
    resp.body = std::move(data);
    if (auto s = ReadRest(*c, resp.body, n); !s) return fail(s.error());
    // Cuts off bytes read beyond the announced length.
    resp.body.resize(n);
  } else {
    resp.body = std::move(data);
    if (auto s = ReadRest(*c, resp.body, SIZE_MAX); !s) return fail(s.error());
  }
  return resp;
}

}  // namespace vendral::upnp
