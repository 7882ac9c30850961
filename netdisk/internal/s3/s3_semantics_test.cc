// What the S3 face answers beyond moving bytes: preconditions, refusals in S3's own terms, keys
// that cannot be stored, and the finer points of S3's object semantics, through boto3 where a
// client sends it and by hand where none does.
#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "netdisk/internal/s3/meta.h"
#include "netdisk/internal/s3/payload.h"
#include "netdisk/internal/s3/s3_fixture.h"
#include "tests/support/files.h"
#include "tests/support/python.h"

namespace netdisk::s3::s3test {
namespace {


// Tests the S3 face from outside: for each fixture test a fresh netdisk_serve process runs on its
// own temporary folder, is sent requests by Do, boto3 or a raw-socket Python script, and is judged
// by its reply and by the files left below Files(). Several tests write files straight to the disk
// while the server runs, so such setup must come before the request that depends on it. Boto
// scripts report through their exit status and most RunPython scripts through printed text, which
// the C++ side compares. Has is the shared check that a refusal carries a given S3 code. The
// metadata record test needs no server and works on MetaStore directly.
bool Has(const std::string& body, const std::string& code) {
  // The code is matched with both of its tags, so a code that appears in the message text or
  // begins a longer one does not count: "InvalidPart" is not found in
  // "<Code>InvalidPartOrder</Code>". As this is a plain search, it also works on a raw reply with
  // the header lines still in front.
  return body.find("<Code>" + code + "</Code>") != std::string::npos;
}

// A metadata record is read back from the disk and taken for the object it names only when
// its numbers are whole int64s and its part sizes add up to the object's size (1e300 was
// converted, which is undefined, and parts of a damaged record were served from beyond the
// file or with a negative length).
TEST(MetaRecords, DamagedNumbersAndPartsAreDescribedAfresh) {
  // The store gets a folder of its own with nothing else in it, which the search for the record's
  // file below depends on.
  vendral::testsupport::TempDir dir;
  MetaStore store(dir.path());
  ObjectMeta probe;
  probe.key = "k";
  probe.etag = "e";
  // Saving a probe makes the store create the file for key "k" under whatever name it uses, so the
  // test can damage that record without knowing how keys become file names.
  ASSERT_TRUE(store.Save(probe));
  std::string file;
  // The loop keeps the last entry it meets, so it counts on the one Save above leaving a single
  // entry in the folder. If the store came to keep a second file there, the cases could be written
  // to the wrong one.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) file = e.path();
  // Key, etag and mtimeNs are the same in every record built here and agree with the Load call
  // below, so the outcome depends on the size and the part sizes alone. The last case needs a
  // different mtimeNs and is therefore written out in full.
  auto rec = [](const std::string& rest) { return R"({"key":"k","etag":"e","mtimeNs":1,)" + rest + "}"; };
  // The sums are chosen so that adding up is not enough. [20,-10] and [5.5,4.5] both come to 10
  // and are still refused, one for a negative part and one for fractions, while [10,0] is taken
  // because a part of no bytes is valid. In the third kind the first part is already the largest
  // int64, so adding 11 to it would overflow, and the sum has to be guarded before it is made.
  struct {
    std::string record;
    bool taken;
  } cases[] = {
      {rec(R"("size":10)"), true},
      {rec(R"("size":10,"partSizes":[5,5])"), true},
      {rec(R"("size":10,"partSizes":[10,0])"), true},
      {rec(R"("size":10,"partSizes":[20,-10])"), false},
      {rec(R"("size":10,"partSizes":[5,4])"), false},
      {rec(R"("size":10,"partSizes":[9223372036854775807,11])"), false},
      {rec(R"("size":10,"partSizes":[5.5,4.5])"), false},
      {rec(R"("size":10,"partSizes":[1e300])"), false},
      {rec(R"("size":1e300)"), false},
      {R"({"key":"k","etag":"e","size":10,"mtimeNs":1e300})", false},
  };
  // All cases go through the same file, each record replacing the one before, so the order of the
  // table does not matter.
  for (const auto& c : cases) {
    vendral::testsupport::WriteAll(file, c.record);
    // 10 and 1 are the size and mtimeNs of an intact record. A record that adds up is therefore
    // taken, and one with bad part sizes is refused for those parts, not because the file seems to
    // have changed.
    EXPECT_EQ(store.Load("k", 10, 1).has_value(), c.taken) << c.record;
  }
}

// One object is written once and then only read, so the cases are independent and a new one can go
// anywhere in the table. The range cases matter because a 206 must not be sent before the
// conditions have been judged: "bytes=2-4" with a foreign If-Match is 412, not three bytes of the
// object.
TEST_F(S3, ReadsAnswerTheirPreconditionsAlsoForRanges) {
  ASSERT_EQ(Do("PUT", "/files/c.txt", "0123456789").status, 200);
  // Both validators are taken from the server's own HEAD reply and sent back unchanged, as a
  // client would. Last-Modified has whole seconds, so the "now" cases also prove that the object's
  // finer file time is not compared with the header as it stands: that would make the object look
  // newer than its own date.
  auto head = Do("HEAD", "/files/c.txt");
  const std::string etag = head.Header("ETag"), lm = head.Header("Last-Modified");
  // With an empty ETag the matching cases would send an empty condition and prove nothing, so the
  // test stops here.
  ASSERT_FALSE(etag.empty());
  const std::string old_date = "Sat, 01 Jan 2000 00:00:00 GMT", other = "\"0123\"";
  // The name appears only in the failure trace. Headers are sent exactly as listed, so a case with
  // two conditions tests which of them takes precedence.
  struct Case {
    const char* name;
    std::string method;
    base::HttpHeaders headers;
    int status;
  } cases[] = {
      {"if-match", "GET", {{"If-Match", etag}}, 200},
      {"if-match other", "GET", {{"If-Match", other}}, 412},
      {"if-match any", "GET", {{"If-Match", "*"}}, 200},
      {"if-match in a list", "GET", {{"If-Match", other + ", " + etag}}, 200},
      {"if-none-match", "GET", {{"If-None-Match", etag}}, 304},
      {"if-none-match other", "GET", {{"If-None-Match", other}}, 200},
      {"if-modified-since now", "GET", {{"If-Modified-Since", lm}}, 304},
      {"if-modified-since old", "GET", {{"If-Modified-Since", old_date}}, 200},
      {"if-modified-since garbage", "GET", {{"If-Modified-Since", "yesterday"}}, 200},
      {"if-unmodified-since old", "GET", {{"If-Unmodified-Since", old_date}}, 412},
      {"if-unmodified-since now", "GET", {{"If-Unmodified-Since", lm}}, 200},
      // If-Match that holds overrides If-Unmodified-Since; If-None-Match overrides If-Modified-Since.
      {"if-match beats unmodified", "GET", {{"If-Match", etag}, {"If-Unmodified-Since", old_date}}, 200},
      {"if-none-match beats modified", "GET", {{"If-None-Match", other}, {"If-Modified-Since", lm}}, 200},
      {"range if-match other", "GET", {{"Range", "bytes=2-4"}, {"If-Match", other}}, 412},
      {"range if-match", "GET", {{"Range", "bytes=2-4"}, {"If-Match", etag}}, 206},
      {"range if-none-match", "GET", {{"Range", "bytes=2-4"}, {"If-None-Match", etag}}, 304},
      {"head if-match other", "HEAD", {{"If-Match", other}}, 412},
      {"head if-none-match", "HEAD", {{"If-None-Match", etag}}, 304},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do(c.method, "/files/c.txt", "", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A reply to HEAD has no body, so the error code can be looked for on GET alone; for HEAD the
    // status is all there is to check.
    if (c.status == 412 && c.method == "GET") {
      EXPECT_TRUE(Has(r.body, "PreconditionFailed")) << r.body;
    }
    // A 304 carries no body, yet it must repeat the ETag, from which a client learns which of its
    // stored copies is still current. This holds for the range and HEAD cases as well.
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.Header("ETag"), etag);
    }
  }
}

// s3transfer asks every range of a multipart download If-Match the ETag it began with.
TEST_F(S3, Boto3DownloadOfAnObjectReplacedMidwayFailsInsteadOfMixing) {
  // The script gets this path as its first argument and asserts at its end that nothing is there,
  // so the name must not be used for anything else in this folder.
  const std::string out = tmp_ / "mixed.out";
  // The 3 MiB object is fetched as three 1 MiB ranges, one at a time. The progress callback fires
  // once bytes have arrived and replaces the object on its first call, so a later range asks for
  // the old ETag and must get 412. If the condition were ignored, the file would start with "A"
  // and go on with "B". The final "assert replaced" keeps the test from passing when no
  // replacement took place, and sys.exit is not caught by the except clause, so an unexpected
  // success still fails the script.
  auto st = Boto(R"(
import os
from boto3.s3.transfer import TransferConfig
from s3transfer.exceptions import S3DownloadFailedError
size = 3 << 20
old, new = b'A' * size, b'B' * size
s3.put_object(Bucket='files', Key='mid/obj', Body=old)
replaced = []
def replace_once(n):
    if not replaced:
        replaced.append(n)
        s3.put_object(Bucket='files', Key='mid/obj', Body=new)
cfg = TransferConfig(multipart_threshold=1 << 20, multipart_chunksize=1 << 20, max_concurrency=1)
out = sys.argv[1]
try:
    s3.download_file('files', 'mid/obj', out, Config=cfg, Callback=replace_once)
    data = open(out, 'rb').read()
    sys.exit('the download succeeded; old %s new %s' % (data == old, data == new))
except (botocore.exceptions.ClientError, S3DownloadFailedError) as e:
    # s3transfer names the failed If-Match of a range in its own words.
    assert 'PreconditionFailed' in str(e) or 'did not match expected ETag' in str(e), e
assert replaced
assert not os.path.exists(out)
)", {out});
  EXPECT_TRUE(st) << st.error().Message();
}

// Three refusals share one server: a body over the size limit, a folder key with a body, and an
// oversized delete document. The keys do not overlap, and the search for temporary files at the
// end covers all three.
TEST_F(S3, RefusedBodiesAnswerTheirS3ErrorAndLeaveNothing) {
  // 129 MiB in aws-chunked framing (HTTP chunks without a length are refused with 411 now):
  // refused on its announced length, the connection closed.
  auto big = RunPython(R"(
import socket, sys, threading
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
def send():
    try:
        chunk = b'100000\r\n' + b'x' * (1 << 20) + b'\r\n'
        length = 129 * len(chunk) + len(b'0\r\n\r\n')
        s.sendall(b'PUT /s3/files/big/huge.bin HTTP/1.1\r\nHost: x\r\nContent-Encoding: aws-chunked\r\n'
                  b'x-amz-content-sha256: STREAMING-UNSIGNED-PAYLOAD-TRAILER\r\n'
                  b'x-amz-decoded-content-length: %d\r\nContent-Length: %d\r\n\r\n' % (129 << 20, length))
        for _ in range(129):
            s.sendall(chunk)
        s.sendall(b'0\r\n\r\n')
    except OSError:
        pass
threading.Thread(target=send, daemon=True).start()
reply = b''
try:
    while True:
        d = s.recv(65536)
        if not d: break
        reply += d
except OSError:
    pass
print(reply.decode(errors='replace'))
)", {port_});
  // The script declares 129 << 20 = 135266304 decoded bytes against kMaxBody's 134217728, and its
  // framed length is larger still. It sends from a daemon thread while the main thread reads,
  // because a server that refuses early stops taking the body: a script that sent everything first
  // could block or fail before it saw the reply. Errors on the sending side are expected and
  // swallowed.
  ASSERT_TRUE(big);
  EXPECT_NE(big->find("HTTP/1.1 400"), std::string::npos) << *big;
  EXPECT_TRUE(Has(*big, "EntityTooLarge")) << *big;
  // Checking the parent folder is stricter than checking the object: the refusal must come before
  // any folder is made for the key, or an empty "big" would stay behind.
  EXPECT_FALSE(fs::exists(Files() + "/big"));

  // A folder key takes no body.
  auto folder = Do("PUT", "/files/new/dir/", "x");
  // The final "/" makes the key a folder, so a single byte of body is enough for the refusal.
  EXPECT_EQ(folder.status, 400);
  EXPECT_TRUE(Has(folder.body, "InvalidArgument")) << folder.body;
  // "new" is the topmost folder of the key, so its absence shows that no part of the path was
  // created.
  EXPECT_FALSE(fs::exists(Files() + "/new"));

  // A multi-object delete past 2 MiB (fewer than 1,000 keys) deletes nothing.
  WriteAll(Files() + "/keep.txt", "keep");
  // The existing file is named first, so a server that deleted keys while still reading the
  // document would already have removed it by the time the size is found to be too large.
  std::string doc = "<Delete><Object><Key>keep.txt</Key></Object>";
  // Each entry is 4,000 bytes of key and 28 of tags, so 600 of them make 2,416,800 bytes, above
  // the 2,097,152 of 2 MiB. With 601 keys in all the count stays below 1,000, which leaves the
  // size as the limit under test.
  for (int i = 0; i < 600; i++) doc += "<Object><Key>" + std::string(4000, 'k') + "</Key></Object>";
  // The closing tag is added here, so the document is well formed and MalformedXML cannot come
  // from a broken ending.
  auto del = Do("POST", "/files?delete", doc + "</Delete>", {{"Content-Type", "application/xml"}});
  EXPECT_EQ(del.status, 400);
  EXPECT_TRUE(Has(del.body, "MalformedXML")) << del.body;
  // The content is compared, not just the file's existence, so a file emptied or replaced would be
  // noticed too.
  EXPECT_EQ(ReadAll(Files() + "/keep.txt"), "keep");
  EXPECT_TRUE(NoTemporaries(Files()));
}

// Conditional PUTs of one 1 MiB key over real sockets, raced by another PUT and refused before,
// during or after their body: the sender always reads the S3 error, never a reset connection.
// With "Expect: 100-continue" a refusal comes instead of the interim reply (the web server
// sent "100 Continue" before the handler looked, so the body went out and was cut off).
TEST_F(S3, ConditionalPutsAndPartsRacedByAnotherSendingAnswerAsS3) {
  // In this script request() sends the header lines alone; its body argument supplies no more than
  // the Content-Length, and the caller decides when and in what pieces the bytes follow. Bodies
  // are one letter repeated, so content(), the set of byte values in the file, shows at once whose
  // body is in place: {65} is all "A", {66} all "B", and two values would mean a mix. check()
  // collects failures instead of stopping, so one run reports every scenario that went wrong.
  auto out = RunPython(R"(
import hashlib, select, socket, sys
port = int(sys.argv[1])
N = 1 << 20

def request(key, body, headers=(), expect=False):
    # A small send buffer paces the body as a real network would: on the loopback the whole
    # body sat in the buffers before the server could cut the connection.
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)
    s.connect(('127.0.0.1', port))
    head = 'PUT /s3/files/%s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n' % (key, len(body))
    head += ''.join('%s: %s\r\n' % h for h in headers) + ('Expect: 100-continue\r\n' if expect else '') + '\r\n'
    s.sendall(head.encode())
    return s

def reply(s):
    data = b''
    while b'\r\n\r\n' not in data:
        d = s.recv(65536)
        if not d: break
        data += d
    head, _, rest = data.partition(b'\r\n\r\n')
    if head.startswith(b'HTTP/1.1 100'):
        return head, rest
    length = int([l.split(b':')[1] for l in head.split(b'\r\n') if l.lower().startswith(b'content-length:')][0])
    while len(rest) < length:
        d = s.recv(65536)
        if not d: break
        rest += d
    return head, rest

def put(key, body, headers=()):
    s = request(key, body, headers)
    s.sendall(body)
    head, doc = reply(s)
    s.close()
    return head.split(b' ')[1].decode()

def etag(key):
    return '"%s"' % hashlib.md5(open(sys.argv[2] + '/' + key, 'rb').read()).hexdigest()

def content(key):
    return set(open(sys.argv[2] + '/' + key, 'rb').read())

def status(head):
    return head.split(b' ')[1].decode()

fails = []
def check(name, cond, what):
    if not cond: fails.append('%s: %s' % (name, what))

# Refused at once, announced by Expect: the refusal is the first reply, the body never sent.
for name, key, headers in [('if-none-match exists', 'e1', [('If-None-Match', '*')]),
                           ('if-match other', 'e2', [('If-Match', '"0123"')])]:
    put(key, b'A' * N)
    s = request(key, b'C' * N, headers, expect=True)
    head, doc = reply(s)
    check(name, status(head) == '412' and b'<Code>PreconditionFailed</Code>' in doc, head + doc)
    check(name, b'connection: close' in head.lower(), head)
    check(name, s.recv(1) == b'', 'connection left open')
    check(name, content(key) == {65}, 'object changed')

# Announced by Expect and holding: the interim reply, then the body.
put('e3', b'A' * N)
s = request('e3', b'B' * N, [('If-Match', etag('e3'))], expect=True)
head, _ = reply(s)
check('if-match holds', status(head) == '100', head)
s.sendall(b'B' * N)
head, _ = reply(s)
check('if-match holds', status(head) == '200', head)

# Refused at once without Expect, the body sent piece by piece after the refusal came: every
# piece is taken (drained, never read as the next request), and the refusal read whole.
piece = bytes(range(256)) * 256  # binary, a line break in every 256 bytes
for name, key, headers in [('no expect, if-none-match', 'n1', [('If-None-Match', '*')]),
                           ('no expect, if-match', 'n2', [('If-Match', '"0123"')])]:
    put(key, b'A' * N)
    s = request(key, piece * (N // len(piece)), headers)
    s.sendall(piece)
    select.select([s], [], [], 10)
    try:
        for _ in range(N // len(piece) - 1):
            s.sendall(piece)
        head, doc = reply(s)
        check(name, status(head) == '412' and b'<Code>PreconditionFailed</Code>' in doc, head + doc)
    except OSError as e:
        check(name, False, 'sending the body: %r' % e)

# Raced: a conditional PUT sends half its body, another PUT of the key completes, then the
# rest follows: the conditional one is refused at its commit, the one that finished first
# stands, also when it held the same If-Match (the public S3 suite's dual conditional write:
# each is judged at its commit against the object then in place, never the other's body).
for name, key, first, headers, racer in [
        ('race if-none-match', 'r1', None, lambda: [('If-None-Match', '*')], lambda h: []),
        ('race if-match', 'r2', b'A' * N, lambda: [('If-Match', etag('r2'))], lambda h: []),
        ('race dual if-match', 'r3', b'A' * N, lambda: [('If-Match', etag('r3'))], lambda h: h)]:
    if first: put(key, first)
    conditions = headers()
    s = request(key, b'C' * N, conditions, expect=True)
    head, _ = reply(s)
    check(name, status(head) == '100', head)
    s.sendall(b'C' * (N // 2))
    check(name, put(key, b'B' * N, racer(conditions)) == '200', 'the racer refused')
    try:
        s.sendall(b'C' * (N // 2))
        head, doc = reply(s)
        check(name, status(head) == '412' and b'<Code>PreconditionFailed</Code>' in doc, head + doc)
    except OSError as e:
        check(name, False, 'sending the body: %r' % e)
    check(name, content(key) == {66}, 'the racer lost')

# A part sent again while its first sending is still arriving: the sending that finishes last
# is the part (S3: a part number uploaded again overwrites the part), and a Complete naming the
# overwritten sending's ETag is InvalidPart, as S3 documents it (the public S3 suite's "resend
# first finishes last" names both and expects the last; that is Ceph's reading, not S3's).
def post(path, body=b''):
    s = socket.create_connection(('127.0.0.1', port))
    s.sendall(b'POST /s3/files/%s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n' % (path.encode(), len(body)) + body)
    head, doc = reply(s)
    s.close()
    return status(head), doc
_, doc = post('mp?uploads')
up = doc.split(b'<UploadId>')[1].split(b'</UploadId>')[0].decode()
first = request('mp?partNumber=1&uploadId=' + up, b'A' * N)
first.sendall(b'A' * (N // 2))
late = request('mp?partNumber=1&uploadId=' + up, b'B' * N)
late.sendall(b'B' * N)
check('part again', status(reply(late)[0]) == '200', 'the sending finishing first refused')
first.sendall(b'A' * (N // 2))
check('part again', status(reply(first)[0]) == '200', 'the sending finishing last refused')
tag = lambda c: b'<Part><PartNumber>1</PartNumber><ETag>"%s"</ETag></Part>' % hashlib.md5(c * N).hexdigest().encode()
st, doc = post('mp?uploadId=' + up, b'<CompleteMultipartUpload>' + tag(b'B') + tag(b'A') + b'</CompleteMultipartUpload>')
check('part again', st == '400' and b'<Code>InvalidPart</Code>' in doc, doc)
st, doc = post('mp?uploadId=' + up, b'<CompleteMultipartUpload>' + tag(b'A') + b'</CompleteMultipartUpload>')
check('part again', st == '200' and content('mp') == {65}, doc)

print('\n'.join(fails) or 'ok')
)", {port_, Files()});
  // In the races the interim 100 is what fixes the order: it shows that the condition held when
  // the request began. Then 524,288 bytes go out, the racer's whole PUT is answered with 200, and
  // the second half follows. A check made at the start alone would let "C" replace "B"; the 412
  // and {66} require a second check at the commit. For the pair with the same If-Match the tag is
  // computed once, before either of them writes.
  ASSERT_TRUE(out);
  // The resent part ends as "A", since that sending finished last. A Complete that lists "B" as
  // well is refused, and the next one uses the same upload id, so a refused Complete must leave
  // the upload and its parts in place.
  EXPECT_EQ(*out, "ok");
  // Several requests above were cut short or refused after part of their body had arrived. Their
  // temporary files lie beside the target, below this folder, so a cleanup forgotten on one of
  // those paths shows here.
  EXPECT_TRUE(NoTemporaries(Files()));
}

// A part sent again while a Complete naming its first sending joins the parts: the object is
// the named sending's bytes under its ETag, or the Complete fails (InvalidPart), never the other
// sending's bytes under the named one's ETag. The join took each part by its path after the
// check, so a sending renamed over it in between was joined. Ten races at once, a 5 MiB part
// joined before the raced one: without the check each run mixed one or more.
TEST_F(S3, PartSentAgainDuringCompleteNeverMixesSendings) {
  // A barrier for all twenty threads releases ten Completes and ten resendings together, and the
  // pool of 32 connections keeps any of them from waiting for a free one. The two versions of part
  // 2 have the same length ("first 3" and "again 3" are seven bytes each), so a comparison of
  // sizes could not tell them apart; the bytes and the ETag must. Part 1 has 5 MiB, S3's minimum
  // for a part that is not the last, and the time taken to copy it widens the window in which part
  // 2 can be replaced.
  auto st = Boto(R"(
import threading
from botocore.exceptions import ClientError
c = boto3.client('s3', endpoint_url=s3.meta.endpoint_url, aws_access_key_id='made', aws_secret_access_key='up',
                 region_name='us-east-1', config=botocore.config.Config(
                     s3={'addressing_style': 'path'}, max_pool_connections=32, retries={'max_attempts': 1}))
B, N, first = 'files', 10, b'\x01' * (5 << 20)
uploads = {}
def prepare(i):
    up = c.create_multipart_upload(Bucket=B, Key='mix/%d' % i)['UploadId']
    one = c.upload_part(Bucket=B, Key='mix/%d' % i, UploadId=up, PartNumber=1, Body=first)['ETag']
    two = c.upload_part(Bucket=B, Key='mix/%d' % i, UploadId=up, PartNumber=2, Body=b'first %d' % i)['ETag']
    uploads[i] = (up, one, two)
def run(fs):
    ts = [threading.Thread(target=f, args=a) for f, a in fs]
    for t in ts: t.start()
    for t in ts: t.join()
run([(prepare, (i,)) for i in range(N)])
go = threading.Barrier(2 * N)
done = {}
def complete(i):
    up, one, two = uploads[i]
    go.wait()
    try:
        done[i] = c.complete_multipart_upload(Bucket=B, Key='mix/%d' % i, UploadId=up, MultipartUpload={
            'Parts': [{'PartNumber': 1, 'ETag': one}, {'PartNumber': 2, 'ETag': two}]})['ETag']
    except ClientError as e:
        assert e.response['Error']['Code'] == 'InvalidPart', e.response
def again(i):
    go.wait()
    try:
        c.upload_part(Bucket=B, Key='mix/%d' % i, UploadId=uploads[i][0], PartNumber=2, Body=b'again %d' % i)
    except ClientError as e:
        assert e.response['Error']['Code'] == 'NoSuchUpload', e.response
run([(f, (i,)) for i in range(N) for f in (complete, again)])
mixed = []
for i, etag in done.items():
    r = c.get_object(Bucket=B, Key='mix/%d' % i)
    if r['Body'].read() != first + b'first %d' % i or r['ETag'] != etag: mixed.append(i)
assert not mixed, 'objects holding the other sending of part 2: %r' % mixed
)");
  // Either side may lose a race: a Complete with InvalidPart, a resending with NoSuchUpload once
  // the upload is finished. Objects are read back just for the Completes that succeeded, so how
  // many succeed may differ from run to run without failing the test.
  EXPECT_TRUE(st) << st.error().Message();
}

TEST_F(S3, MistakesAndFaultsAreS3DocumentsWithoutExceptionText) {
  // The listing itself is valid and the token alone is bad, so this is the client's mistake and
  // must be answered with 400, in contrast to the server fault provoked further down.
  auto tok = Do("GET", "/files?list-type=2&continuation-token=zz");
  EXPECT_EQ(tok.status, 400);
  EXPECT_TRUE(Has(tok.body, "InvalidArgument")) << tok.body;
  EXPECT_EQ(tok.Header("Content-Type"), "application/xml");
  const std::string id = tok.Header("x-amz-request-id");
  EXPECT_FALSE(id.empty());
  // The id in the document has to be the one in the header, since a client may report either of
  // them. Two ids made separately would each look fine alone, which is why the header's value is
  // searched for in the body.
  EXPECT_NE(tok.body.find("<RequestId>" + id + "</RequestId>"), std::string::npos) << tok.body;

  // A damaged upload record throws inside the layer: 500 InternalError, the fault logged
  // with its request line, and none of the exception's text in the reply.
  auto create = Do("POST", "/files/exc.bin?uploads");
  // The id is cut out between its tags; 10 is the length of "<UploadId>".
  const auto at = create.body.find("<UploadId>"), end = create.body.find("</UploadId>");
  // Without this stop, npos would go into the arithmetic below and the later requests would name a
  // nonsense upload.
  ASSERT_NE(at, std::string::npos) << create.body;
  const std::string upload = create.body.substr(at + 10, end - at - 10);
  // A real part is stored while the record is still intact, so the Complete below has a part to
  // join and the damaged record is the one thing wrong with the upload.
  ASSERT_EQ(Do("PUT", "/files/exc.bin?partNumber=1&uploadId=" + upload, "part").status, 200);
  // The record stays valid JSON with the right key, but checksumAlgo is a number where the name of
  // an algorithm belongs. The fault therefore arises when the field is used as text, not when the
  // file is parsed.
  WriteAll(tmp_ / ("data/s3meta/multipart/" + upload + "/info.json"), R"({"key":"exc.bin","checksumAlgo":5})");
  auto fault = Do("POST", "/files/exc.bin?uploadId=" + upload,
                  "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber></Part></CompleteMultipartUpload>");
  EXPECT_EQ(fault.status, 500);
  EXPECT_TRUE(Has(fault.body, "InternalError")) << fault.body;
  EXPECT_EQ(fault.Header("Content-Type"), "application/xml");
  // "type" serves as a probe for the exception's wording, which would be about the field having
  // the wrong type. An error document that came to use this word for another reason would fail
  // here as well.
  EXPECT_EQ(fault.body.find("type"), std::string::npos) << fault.body;
  // The log reaches the test through a pipe, independently of the HTTP reply, so it is waited for
  // and not read at once. The line must show the path with its "/s3" prefix and the query, which
  // tells the operator which upload is damaged. What follows the last colon is left open.
  EXPECT_TRUE(serve_->WaitFor([&](const std::string& l) {
    return l.starts_with("netdisk: s3: internal error on POST /s3/files/exc.bin?uploadId=" + upload + ": ");
  }));
}

// A file system treats repeated slashes as one, so "a//b.txt" would open a/b.txt and "/c.txt",
// sent as "/files//c.txt", would open c.txt. S3 takes them for different keys, so mapping one onto
// the other's file would let a request read, overwrite or delete an object it did not name.
TEST_F(S3, KeysWithEmptySegmentsAreRefusedAndNeverReachAnotherKeysFile) {
  fs::create_directories(Files() + "/a");
  // The files that such keys would collapse to are really there, so a wrong mapping would show as
  // a 200 or as changed content and not as a harmless 404.
  WriteAll(Files() + "/a/b.txt", "ab");
  WriteAll(Files() + "/c.txt", "c");
  // The list covers an empty segment in the middle, at the front and before a final slash, and a
  // key of slashes alone. One final "/" would be allowed as a folder's mark; "a//" still has an
  // empty segment before it.
  for (const char* key : {"a//b.txt", "/c.txt", "a//", "//"}) {
    SCOPED_TRACE(key);
    auto put = Do("PUT", std::string("/files/") + key, "overwritten");
    EXPECT_EQ(put.status, 400);
    EXPECT_TRUE(Has(put.body, "InvalidArgument")) << put.body;
    // The source exists and is readable, so the 400 can come from the destination key alone.
    auto copy = Do("PUT", std::string("/files/") + key, "", {{"x-amz-copy-source", "/files/c.txt"}});
    EXPECT_EQ(copy.status, 400);
    EXPECT_EQ(Do("POST", std::string("/files/") + key + "?uploads").status, 400);
    // Reading and deleting answer 404, not 400: the key is merely one that no object can have,
    // while a write is told that the name itself is not acceptable.
    EXPECT_EQ(Do("GET", std::string("/files/") + key).status, 404);
    EXPECT_EQ(Do("HEAD", std::string("/files/") + key).status, 404);
    EXPECT_EQ(Do("DELETE", std::string("/files/") + key).status, 404);
    // Checked inside the loop, so that the trace names the key whose request changed the file.
    EXPECT_EQ(ReadAll(Files() + "/a/b.txt"), "ab");
  }
  // As a copy's source the key is being read, so the answer is 404 as for GET, although the
  // request is a PUT and its own key is valid.
  auto copy_from = Do("PUT", "/files/copy.txt", "", {{"x-amz-copy-source", "/files/a//b.txt"}});
  EXPECT_EQ(copy_from.status, 404);
  EXPECT_EQ(ReadAll(Files() + "/a/b.txt"), "ab");
  EXPECT_EQ(ReadAll(Files() + "/c.txt"), "c");
  EXPECT_FALSE(fs::exists(Files() + "/copy.txt"));
}

// What no client sends on purpose: a malformed Content-MD5 and a body of no stated length.
TEST_F(S3, DigestsAndLengthsTheClientGotWrong) {
  // The code is compared along with the status, because all three cases are 400: InvalidDigest
  // says that the header is no MD5 at all, BadDigest that it is one but not of this body.
  struct Case {
    const char* name;
    base::HttpHeaders headers;
    int status;
    const char* code;
  } cases[] = {
      {"not base64", {{"Content-MD5", "not a digest"}}, 400, "InvalidDigest"},
      {"not 16 bytes", {{"Content-MD5", "AAAA"}}, 400, "InvalidDigest"},
      {"other md5", {{"Content-MD5", Base64(Digest("other", EVP_md5()))}}, 400, "BadDigest"},
  };
  // "not a digest" fails as base64 and "AAAA" decodes to 3 bytes where an MD5 has 16, so neither
  // needs the body to be refused. The third is a proper digest of "other" and can be found wrong
  // only once "body" has been read and hashed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do("PUT", "/files/dg.txt", "body", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(Has(r.body, c.code)) << r.body;
  }
  // All three cases use one key, so this single check shows that none of them stored anything,
  // including the one refused after its body had arrived.
  EXPECT_FALSE(fs::exists(Files() + "/dg.txt"));
  // By hand what no client library sends: a PUT with neither a length nor chunks, one in HTTP
  // chunks without a length (S3 wants the length of every object and part), and one with an
  // empty Content-MD5 line (blanks or nothing after the colon).
  const char* by_hand = R"(
import http.client, sys
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]))
c.putrequest('PUT', '/s3/files/' + sys.argv[2])
if sys.argv[3] == 'chunked':
    c.putheader('Transfer-Encoding', 'chunked')
elif sys.argv[3] != '-':
    c.putheader('Content-MD5', sys.argv[3])
    c.putheader('Content-Length', '4')
c.endheaders()
if sys.argv[3] == 'chunked':
    c.send(b'4\r\nbody\r\n0\r\n\r\n')
elif sys.argv[3] != '-':
    c.send(b'body')
r = c.getresponse()
print(r.status, r.read().decode())
)";
  // The md5 field also selects what the script sends. The cases with an empty or blank value state
  // a length of 4, so they get past the check for a length and are judged by the digest header. An
  // empty header must not be taken for an absent one, or the body would be stored unchecked.
  struct Raw {
    const char* key;
    const char* md5;  // "-": no Content-MD5 and no length; "chunked": HTTP chunks, no length
    const char* status;
    const char* code;
  } raws[] = {
      {"bare.txt", "-", "411 ", "MissingContentLength"},
      {"chunked.txt", "chunked", "411 ", "MissingContentLength"},
      {"empty-md5.txt", "", "400 ", "InvalidDigest"},
      {"blank-md5.txt", "  ", "400 ", "InvalidDigest"},
  };
  for (const auto& c : raws) {
    SCOPED_TRACE(c.key);
    // The script goes through http.client's low-level calls because they add no Content-Length of
    // their own; a higher-level request would supply one and the 411 could not be provoked.
    auto out = RunPython(by_hand, {port_, c.key, c.md5});
    ASSERT_TRUE(out);
    // The script prints the status, a space and the body, so the space in the expected text makes
    // sure that the whole number is compared.
    EXPECT_TRUE(out->starts_with(c.status)) << *out;
    EXPECT_TRUE(Has(*out, c.code)) << *out;
    EXPECT_FALSE(fs::exists(Files() + "/" + c.key));
  }
}

// Metadata values come back as S3 returns them (GET and HEAD, also after a copy and through a
// multipart upload): US-ASCII and empty ones as sent, anything else as an RFC 2047 word of its
// UTF-8, whether it came as Latin-1 bytes (what botocore sends for "é"), as UTF-8 or as such a
// word itself; a word that only spells US-ASCII comes back decoded.
TEST_F(S3, MetadataComesBackAsS3ReturnsIt) {
  // Each case holds a name, the bytes sent and the bytes expected. "Hello World" with the Latin-1
  // byte E9 becomes UTF-8 with C3 A9 and returns as =?UTF-8?B?SGVsbG8gV29ybGTDqQ==?=, while
  // =?utf-8?Q?a_b=3Dc?= returns as "a b=c", since "_" stands for a space and "=3D" for "=".
  // http.client decodes reply headers as Latin-1, so encoding them back that way recovers the
  // bytes on the wire. The whole dictionaries are compared, so a dropped empty value or an extra
  // header fails too.
  auto out = RunPython(R"(
import http.client, sys
def call(method, path, headers={}, body=None):
    c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]))
    c.putrequest(method, '/s3/files/' + path)
    for k, v in headers.items():
        c.putheader(k, v)
    c.putheader('Content-Length', str(len(body or b'')))
    c.endheaders()
    if body:
        c.send(body)
    r = c.getresponse()
    r.body = r.read()
    return r
import base64
word = lambda t: b'=?UTF-8?B?' + base64.b64encode(t.encode()) + b'?='
cases = [('latin', b'Hello World\xe9', word('Hello World\xe9')), ('utf8', 'Grüße'.encode(), word('Grüße')),
         ('empty', b'', b''), ('ascii', b'plain text', b'plain text'), ('word', word('网盘'), word('网盘')),
         ('qword', b'=?utf-8?Q?a_b=3Dc?=', b'a b=c')]
sent = {'x-amz-meta-' + k: v for k, v, _ in cases}
want = {'x-amz-meta-' + k: v for k, _, v in cases}
assert call('PUT', 'meta/x', sent, b'x').status == 200
assert call('PUT', 'meta/y', {'x-amz-copy-source': '/files/meta/x'}).status == 200
up = call('POST', 'meta/m?uploads', sent).body.decode()
up = up[up.index('<UploadId>') + 10:up.index('</UploadId>')]
assert call('PUT', 'meta/m?partNumber=1&uploadId=' + up, {}, b'm').status == 200
done = call('POST', 'meta/m?uploadId=' + up, {}, b'<CompleteMultipartUpload><Part><PartNumber>1</PartNumber></Part></CompleteMultipartUpload>')
assert done.status == 200, done.body
for key in ('meta/x', 'meta/y', 'meta/m'):
    for method in ('HEAD', 'GET'):
        r = call(method, key)
        got = {k.lower(): v.encode('latin-1') for k, v in r.getheaders() if k.lower().startswith('x-amz-meta-')}
        assert got == want, (key, method, got)
print('ok')
)", {port_});
  ASSERT_TRUE(out);
  // The script prints "ok" after its last assert, so this also shows that it ran through the plain
  // object, the copy and the multipart upload, each by HEAD and GET.
  EXPECT_EQ(*out, "ok");
}

// S3's semantics of the operations the face supports, each case a function of one script.
TEST_F(S3, Boto3SeesS3Semantics) {
  // The loop at the script's end catches what a case raises and goes on, and each case has keys of
  // its own, so one failure neither hides nor causes another. code() returns None when a call
  // succeeds, so an operation that should have been refused fails its comparison. A new case has
  // to be added to the list at the end, or it is defined but not run.
  auto st = Boto(R"(
import base64, datetime, hashlib, zlib
from botocore.exceptions import ClientError
B = 'files'
MiB = 1 << 20

def code(f, *a, **k):
    try:
        f(*a, **k)
    except ClientError as e:
        return e.response['Error']['Code'], e.response['ResponseMetadata']['HTTPStatusCode']
    return None

def conditional_put():
    s3.put_object(Bucket=B, Key='cp/x', Body=b'one')
    assert code(s3.put_object, Bucket=B, Key='cp/x', Body=b'two', IfNoneMatch='*') == ('PreconditionFailed', 412)
    s3.put_object(Bucket=B, Key='cp/new', Body=b'new', IfNoneMatch='*')
    assert code(s3.put_object, Bucket=B, Key='cp/x', Body=b'two', IfMatch='"0123"') == ('PreconditionFailed', 412)
    assert code(s3.put_object, Bucket=B, Key='cp/absent', Body=b'two', IfMatch='"0123"')[1] == 404
    etag = s3.head_object(Bucket=B, Key='cp/x')['ETag']
    s3.put_object(Bucket=B, Key='cp/x', Body=b'two', IfMatch=etag)
    assert s3.get_object(Bucket=B, Key='cp/x')['Body'].read() == b'two'

def conditional_copy():
    s3.put_object(Bucket=B, Key='cc/src', Body=b'src')
    etag = s3.head_object(Bucket=B, Key='cc/src')['ETag']
    later = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=1)
    past = datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc)
    src = {'Bucket': B, 'Key': 'cc/src'}
    for refused in [{'CopySourceIfMatch': '"0123"'}, {'CopySourceIfNoneMatch': etag},
                    {'CopySourceIfModifiedSince': later}, {'CopySourceIfUnmodifiedSince': past}]:
        assert code(s3.copy_object, Bucket=B, Key='cc/dst', CopySource=src, **refused) == ('PreconditionFailed', 412), refused
    for passed in [{'CopySourceIfMatch': etag}, {'CopySourceIfNoneMatch': '"0123"'},
                   {'CopySourceIfModifiedSince': past}, {'CopySourceIfUnmodifiedSince': later}]:
        s3.copy_object(Bucket=B, Key='cc/dst', CopySource=src, **passed)

def copy_onto_itself():
    s3.put_object(Bucket=B, Key='self/x', Body=b'x', Metadata={'a': '1'})
    src = {'Bucket': B, 'Key': 'self/x'}
    assert code(s3.copy_object, Bucket=B, Key='self/x', CopySource=src) == ('InvalidRequest', 400)
    s3.copy_object(Bucket=B, Key='self/x', CopySource=src, MetadataDirective='REPLACE', Metadata={'b': '2'})
    h = s3.head_object(Bucket=B, Key='self/x')
    assert h['Metadata'] == {'b': '2'}, h
    assert s3.get_object(Bucket=B, Key='self/x')['Body'].read() == b'x'

def kept_headers():
    expires = datetime.datetime(2030, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc)
    s3.put_object(Bucket=B, Key='hd/x', Body=b'not really gzip', CacheControl='max-age=60',
                  ContentDisposition='attachment; filename="x.txt"', ContentEncoding='gzip',
                  ContentLanguage='de', Expires=expires, Metadata={'full': 'v'})
    for r in (s3.head_object(Bucket=B, Key='hd/x'), s3.get_object(Bucket=B, Key='hd/x')):
        assert r['CacheControl'] == 'max-age=60', r
        assert r['ContentDisposition'] == 'attachment; filename="x.txt"', r
        assert r['ContentEncoding'] == 'gzip', r
        assert r['ContentLanguage'] == 'de', r
        assert r['Expires'] == expires, r
        assert r['Metadata'] == {'full': 'v'}, r
    assert s3.get_object(Bucket=B, Key='hd/x')['Body'].read() == b'not really gzip'

def max_keys_zero():
    s3.put_object(Bucket=B, Key='mk/x', Body=b'x')
    v2 = s3.list_objects_v2(Bucket=B, Prefix='mk/', MaxKeys=0)
    assert v2['KeyCount'] == 0 and not v2['IsTruncated'] and 'Contents' not in v2, v2
    v1 = s3.list_objects(Bucket=B, Prefix='mk/', MaxKeys=0)
    assert not v1['IsTruncated'] and 'Contents' not in v1, v1

def delete_over_1000_keys():
    s3.put_object(Bucket=B, Key='md/keep', Body=b'x')
    objects = [{'Key': 'md/keep'}] + [{'Key': 'md/%d' % i} for i in range(1000)]
    assert code(s3.delete_objects, Bucket=B, Delete={'Objects': objects}) == ('MalformedXML', 400)
    s3.head_object(Bucket=B, Key='md/keep')

def upload(key, sizes, **create):
    up = s3.create_multipart_upload(Bucket=B, Key=key, **create)['UploadId']
    parts = []
    for i, n in enumerate(sizes, 1):
        same = {k: v for k, v in create.items() if k == 'ChecksumAlgorithm'}
        r = s3.upload_part(Bucket=B, Key=key, UploadId=up, PartNumber=i, Body=bytes([i]) * n, **same)
        part = {'PartNumber': i, 'ETag': r['ETag']}
        for k in ('ChecksumCRC32', 'ChecksumSHA256'):
            if k in r: part[k] = r[k]
        parts.append(part)
    return up, {'Parts': parts}

def multipart_small_part():
    up, parts = upload('mp/small', [1024, 1024])
    assert code(s3.complete_multipart_upload, Bucket=B, Key='mp/small', UploadId=up, MultipartUpload=parts) == ('EntityTooSmall', 400)

def multipart_completed_twice():
    up, parts = upload('mp/twice', [5 * MiB, 10])
    first = s3.complete_multipart_upload(Bucket=B, Key='mp/twice', UploadId=up, MultipartUpload=parts)
    again = s3.complete_multipart_upload(Bucket=B, Key='mp/twice', UploadId=up, MultipartUpload=parts)
    assert first['ETag'] == again['ETag'] and first['ETag'].endswith('-2"'), (first, again)

def part_numbers():
    up, parts = upload('mp/parts', [5 * MiB, 10])
    s3.complete_multipart_upload(Bucket=B, Key='mp/parts', UploadId=up, MultipartUpload=parts)
    one = s3.get_object(Bucket=B, Key='mp/parts', PartNumber=1)
    assert one['ContentLength'] == 5 * MiB and one['PartsCount'] == 2, one
    assert one['Body'].read() == b'\x01' * (5 * MiB)
    two = s3.head_object(Bucket=B, Key='mp/parts', PartNumber=2)
    assert two['ContentLength'] == 10 and two['ContentRange'] == 'bytes 5242880-5242889/5242890', two
    assert s3.get_object(Bucket=B, Key='mp/parts', PartNumber=2)['Body'].read() == b'\x02' * 10
    assert code(s3.get_object, Bucket=B, Key='mp/parts', PartNumber=3)[1] == 416

def response_overrides():
    s3.put_object(Bucket=B, Key='ro/x', Body=b'x', ContentType='text/plain')
    expires = datetime.datetime(2031, 5, 6, 7, 8, 9, tzinfo=datetime.timezone.utc)
    r = s3.get_object(Bucket=B, Key='ro/x', ResponseContentType='application/json', ResponseContentLanguage='fr',
                      ResponseExpires=expires, ResponseCacheControl='no-cache',
                      ResponseContentDisposition='inline', ResponseContentEncoding='identity')
    assert (r['ContentType'], r['ContentLanguage'], r['CacheControl'], r['ContentDisposition'], r['ContentEncoding']) == \
        ('application/json', 'fr', 'no-cache', 'inline', 'identity'), r
    assert r['Expires'] == expires, r

def request_ids():
    try:
        s3.get_object(Bucket=B, Key='no/such')
        raise AssertionError('found')
    except ClientError as e:
        assert e.response['Error']['Code'] == 'NoSuchKey'
        assert e.response['ResponseMetadata']['RequestId'], e.response

def checksums():
    body = b'checked body'
    sha = base64.b64encode(hashlib.sha256(body).digest()).decode()
    r = s3.put_object(Bucket=B, Key='ck/x', Body=body, ChecksumAlgorithm='SHA256')
    assert r['ChecksumSHA256'] == sha, r
    h = s3.head_object(Bucket=B, Key='ck/x', ChecksumMode='ENABLED')
    assert h['ChecksumSHA256'] == sha, h
    up, parts = upload('ck/mp', [5 * MiB, 10], ChecksumAlgorithm='CRC32')
    done = s3.complete_multipart_upload(Bucket=B, Key='ck/mp', UploadId=up, MultipartUpload=parts)
    crcs = b''.join(base64.b64decode(p['ChecksumCRC32']) for p in parts['Parts'])
    want = base64.b64encode(zlib.crc32(crcs).to_bytes(4, 'big')).decode() + '-2'
    assert done['ChecksumCRC32'] == want, (done, want)
    assert s3.head_object(Bucket=B, Key='ck/mp', ChecksumMode='ENABLED')['ChecksumCRC32'] == want

def control_character_keys():
    # "\n" (or "\r", "\t") as a prefix or delimiter comes back as asked, in both listings; a key made of it
    # reaches the S3 layer (NoSuchKey) and is refused as a name the disk cannot store.
    s3.put_object(Bucket=B, Key='ctl/foo', Body=b'x')
    for list_call in (s3.list_objects, s3.list_objects_v2):
        for ctl in ('\n', '\r', '\t'):
            r = list_call(Bucket=B, Prefix=ctl)
            assert r['Prefix'] == ctl and 'Contents' not in r, r
        r = list_call(Bucket=B, Prefix='ctl/', Delimiter='\n')
        assert r['Delimiter'] == '\n' and [o['Key'] for o in r['Contents']] == ['ctl/foo'], r
    assert code(s3.get_object, Bucket=B, Key='\n') == ('NoSuchKey', 404)
    assert code(s3.head_object, Bucket=B, Key='ctl/\n')[1] == 404
    assert code(s3.put_object, Bucket=B, Key='\n', Body=b'x') == ('InvalidArgument', 400)

def conditional_complete():
    up, parts = upload('mc/x', [10])
    s3.complete_multipart_upload(Bucket=B, Key='mc/x', UploadId=up, MultipartUpload=parts, IfNoneMatch='*')
    etag = s3.head_object(Bucket=B, Key='mc/x')['ETag']
    up, parts = upload('mc/x', [20])
    assert code(s3.complete_multipart_upload, Bucket=B, Key='mc/x', UploadId=up, MultipartUpload=parts,
                IfNoneMatch='*') == ('PreconditionFailed', 412)
    assert code(s3.complete_multipart_upload, Bucket=B, Key='mc/x', UploadId=up, MultipartUpload=parts,
                IfMatch='"0123"') == ('PreconditionFailed', 412)
    assert s3.head_object(Bucket=B, Key='mc/x')['ContentLength'] == 10
    s3.complete_multipart_upload(Bucket=B, Key='mc/x', UploadId=up, MultipartUpload=parts, IfMatch=etag)
    assert s3.head_object(Bucket=B, Key='mc/x')['ContentLength'] == 20

def racing_conditional_writes():
    # One of the racers wins, and the object is its body with its content type and metadata.
    import threading
    for n in range(8):
        key, won = 'race/%d' % n, {}
        def put(i):
            try:
                s3.put_object(Bucket=B, Key=key, Body=b'body %d' % i, IfNoneMatch='*',
                              ContentType='text/x-%d' % i, Metadata={'who': str(i)})
                won[i] = True
            except ClientError as e:
                assert e.response['Error']['Code'] == 'PreconditionFailed', e.response
        racers = [threading.Thread(target=put, args=(i,)) for i in range(12)]
        for t in racers: t.start()
        for t in racers: t.join()
        assert len(won) == 1, won
        i = next(iter(won))
        h = s3.head_object(Bucket=B, Key=key)
        assert (h['ContentType'], h['Metadata']) == ('text/x-%d' % i, {'who': str(i)}), (i, h)
        assert s3.get_object(Bucket=B, Key=key)['Body'].read() == b'body %d' % i

def multipart_sha256():
    # The whole object's SHA-256 stated on completion is S3's checksum of the parts' checksums;
    # a wrong one, or a part without its checksum, fails. A part sent again counts as sent last.
    def sha(b): return base64.b64encode(hashlib.sha256(b).digest()).decode()
    up, parts = upload('ms/x', [5 * MiB, 10], ChecksumAlgorithm='SHA256')
    again = s3.upload_part(Bucket=B, Key='ms/x', UploadId=up, PartNumber=2, Body=b'again', ChecksumAlgorithm='SHA256')
    assert again['ChecksumSHA256'] == sha(b'again'), again
    parts['Parts'][1] = {'PartNumber': 2, 'ETag': again['ETag'], 'ChecksumSHA256': again['ChecksumSHA256']}
    whole = base64.b64encode(hashlib.sha256(base64.b64decode(parts['Parts'][0]['ChecksumSHA256']) +
                                            hashlib.sha256(b'again').digest()).digest()).decode() + '-2'
    assert code(s3.complete_multipart_upload, Bucket=B, Key='ms/x', UploadId=up, MultipartUpload=parts,
                ChecksumSHA256=sha(b'wrong') + '-2') == ('BadDigest', 400)
    bare = {'Parts': [{'PartNumber': p['PartNumber'], 'ETag': p['ETag']} for p in parts['Parts']]}
    assert code(s3.complete_multipart_upload, Bucket=B, Key='ms/x', UploadId=up, MultipartUpload=bare) == ('InvalidRequest', 400)
    done = s3.complete_multipart_upload(Bucket=B, Key='ms/x', UploadId=up, MultipartUpload=parts, ChecksumSHA256=whole)
    assert done['ChecksumSHA256'] == whole, (done, whole)
    assert s3.head_object(Bucket=B, Key='ms/x', ChecksumMode='ENABLED')['ChecksumSHA256'] == whole
    assert s3.get_object(Bucket=B, Key='ms/x', Range='bytes=-5')['Body'].read() == b'again'

def resent_part_finishing_last():
    # Part 1 sent twice, the first sending finishing last: the part is that one, and a
    # completion naming the other's ETag names no part.
    import http.client, urllib.parse
    up = s3.create_multipart_upload(Bucket=B, Key='rs/x')['UploadId']
    u = urllib.parse.urlparse(s3.meta.endpoint_url)
    first = http.client.HTTPConnection(u.hostname, u.port)
    first.putrequest('PUT', u.path + '/files/rs/x?partNumber=1&uploadId=' + up)
    first.putheader('Content-Length', '8')
    first.endheaders()
    first.send(b'AAAA')
    second = s3.upload_part(Bucket=B, Key='rs/x', UploadId=up, PartNumber=1, Body=b'BBBBBBBB')
    first.send(b'AAAA')
    r = first.getresponse()
    r.read()
    assert r.status == 200, r.status
    etag = r.getheader('ETag')
    assert [p['ETag'] for p in s3.list_parts(Bucket=B, Key='rs/x', UploadId=up)['Parts']] == [etag]
    stale = {'Parts': [{'PartNumber': 1, 'ETag': second['ETag']}]}
    assert code(s3.complete_multipart_upload, Bucket=B, Key='rs/x', UploadId=up, MultipartUpload=stale) == ('InvalidPart', 400)
    s3.complete_multipart_upload(Bucket=B, Key='rs/x', UploadId=up, MultipartUpload={'Parts': [{'PartNumber': 1, 'ETag': etag}]})
    assert s3.get_object(Bucket=B, Key='rs/x')['Body'].read() == b'AAAAAAAA'

failed = []
for case in [conditional_put, conditional_copy, copy_onto_itself, kept_headers, max_keys_zero,
             delete_over_1000_keys, multipart_small_part, multipart_completed_twice, part_numbers,
             response_overrides, request_ids, checksums, control_character_keys, conditional_complete,
             racing_conditional_writes, multipart_sha256, resent_part_finishing_last]:
    try:
        case()
    except Exception as e:
        failed.append('%s: %r' % (case.__name__, e))
if failed:
    sys.exit('\n'.join(failed))
)");
  // upload() fills part i with the byte i, so a read that crosses a part's border by one byte is
  // noticed. With parts of 5 MiB and 10 bytes, part 2 begins at 5242880 and ends at 5242889 of
  // 5242890. In conditional_complete the same upload is refused twice and then completed, so a
  // failed condition must not use up the upload. The message shown here lists each failed case by
  // its function's name.
  EXPECT_TRUE(st) << st.error().Message();
}

}  // namespace
}  // namespace netdisk::s3::s3test
