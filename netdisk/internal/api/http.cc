/*
 * Carries the request and reply plumbing that the route handlers share. A request passes its
 * guards in wrap, then the handler, which can decode the body with DecodeBody and Field, read
 * integers from the query, and answer through Reply, Fail or SendFileRange. When CheckRoom returns
 * false or DecodeBody returns nullopt, the reply is already written, so the caller just returns.
 * Register fills in absent guards before the route files receive them, because calling an empty
 * std::function throws.
 */
#include "netdisk/internal/api/http.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>

#include "netdisk/internal/api/buffers.h"
#include "netdisk/internal/api/errors.h"
#include "netdisk/internal/api/room.h"
#include "netdisk/internal/perm/perm.h"

namespace netdisk::api {

void Reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  // Names that are not UTF-8 go out with U+FFFD instead of failing the reply.
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void Fail(const Deps&, const httplib::Request& req, httplib::Response& res, const base::Error& err) {
  auto r = Map(err, req.method, req.path);
  Reply(res, r.status, r.body);
}

std::string CallerIP(const httplib::Request& req) { return perm::RemoteHost(req.remote_addr); }

bool MayTouch(const Deps& d, const httplib::Request& req, const task::Task& t) {
  // The address test comes first, so IsOwner is asked only about tasks made from another address.
  return t.ip == CallerIP(req) || !d.IsOwner || d.IsOwner(req);
}

bool CheckRoom(const Deps& d, const httplib::Request& req, httplib::Response& res, int64_t bytes) {
  auto room = RoomOf(d.Files->Fd());
  if (!room) {
    Fail(d, req, res, room.error());
    return false;
  }
  if (room->Fits(bytes)) return true;
  Reply(res, 507, Json{{"error", "insufficient storage"}, {"free", room->free}, {"floor", room->floor}});
  return false;
}

std::optional<nlohmann::json> DecodeBody(const httplib::Request& req, httplib::Response& res) {
  try {
    auto j = nlohmann::json::parse(req.body);
    // A body of null passes and later leaves the fields unchanged, since Get ignores a non-object;
    // an empty body is a parse error and gives 400. The throw lands in the catch below, so both
    // refusals have one form.
    if (!j.is_object() && !j.is_null())
      throw nlohmann::json::type_error::create(302, "request body must be a JSON object, but is " +
                                                        std::string(j.type_name()), nullptr);
    return j;
  } catch (const nlohmann::json::exception& e) {
    Reply(res, 400, Json{{"error", e.what()}});
    return std::nullopt;
  }
}

namespace {
template <class T>
void Get(const nlohmann::json& body, const char* key, T& out) {
  if (!body.is_object()) return;
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return;
  // The library would cut 1.5 to 1 without complaint, so integers are checked by hand; the other
  // types throw from get itself.
  if constexpr (std::is_same_v<T, int64_t>) {
    if (!it->is_number_integer())
      throw nlohmann::json::type_error::create(302, std::string("field ") + key + " must be an integer, but is " +
                                                        it->type_name(), nullptr);
  }
  out = it->template get<T>();
}
}  // namespace

void Field(const nlohmann::json& b, const char* k, std::string& out) { Get(b, k, out); }
void Field(const nlohmann::json& b, const char* k, int64_t& out) { Get(b, k, out); }
void Field(const nlohmann::json& b, const char* k, bool& out) { Get(b, k, out); }
void Field(const nlohmann::json& b, const char* k, std::vector<std::string>& out) { Get(b, k, out); }

void WriteRecord(const Deps& d, const std::string& action, const std::string& path, int64_t size,
                 const std::string& ip, const std::string& task) {
  if (!d.Records) return;
  if (auto st = d.Records->Write(d.Clock->WallNow(), action, path, size, ip, task); !st)
    Log(fmt::format("netdisk: 写留痕失败 action={} path={}: {}", action, path, st.error().Message()));
}

void SendFileRange(httplib::Response& res, Fd file, int64_t offset, int64_t len, const std::string& type,
                   std::function<void(bool all_sent)> done) {
  struct Range {
    Fd file;
    int64_t offset, len, sent = 0;
    std::optional<Buffer> buf;  // taken at the first byte, given back when the reply ends
    std::function<void(bool)> done;
  };
  // The provider and the end callback are held in copyable std::function objects while Fd can only
  // be moved, so both share one Range; the file closes when the last of them goes.
  auto r = std::make_shared<Range>(Range{std::move(file), offset, len, 0, std::nullopt, std::move(done)});
  res.set_content_provider(
      static_cast<size_t>(len), type,
      [r](size_t off, size_t asked, httplib::DataSink& sink) {
        // Never more than the server asked for: whatever it announced as the length is what
        // the connection carries, and a byte past it would start the next reply.
        if (off >= static_cast<size_t>(r->len)) return false;
        if (!r->buf) r->buf = Buffer::Take();
        // For the last piece the rest of the range sets the limit: with len 100 and off 90 at most
        // 10 bytes are read, even if the file goes on.
        const size_t want = std::min({Buffer::size(), asked, static_cast<size_t>(r->len) - off});
        ssize_t n;
        do {
          n = ::pread(r->file.get(), r->buf->data(), want, r->offset + static_cast<off_t>(off));
        } while (n < 0 && errno == EINTR);
        // Zero means the file ended before the announced length; returning false breaks off the
        // reply, because that length can no longer be kept.
        if (n <= 0) return false;
        if (!sink.write(r->buf->data(), static_cast<size_t>(n))) return false;
        r->sent += n;
        return true;
      },
      [r](bool success) {
        if (r->done) r->done(success && r->sent == r->len);
      });
}

// Splits at the first dash and reads either side, with both ends inclusive. For a size of 1000,
// bytes=900-2000 is cut to offset 900 and length 100, bytes=-200 gives offset 800 and length 200,
// and bytes=1000- is unsatisfiable.
ByteRange ParseByteRange(std::string_view header, int64_t size) {
  ByteRange whole{ByteRange::kWhole, 0, size};
  // Only one range is served; a list of them (or another unit) is answered whole.
  if (!header.starts_with("bytes=") || header.find(',') != std::string_view::npos) return whole;
  const std::string_view spec = header.substr(6);
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  auto num = [](std::string_view t) -> std::optional<int64_t> {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be a number: 12x stops early and is refused, and the sign check stops
    // bytes=--5, whose second dash would read as minus five.
    if (t.empty() || ec != std::errc() || p != t.data() + t.size() || v < 0) return std::nullopt;
    return v;
  };
  std::optional<int64_t> a, b;
  if (dash > 0 && !(a = num(spec.substr(0, dash)))) return whole;
  if (dash + 1 < spec.size() && !(b = num(spec.substr(dash + 1)))) return whole;
  if (!a && !b) return whole;
  const ByteRange none{ByteRange::kUnsatisfiable, 0, 0};
  if (!a) {  // the last b bytes
    if (*b == 0) return none;
    const int64_t off = std::max<int64_t>(0, size - *b);
    return {ByteRange::kPart, off, size - off};
  }
  if (*a >= size) return none;
  const int64_t end = b ? std::min(*b, size - 1) : size - 1;
  if (end < *a) return none;
  return {ByteRange::kPart, *a, end - *a + 1};
}

std::optional<int64_t> IntParam(const httplib::Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  std::string v = req.get_param_value(name);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // from_chars takes no leading space or plus sign and reports overflow, so 7 and -7 are read
  // while 7x and a number beyond 64 bits give nullopt.
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return std::nullopt;
  return out;
}

Json EntryJSON(const EntryInfo& e) {
  return Json{{"name", e.name}, {"isDir", e.isDir}, {"size", e.size}, {"modTime", names::FormatTime(e.modTime)}};
}

void Register(httplib::Server& srv, Deps deps) {
  Guard pass = [](const httplib::Request&, httplib::Response&) { return true; };
  for (Guard* g : {&deps.G.Upload, &deps.G.Download, &deps.G.Delete, &deps.G.Move, &deps.G.LocalOnly}) {
    if (!*g) *g = pass;
  }
  auto wrap = [](httplib::Server::Handler h, std::vector<Guard> guards) -> httplib::Server::Handler {
    return [h = std::move(h), guards = std::move(guards)](const httplib::Request& req, httplib::Response& res) {
      // Guards run in the order given, and the first refusal ends the request without reaching the
      // handler.
      for (const auto& g : guards) {
        if (!g(req, res)) return;
      }
      h(req, res);
    };
  };
  RegisterFiles(srv, wrap, deps);
  RegisterTransfers(srv, wrap, deps);
  RegisterOwner(srv, wrap, deps);
}

}  // namespace netdisk::api
