// Listings: objects (v1 and v2) and the multipart uploads in progress.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/escape.h"
#include "netdisk/internal/s3/internal.h"
#include "netdisk/internal/s3/xml.h"

namespace netdisk::s3 {

namespace fs = std::filesystem;

namespace {

// S3's URL encoding of keys in listings (encoding-type=url): everything but unreserved
// characters and "/".
std::string UrlEncodeKey(std::string_view s) { return base::PercentEscape(s, "./"); }

}  // namespace

std::vector<ListedObject> Handler::Impl::Collect(const std::string& prefix) {
  std::vector<ListedObject> out;
  // Walk only below the deepest folder the prefix names.
  std::string start = prefix.substr(0, prefix.rfind('/') == std::string::npos ? 0 : prefix.rfind('/'));
  auto rel = KeyRel(start);
  if (!rel) return out;
  auto dir = files.OpenBeneath(*rel, O_RDONLY | O_DIRECTORY);
  if (!dir) return out;
  std::set<std::string> nonempty;
  api::Walk(dir->get(), *rel, [&](const std::string& path, const api::EntryInfo& e) {
    if (e.name.starts_with(".netdisk-")) return true;
    auto slash = path.rfind('/');
    if (slash != std::string::npos) nonempty.insert(path.substr(0, slash));
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e.modTime.time_since_epoch()).count();
    if (e.isDir) out.push_back({path + "/", 0, ns, true});
    else out.push_back({path, e.size, ns, false});
    return true;
  });
  // A folder is an object of its own only while it is empty.
  std::erase_if(out, [&](const ListedObject& o) {
    return o.folder && nonempty.contains(o.key.substr(0, o.key.size() - 1));
  });
  std::erase_if(out, [&](const ListedObject& o) { return !o.key.starts_with(prefix); });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return out;
}

std::string Handler::Impl::ETagOf(const ListedObject& o) {
  if (o.folder) return kEmptyMd5;
  auto rel = KeyRel(o.key);
  if (!rel) return kEmptyMd5;
  auto fd = files.OpenBeneath(*rel, O_RDONLY);
  if (!fd) return kEmptyMd5;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return kEmptyMd5;
  return Describe(o.key, fd->get(), st).etag;
}

void Handler::Impl::List(const httplib::Request& req, httplib::Response& res) {
  const bool v2 = req.get_param_value("list-type") == "2";
  const std::string prefix = req.get_param_value("prefix");
  const std::string delim = req.get_param_value("delimiter");
  const bool url = req.get_param_value("encoding-type") == "url";
  int max_keys = 1000;
  if (HasParam(req, "max-keys")) {
    auto n = ParseInt(req.get_param_value("max-keys"));
    if (!n || *n < 0) return SendError(res, 400, "InvalidArgument", "max-keys must be a non-negative integer");
    max_keys = static_cast<int>(std::min<int64_t>(*n, 1000));
  }
  std::string after;
  if (v2) {
    after = req.get_param_value("start-after");
    if (HasParam(req, "continuation-token")) {
      // The token is the last key (or prefix) returned, hex-encoded.
      auto raw = base::HexDecode(req.get_param_value("continuation-token"));
      if (!raw) return SendError(res, 400, "InvalidArgument", "The continuation token provided is incorrect");
      after = *raw;
    }
  } else {
    after = req.get_param_value("marker");
  }
  // A name that is not UTF-8 goes out with U+FFFD in either form, as El writes it.
  auto enc = [&](const std::string& s) { return url ? UrlEncodeKey(Utf8Text(s)) : s; };

  std::string contents, prefixes;
  int count = 0;
  bool truncated = false;
  std::string last;
  std::set<std::string> seen_prefixes;
  // max-keys=0 asks for nothing, and nothing is left out of it.
  for (const auto& o : max_keys == 0 ? std::vector<ListedObject>{} : Collect(prefix)) {
    if (!after.empty() && o.key <= after) continue;
    std::string common;
    if (!delim.empty()) {
      auto p = o.key.find(delim, prefix.size());
      if (p != std::string::npos) common = o.key.substr(0, p + delim.size());
    }
    if (!common.empty() && seen_prefixes.contains(common)) continue;
    if (!common.empty() && !after.empty() && common <= after) continue;
    if (count == max_keys) {
      truncated = true;
      break;
    }
    count++;
    if (!common.empty()) {
      seen_prefixes.insert(common);
      prefixes += "<CommonPrefixes>" + El("Prefix", enc(common)) + "</CommonPrefixes>";
      last = common;
      continue;
    }
    contents += "<Contents>" + El("Key", enc(o.key)) + El("LastModified", IsoTime(o.mtimeNs)) +
                El("ETag", "\"" + ETagOf(o) + "\"") + El("Size", std::to_string(o.size)) +
                "<Owner><ID>netdisk</ID><DisplayName>netdisk</DisplayName></Owner>" +
                El("StorageClass", "STANDARD") + "</Contents>";
    last = o.key;
  }
  // Version 1 returns the prefix as asked even with encoding-type=url (as S3 does: botocore
  // decodes it only in version 2's reply, so an encoded "\n" reached a boto3 caller as "%0A").
  std::string body = fmt::format("<ListBucketResult xmlns=\"{}\">", kNs) + El("Name", kBucket) +
                     El("Prefix", v2 ? enc(prefix) : prefix);
  if (!delim.empty()) body += El("Delimiter", enc(delim));
  body += El("MaxKeys", std::to_string(max_keys));
  if (url) body += El("EncodingType", "url");
  body += El("IsTruncated", truncated ? "true" : "false");
  if (v2) {
    body += El("KeyCount", std::to_string(count));
    if (HasParam(req, "continuation-token")) body += El("ContinuationToken", req.get_param_value("continuation-token"));
    if (HasParam(req, "start-after")) body += El("StartAfter", enc(req.get_param_value("start-after")));
    if (truncated) body += El("NextContinuationToken", Hex(last));
  } else {
    body += El("Marker", enc(after));
    if (truncated) body += El("NextMarker", enc(last));
  }
  SendXml(res, body + contents + prefixes + "</ListBucketResult>");
}

void Handler::Impl::ListUploads(const httplib::Request& req, httplib::Response& res) {
  const std::string prefix = req.get_param_value("prefix");
  std::vector<std::tuple<std::string, std::string, int64_t>> ups;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(uploads_dir, ec)) {
    const std::string id = e.path().filename().string();
    auto info = UploadInfo(id);
    if (!info || !MayUse(*info, req)) continue;
    std::string key;
    try {
      key = UploadKey(*info);
    } catch (const std::exception&) {  // a damaged record hides one upload, not the listing
      continue;
    }
    if (key.starts_with(prefix)) ups.emplace_back(key, id, info->value("initiated", int64_t{0}));
  }
  std::sort(ups.begin(), ups.end());
  std::string body = fmt::format("<ListMultipartUploadsResult xmlns=\"{}\">", kNs) + El("Bucket", kBucket) +
                     El("Prefix", prefix) + El("MaxUploads", "1000") + El("IsTruncated", "false");
  for (const auto& [key, id, at] : ups)
    body += "<Upload>" + El("Key", key) + El("UploadId", id) + El("Initiated", IsoTime(at)) +
            El("StorageClass", "STANDARD") + "</Upload>";
  SendXml(res, body + "</ListMultipartUploadsResult>");
}

}  // namespace netdisk::s3
