// The little HTTP/1.1 the gateway protocol needs: GET a device description, POST a SOAP
// request. Plain http only; every request has a deadline so a silent device cannot hold us.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vendral::upnp {

struct URL {
  std::string scheme;  // "http"
  std::string host;    // without brackets
  std::string port;    // "80" when absent
  std::string path;    // "/..." with the query
  std::string String() const;
  std::string HostPort() const;
};

// Parses an absolute http URL.
base::Result<URL> ParseURL(std::string_view s);
// Resolves `ref` (absolute, or a path relative to `base`) against `base`.
base::Result<URL> ResolveURL(const URL& base, std::string_view ref);

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request on a fresh connection ("Connection: close"); the body is read to the end, up
// to 1 MiB. Fails on time-out (`timeout` for the whole exchange), context end or bad syntax.
base::Result<HttpResponse> HttpDo(const base::Context& ctx, std::string_view method, const URL& url,
                                  const std::map<std::string, std::string>& headers, std::string_view body,
                                  base::Duration timeout);

}  // namespace vendral::upnp
