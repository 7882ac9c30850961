// The S3 face against netdisk_serve, driven by third-party S3 clients from Debian (awscli,
// s3cmd, rclone, boto3) and by hand-made requests for what the clients never send.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/http_client.h"
#include "netdisk/client/transfer.h"
#include "netdisk/internal/perm/perm.h"
#include "netdisk/internal/s3/payload.h"
#include "netdisk/internal/s3/s3.h"
#include "netdisk/internal/s3/s3_fixture.h"
#include "netdisk/server.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/python.h"

namespace netdisk::s3::s3test {
namespace {


TEST_F(S3, EachClientPutsListsGetsCopiesAndDeletes) {
  const std::string data = Bytes(300000, 1);
  WriteAll(tmp_ / "src.bin", data);
  struct Client {
    std::string name;
    std::function<base::Status()> put, list, get, copy, del;
  };
  auto dir = [](const std::string& t) { return "s3://files/" + t + "/"; };
  std::vector<Client> clients = {
      {"aws", [&] { return Aws({"s3", "cp", tmp_ / "src.bin", dir("aws") + "a.bin"}); },
       [&] { return Aws({"s3api", "list-objects-v2", "--bucket", "files", "--prefix", "aws/"}); },
       [&] { return Aws({"s3", "cp", dir("aws") + "a.bin", tmp_ / "aws.out"}); },
       [&] { return Aws({"s3", "cp", dir("aws") + "a.bin", dir("aws") + "b.bin"}); },
       [&] { return Aws({"s3", "rm", dir("aws") + "a.bin"}); }},
      {"s3cmd", [&] { return S3cmd({"put", tmp_ / "src.bin", dir("s3cmd") + "a.bin"}); },
       [&] { return S3cmd({"ls", dir("s3cmd")}); },
       [&] { return S3cmd({"get", "--force", dir("s3cmd") + "a.bin", tmp_ / "s3cmd.out"}); },
       [&] { return S3cmd({"cp", dir("s3cmd") + "a.bin", dir("s3cmd") + "b.bin"}); },
       [&] { return S3cmd({"del", dir("s3cmd") + "a.bin"}); }},
      {"rclone", [&] { return Rclone({"copyto", tmp_ / "src.bin", "d:files/rclone/a.bin"}); },
       [&] { return Rclone({"lsl", "d:files/rclone"}); },
       [&] { return Rclone({"copyto", "d:files/rclone/a.bin", tmp_ / "rclone.out"}); },
       [&] { return Rclone({"copyto", "d:files/rclone/a.bin", "d:files/rclone/b.bin"}); },
       [&] { return Rclone({"deletefile", "d:files/rclone/a.bin"}); }},
      {"boto3",
       [&] { return Boto("s3.upload_file('" + (tmp_ / "src.bin") + "', 'files', 'boto3/a.bin')"); },
       [&] { return Boto("r = s3.list_objects(Bucket='files', Prefix='boto3/')\n"
                         "assert [o['Key'] for o in r['Contents']] == ['boto3/a.bin'], r"); },
       [&] { return Boto("s3.download_file('files', 'boto3/a.bin', '" + (tmp_ / "boto3.out") + "')"); },
       [&] { return Boto("s3.copy_object(Bucket='files', Key='boto3/b.bin', CopySource={'Bucket': 'files', 'Key': 'boto3/a.bin'})"); },
       [&] { return Boto("s3.delete_object(Bucket='files', Key='boto3/a.bin')"); }},
  };
  for (const auto& c : clients) {
    SCOPED_TRACE(c.name);
    for (const auto* step : {&c.put, &c.list, &c.get, &c.copy, &c.del}) {
      auto st = (*step)();
      ASSERT_TRUE(st) << st.error().Message();
    }
    EXPECT_EQ(ReadAll(tmp_ / (c.name + ".out")), data);
    EXPECT_EQ(ReadAll(Files() + "/" + c.name + "/b.bin"), data);
    EXPECT_FALSE(fs::exists(Files() + "/" + c.name + "/a.bin"));
  }
  EXPECT_TRUE(NoTemporaries(Files()));
}

TEST_F(S3, MultipartBothWaysAndRcloneCheckAgreesAlsoOnDiskAPIFiles) {
  // Modest for CI under the sanitizers: 40 MiB in five 8 MiB parts is multipart all the same.
  const std::string data = Bytes(40 << 20, 2);
  WriteAll(tmp_ / "big.bin", data);
  ASSERT_TRUE(Aws({"configure", "set", "default.s3.multipart_chunksize", "8MB"}));
  auto up = Aws({"s3", "cp", tmp_ / "big.bin", "s3://files/mp/big.bin"});
  ASSERT_TRUE(up) << up.error().Message();
  auto head = Output(Tool({"aws", "--endpoint-url", Endpoint(), "s3api", "head-object", "--bucket", "files", "--key",
                           "mp/big.bin"}));
  EXPECT_NE(head.find("-5\\\""), std::string::npos) << head;  // a multipart ETag of five parts
  EXPECT_NE(head.find("41943040"), std::string::npos) << head;
  auto down = Aws({"s3", "cp", "s3://files/mp/big.bin", tmp_ / "big.out"});
  ASSERT_TRUE(down) << down.error().Message();
  EXPECT_EQ(Digest(ReadAll(tmp_ / "big.out"), EVP_sha256()), Digest(data, EVP_sha256()));
  EXPECT_TRUE(fs::is_empty(tmp_ / "data/s3meta/multipart"));

  // A file that reached the disk through its own API, and one changed behind the S3 face.
  fs::create_directories(tmp_ / "local");
  WriteAll(tmp_ / "local/api.bin", Bytes(100000, 3));
  auto st = client::UploadFile("127.0.0.1:" + port_, tmp_ / "local/api.bin", "mp", nullptr);
  ASSERT_TRUE(st) << st.error().Message();
  fs::copy_file(tmp_ / "big.bin", tmp_ / "local/big.bin");
  auto check = Rclone({"check", tmp_ / "local", "d:files/mp"});
  EXPECT_TRUE(check) << check.error().Message();
  WriteAll(Files() + "/mp/api.bin", "changed underneath");
  WriteAll(tmp_ / "local/api.bin", "changed underneath");
  check = Rclone({"check", tmp_ / "local", "d:files/mp"});
  EXPECT_TRUE(check) << check.error().Message();
}

TEST_F(S3, PresignedGetAndPutFromBoto3) {
  const std::string data = Bytes(5000, 4);
  WriteAll(tmp_ / "p.bin", data);
  auto st = Boto(
      "import urllib.request\n"
      "put = s3.generate_presigned_url('put_object', Params={'Bucket': 'files', 'Key': 'pre/p.bin'}, ExpiresIn=600)\n"
      "body = open('" + (tmp_ / "p.bin") + "', 'rb').read()\n"
      "urllib.request.urlopen(urllib.request.Request(put, data=body, method='PUT')).read()\n"
      "get = s3.generate_presigned_url('get_object', Params={'Bucket': 'files', 'Key': 'pre/p.bin'}, ExpiresIn=600)\n"
      "assert urllib.request.urlopen(get).read() == body\n");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(ReadAll(Files() + "/pre/p.bin"), data);
}

constexpr const char* kInvalidKeyDoc =
    "<Error><Code>InvalidArgument</Code><Message>object key contains characters that are invalid on some "
    "platforms</Message><RequestId>";

TEST_F(S3, KeyCheckAndConfinement) {
  fs::create_directories(tmp_ / "outside");
  WriteAll(tmp_ / "outside/secret", "secret");
  fs::create_symlink(tmp_ / "outside", Files() + "/out");
  WriteAll(Files() + "/ok.txt", "ok");

  // Names that are not valid file names are refused on writes only.
  for (const char* key : {"docs/report%3F.txt", "CON", "docs/CON.txt", "a./b", "x/y%20"}) {
    auto r = Do("PUT", std::string("/files/") + key, "x");
    EXPECT_EQ(r.status, 400) << key;
    EXPECT_TRUE(r.body.starts_with(kInvalidKeyDoc)) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/xml") << key;
    EXPECT_EQ(Do("GET", std::string("/files/") + key).status, 404) << key;
    EXPECT_EQ(Do("DELETE", std::string("/files/") + key).status, 204) << key;
  }

  // A key holding a C1 control character, or bytes that are not UTF-8, is no URI S3 parses: 400
  // InvalidURI on reads (the public S3 suite's unreadable key, "\xae\x8a-"), where a key that is
  // merely absent is 404; one that is not UTF-8 is refused on writes too.
  const std::string unparsable = "<Code>InvalidURI</Code><Message>Couldn&apos;t parse the specified URI.</Message>";
  for (std::string key : {"a%C2%85b.txt", "d/%C2%9F", "%C2%AE%C2%8A-", "%FF.txt", "d/%C0%AF", "%ED%A0%80"}) {
    SCOPED_TRACE(key);
    auto get = Do("GET", "/files/" + key);
    EXPECT_EQ(get.status, 400);
    EXPECT_NE(get.body.find(unparsable), std::string::npos) << get.body;
    EXPECT_EQ(Do("HEAD", "/files/" + key).status, 400);
  }
  for (std::string key : {"%FF.txt", "d/%C0%AF", "%ED%A0%80"}) {
    SCOPED_TRACE(key);
    auto put = Do("PUT", "/files/" + key, "x");
    EXPECT_EQ(put.status, 400);
    EXPECT_NE(put.body.find(unparsable), std::string::npos) << put.body;
    EXPECT_EQ(Do("POST", "/files/" + key + "?uploads").status, 400);
  }
  EXPECT_EQ(Do("GET", "/files/a%C3%A9b.txt").status, 404);

  // Walking out by "." or ".." segments, or by a link, reads and touches nothing outside.
  struct Case {
    std::string key;
  } walks[] = {{"%2E%2E/outside/secret"}, {"a/%2E%2E/%2E%2E/outside/secret"}, {"%2E/ok.txt"}, {"out/secret"},
               {"a/%2e%2e/ok.txt"}};  // dots encoded, so the HTTP client sends them as they stand
  for (const auto& c : walks) {
    SCOPED_TRACE(c.key);
    auto get = Do("GET", "/files/" + c.key);
    EXPECT_EQ(get.status, 404);
    EXPECT_NE(get.body.find("<Code>NoSuchKey</Code>"), std::string::npos) << get.body;
    EXPECT_EQ(Do("HEAD", "/files/" + c.key).status, 404);
    auto put = Do("PUT", "/files/" + c.key, "overwritten");
    EXPECT_EQ(put.status, 400);
    EXPECT_NE(put.body.find("<Code>InvalidArgument</Code>"), std::string::npos) << put.body;
    auto del = Do("DELETE", "/files/" + c.key);
    EXPECT_TRUE(del.status == 404 || del.status == 204) << del.status;
    auto copy = Do("PUT", "/files/copied.txt", "", {{"x-amz-copy-source", "/files/" + c.key}});  // decoded by the server
    EXPECT_EQ(copy.status, 404);
  }
  EXPECT_EQ(ReadAll(tmp_ / "outside/secret"), "secret");
  EXPECT_EQ(ReadAll(Files() + "/ok.txt"), "ok");
  EXPECT_FALSE(fs::exists(Files() + "/copied.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_ / "outside"), fs::directory_iterator()), 1);
}

TEST_F(S3, BodiesAreCheckedBeforeAnythingIsStored) {
  const std::string body = "the real body";
  const std::string other_sha = Hex(Digest("something else", EVP_sha256()));
  struct Case {
    std::string name;
    base::HttpHeaders headers;
    std::string code;
  } cases[] = {
      {"signed-hash", {{"x-amz-content-sha256", other_sha}}, "XAmzContentSHA256Mismatch"},
      {"content-md5", {{"Content-MD5", Base64(Digest("other", EVP_md5()))}}, "BadDigest"},
      {"checksum", {{"x-amz-checksum-sha256", Base64(Digest("other", EVP_sha256()))}}, "BadDigest"},
      {"crc32", {{"x-amz-checksum-crc32", "AAAAAA=="}}, "BadDigest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do("PUT", "/files/chk/" + c.name, body, c.headers);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("<Code>" + c.code + "</Code>"), std::string::npos) << r.body;
    EXPECT_FALSE(fs::exists(Files() + "/chk/" + c.name));
  }
  EXPECT_TRUE(NoTemporaries(Files()));

  // The right digests pass; the ETag is the MD5 of the bytes. Python's zlib gives the CRC-32.
  auto crc32 = RunPython("import zlib, base64, sys\n"
                         "print(base64.b64encode(zlib.crc32(sys.argv[1].encode()).to_bytes(4, 'big')).decode())",
                         {body});
  ASSERT_TRUE(crc32);
  auto ok = Do("PUT", "/files/chk/good", body,
               {{"x-amz-content-sha256", Hex(Digest(body, EVP_sha256()))},
                {"Content-MD5", Base64(Digest(body, EVP_md5()))},
                {"x-amz-checksum-crc32", *crc32}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Header("ETag"), "\"" + Hex(Digest(body, EVP_md5())) + "\"");

  // aws-chunked with an unsigned trailer: stored without its framing.
  const std::string framed = "5\r\nhello\r\n6\r\n world\r\n0\r\nx-amz-checksum-sha256:" +
                             Base64(Digest("hello world", EVP_sha256())) + "\r\n\r\n";
  auto chunked = Do("PUT", "/files/chk/chunked", framed,
                    {{"x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"},
                     {"Content-Encoding", "aws-chunked"},
                     {"x-amz-decoded-content-length", "11"},
                     {"x-amz-trailer", "x-amz-checksum-sha256"}});
  EXPECT_EQ(chunked.status, 200) << chunked.body;
  EXPECT_EQ(ReadAll(Files() + "/chk/chunked"), "hello world");
  auto bad_trailer = Do("PUT", "/files/chk/chunked2", "5\r\nhello\r\n0\r\nx-amz-checksum-sha256:AAAA\r\n\r\n",
                        {{"x-amz-content-sha256", "STREAMING-UNSIGNED-PAYLOAD-TRAILER"},
                         {"Content-Encoding", "aws-chunked"},
                         {"x-amz-trailer", "x-amz-checksum-sha256"}});
  EXPECT_EQ(bad_trailer.status, 400);
  EXPECT_FALSE(fs::exists(Files() + "/chk/chunked2"));
}

TEST_F(S3, RangesHeadsBucketsAndFolders) {
  const std::string data = "0123456789";
  ASSERT_EQ(Do("PUT", "/files/r.txt", data).status, 200);
  struct Case {
    const char* range;
    int status;
    const char* body;
  } cases[] = {{"bytes=2-4", 206, "234"}, {"bytes=7-", 206, "789"}, {"bytes=-2", 206, "89"},
               {"bytes=8-100", 206, "89"}, {"bytes=10-", 416, nullptr}, {"bytes=-0", 416, nullptr}};
  for (const auto& c : cases) {
    auto r = Do("GET", "/files/r.txt", "", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    if (c.body) EXPECT_EQ(r.body, c.body) << c.range;
    else EXPECT_NE(r.body.find("<Code>InvalidRange</Code>"), std::string::npos) << r.body;
  }
  auto head = Do("HEAD", "/files/r.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "10");
  auto other = Do("GET", "/other/x");
  EXPECT_EQ(other.status, 404);
  EXPECT_NE(other.body.find("<Code>NoSuchBucket</Code>"), std::string::npos);
  EXPECT_NE(Do("PUT", "/newbucket").body.find("<Code>NotImplemented</Code>"), std::string::npos);
  EXPECT_NE(Do("DELETE", "/files").body.find("<Code>NotImplemented</Code>"), std::string::npos);

  // A zero-byte PUT of a key ending in "/" makes a folder; an empty folder lists as that key.
  EXPECT_EQ(Do("PUT", "/files/empty/dir/").status, 200);
  EXPECT_TRUE(fs::is_directory(Files() + "/empty/dir"));
  auto list = Do("GET", "/files?list-type=2&prefix=empty/");
  EXPECT_NE(list.body.find("<Key>empty/dir/</Key>"), std::string::npos) << list.body;
  auto delim = Do("GET", "/files?list-type=2&delimiter=/");
  EXPECT_NE(delim.body.find("<CommonPrefixes><Prefix>empty/</Prefix></CommonPrefixes>"), std::string::npos) << delim.body;
  EXPECT_NE(delim.body.find("<Key>r.txt</Key>"), std::string::npos);

  // A single PUT above the body cap is told to use multipart, before its body is read.
  auto big = RunPython(
      "import socket, sys\n"
      "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
      "s.sendall(b'PUT /s3/files/huge.bin HTTP/1.1\\r\\nHost: x\\r\\nContent-Length: 134217729\\r\\n\\r\\n' + b'x' * 1000)\n"
      "reply = b''\n"
      "while True:\n"
      "    d = s.recv(65536)\n"
      "    if not d: break\n"
      "    reply += d\n"
      "print(reply.decode(errors='replace'))\n",
      {port_});
  ASSERT_TRUE(big);
  EXPECT_NE(big->find("HTTP/1.1 400"), std::string::npos) << *big;
  EXPECT_NE(big->find("<Code>EntityTooLarge</Code>"), std::string::npos) << *big;
  EXPECT_FALSE(fs::exists(Files() + "/huge.bin"));

  // The ETag follows the file when it changes behind the S3 face.
  WriteAll(Files() + "/r.txt", "changed");
  EXPECT_EQ(Do("HEAD", "/files/r.txt").Header("ETag"), "\"" + Hex(Digest("changed", EVP_md5())) + "\"");
}

// A folder only S3 writes made goes with its last key, as in an object store: deletes took the
// file alone, and every emptied folder listed as a key nobody wrote (`aws s3 rm --recursive`
// needed a pass per depth). A folder asked for as such (a "…/" PUT, before or after its keys,
// or the disk page) or made before S3 wrote into it stays and lists as its key; so does one
// removed and made again by hand since a write made it.
TEST_F(S3, DeletesTakeTheFoldersOnlyWritesMade) {
  auto disk = [&](const std::string& target) {
    base::HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + port_ + target;
    auto r = http_.Do(base::Background(), req);
    return r ? r->status : 0;
  };
  ASSERT_EQ(Do("PUT", "/files/kept/").status, 200);
  ASSERT_EQ(disk("/api/mkdir?path=page"), 200);
  fs::create_directories(Files() + "/hand");
  for (const char* key : {"t/a/b/c.txt", "t/a/b/d.txt", "t/a/e.txt", "kept/x.txt", "late/x.txt", "page/y.txt",
                          "hand/h.txt", "again/x.txt"})
    ASSERT_EQ(Do("PUT", std::string("/files/") + key, "x").status, 200) << key;
  ASSERT_EQ(Do("PUT", "/files/late/").status, 200);
  ASSERT_EQ(Do("PUT", "/files/deep/er/").status, 200);
  fs::remove_all(Files() + "/again");
  fs::create_directories(Files() + "/again");
  WriteAll(Files() + "/again/x.txt", "x");

  auto st = Aws({"s3", "rm", "--recursive", "s3://files/t/"});
  ASSERT_TRUE(st) << st.error().Message();
  for (const char* key : {"kept/x.txt", "late/x.txt", "page/y.txt", "hand/h.txt", "again/x.txt", "deep/er/"})
    EXPECT_EQ(Do("DELETE", std::string("/files/") + key).status, 204) << key;
  auto list = Do("GET", "/files?list-type=2");
  std::vector<std::string> keys;
  for (size_t at = 0; (at = list.body.find("<Key>", at)) != std::string::npos; at += 5)
    keys.push_back(list.body.substr(at + 5, list.body.find("</Key>", at) - at - 5));
  EXPECT_EQ(keys, (std::vector<std::string>{"again/", "hand/", "kept/", "late/", "page/"})) << list.body;
  EXPECT_FALSE(fs::exists(Files() + "/t"));
  EXPECT_FALSE(fs::exists(Files() + "/deep"));
}

// S3 takes keys of up to 1,024 bytes. A longer one was stored (1,209 bytes) or failed as 500
// InternalError (5,023 bytes: a path past the file system's limit), which clients retry.
TEST_F(S3, KeysOverS3sLengthAreRefusedUpFront) {
  // Names of 200 bytes and less between slashes, so that only the whole key's length counts.
  auto key_of = [](size_t n) {
    std::string k = std::to_string(n) + "/";
    while (k.size() < n) k += (k.size() % 201 == 200) ? '/' : 'k';
    if (k.back() == '/') k.back() = 'k';
    return k;
  };
  WriteAll(Files() + "/src.txt", "source");
  for (size_t n : {size_t{1024}, size_t{1025}, size_t{1209}, size_t{5023}}) {
    SCOPED_TRACE(n);
    const std::string key = key_of(n);
    ASSERT_EQ(key.size(), n);
    const bool fits = n <= 1024;
    auto put = Do("PUT", "/files/" + key, "x");
    EXPECT_EQ(put.status, fits ? 200 : 400);
    EXPECT_EQ(fs::exists(Files() + "/" + std::to_string(n)), fits);
    if (fits) continue;
    EXPECT_NE(put.body.find("<Code>KeyTooLongError</Code><Message>Your key is too long.</Message>"),
              std::string::npos) << put.body;
    EXPECT_EQ(Do("PUT", "/files/" + key, "", {{"x-amz-copy-source", "/files/src.txt"}}).status, 400);
    EXPECT_EQ(Do("POST", "/files/" + key + "?uploads").status, 400);
    EXPECT_FALSE(fs::exists(Files() + "/" + std::to_string(n)));
  }
}

// A name that is not UTF-8 (made on the disk by other means) goes out with U+FFFD, as the disk's
// own API shows it, in listings (plain and URL-encoded, as key, prefix and common prefix) and in
// error documents' <Resource>: rclone ("invalid UTF-8") and s3fs (libxml2) refused the whole reply.
TEST_F(S3, RepliesAreUtf8AlsoForNamesThatAreNot) {
  fs::create_directories(Files() + "/d\xff");
  WriteAll(Files() + "/d\xff/f\xfe.txt", "x");
  WriteAll(Files() + "/ok.txt", "ok");
  auto out = RunPython(R"(
import sys, urllib.request, urllib.error, xml.etree.ElementTree as ET
base, fails = sys.argv[1], []
def doc(method, path, headers={}):
    req = urllib.request.Request(base + path, method=method, headers=headers)
    try:
        body = urllib.request.urlopen(req).read()
    except urllib.error.HTTPError as e:
        body = e.read()
    try:
        body.decode('utf-8')
        return ET.fromstring(body)
    except Exception as e:
        fails.append('%s %s: %r in %r' % (method, path, e, body))
def texts(root, tag):
    return [] if root is None else [e.text for e in root.iter() if e.tag.endswith(tag)]
want = 'd\ufffd/f\ufffd.txt'
for q in ['list-type=2', '', 'list-type=2&encoding-type=url', 'prefix=d%FF/', 'list-type=2&prefix=d%FF/']:
    keys = [urllib.parse.unquote(k) for k in texts(doc('GET', '/files?' + q), 'Key')]
    if want not in keys and q.find('prefix') < 0: fails.append('%s: %r' % (q, keys))
prefixes = texts(doc('GET', '/files?delimiter=/'), 'Prefix')
if 'd\ufffd/' not in prefixes: fails.append('common prefixes: %r' % prefixes)
for method, path, headers in [('DELETE', '/files/%FF/%2E%2E', {}), ('GET', '/%FF', {}),
                              ('PUT', '/files/copy.txt', {'x-amz-copy-source': '/files/%FF-gone'})]:
    doc(method, path, headers)
print('\n'.join(fails) or 'ok')
)", {Endpoint()});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "ok");
  auto ls = Rclone({"lsf", "-R", "d:files"});
  EXPECT_TRUE(ls) << ls.error().Message();
}

// Remote callers pass the disk's own access control and the action guard; an in-process disk
// whose local-caller test sees everyone as remote.
TEST(S3Remote, ShareSwitchAndActionGuardAnswerJSON) {
  TempDir tmp;
  perm::SetLocalCallerTest([](std::string_view) { return false; });
  SetDataDir(tmp.path());
  ServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  WebServer server(o);
  ASSERT_TRUE(server.Start());
  base::HttpClient http;
  auto call = [&](const std::string& method, const std::string& path) {
    base::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/s3" + path;
    auto r = http.Do(base::Background(), req);
    EXPECT_TRUE(r);
    return r ? *r : base::HttpResponse{};
  };
  WriteAll(tmp / "files/x.txt", "x");
  perm::SetShared(false);
  auto denied = call("GET", "/files/x.txt");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, R"({"error":"access denied"})");
  perm::SetShared(true);
  EXPECT_EQ(call("GET", "/files/x.txt").body, "x");
  perm::SetAllowed("delete", false);
  auto refused = call("DELETE", "/files/x.txt");
  perm::SetAllowed("delete", true);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"peer disabled this action: delete","action":"delete"})");
  EXPECT_TRUE(fs::exists(tmp / "files/x.txt"));
  EXPECT_EQ(call("DELETE", "/files/x.txt").status, 204);
  EXPECT_FALSE(fs::exists(tmp / "files/x.txt"));  // no recycle bin for S3 deletes
  perm::SetLocalCallerTest(nullptr);
}

}  // namespace
}  // namespace netdisk::s3::s3test
