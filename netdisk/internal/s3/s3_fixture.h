// The S3 face's test fixture: netdisk_serve as its own program (its standard error read with
// its output), the third-party S3 clients from Debian (awscli, s3cmd, rclone, boto3) pointed at
// it with a made-up key pair, and hand-made requests for what the clients never send.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <random>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/http_client.h"
#include "netdisk/internal/s3/payload.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/python.h"
#include "tests/support/xdisplay.h"

namespace netdisk::s3::s3test {

namespace fs = std::filesystem;
using vendral::testsupport::Exec;
using vendral::testsupport::LineProcess;
using vendral::testsupport::Output;
using vendral::testsupport::ReadAll;
using vendral::testsupport::RunPython;
using vendral::testsupport::TempDir;
using vendral::testsupport::WriteAll;

inline std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

inline std::string Digest(std::string_view data, const EVP_MD* md) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(sum), len);
}

// No file of the disk's or the S3 layer's temporary names anywhere below `dir`.
inline bool NoTemporaries(const std::string& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().starts_with(".netdisk-")) return false;
  return true;
}

class S3 : public ::testing::Test {
 protected:
  void SetUp() override {
    // Through a shell, so that what the disk logs reaches the lines read here.
    auto p = LineProcess::Start({"sh", "-c", "exec \"$0\" \"$@\" 2>&1", NETDISK_SERVE, "--data", tmp_ / "data", "--port", "0"});
    ASSERT_TRUE(p) << p.error().Message();
    serve_ = std::move(*p);
    auto line = serve_->WaitFor([](const std::string& l) { return l.starts_with("port "); });
    ASSERT_TRUE(line);
    port_ = line->substr(5);
    ASSERT_TRUE(serve_->WaitFor("ready"));
    WriteAll(tmp_ / "rclone.conf", "[d]\ntype = s3\nprovider = Other\naccess_key_id = made\nsecret_access_key = up\n"
                                   "endpoint = " + Endpoint() + "\n");
    WriteAll(tmp_ / "s3cmd.cfg", "[default]\naccess_key = made\nsecret_key = up\nhost_base = 127.0.0.1:" + port_ +
                                     "/s3\nhost_bucket = 127.0.0.1:" + port_ + "/s3\nuse_https = False\n");
  }

  // What the disk printed (its log, a sanitizer's report) belongs to a failure's story.
  void TearDown() override {
    if (HasFailure() && serve_)
      for (const auto& l : serve_->Lines()) std::cerr << "netdisk_serve: " << l << '\n';
  }

  std::string Endpoint() const { return "http://127.0.0.1:" + port_ + "/s3"; }
  std::string Files() const { return tmp_ / "data/files"; }
  std::string Url(const std::string& path) const { return Endpoint() + path; }

  // A third-party tool with a made-up key pair and none of the machine's CA settings.
  std::vector<std::string> Tool(std::vector<std::string> argv) const {
    std::vector<std::string> full = {"env", "-u", "AWS_CA_BUNDLE", "AWS_ACCESS_KEY_ID=made",
                                     "AWS_SECRET_ACCESS_KEY=up", "AWS_DEFAULT_REGION=us-east-1",
                                     "HOME=" + tmp_.path()};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }
  base::Status Aws(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"aws", "--endpoint-url", Endpoint()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Exec(Tool(argv));
  }
  base::Status Rclone(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"rclone", "--config", tmp_ / "rclone.conf", "--s3-no-check-bucket"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Exec(Tool(argv));
  }
  base::Status S3cmd(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"s3cmd", "-c", tmp_ / "s3cmd.cfg"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Exec(Tool(argv));
  }
  // `script` runs with `s3`, a boto3 client of the disk, and `args` in sys.argv[1:].
  base::Status Boto(const std::string& script, const std::vector<std::string>& args = {}) const {
    std::string prog = "import boto3, botocore, sys\n"
                       "s3 = boto3.client('s3', endpoint_url='" + Endpoint() +
                       "', aws_access_key_id='made', aws_secret_access_key='up', region_name='us-east-1',"
                       " config=botocore.config.Config(s3={'addressing_style': 'path'}))\n" + script;
    std::vector<std::string> argv = {"python3", "-c", prog};
    argv.insert(argv.end(), args.begin(), args.end());
    return Exec(Tool(argv));
  }

  base::HttpResponse Do(const std::string& method, const std::string& path, std::string body = "",
                        base::HttpHeaders headers = {}) {
    base::HttpRequest req;
    req.method = method;
    req.url = Url(path);
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto r = http_.Do(base::Background(), req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : base::HttpResponse{};
  }

  TempDir tmp_;
  std::unique_ptr<LineProcess> serve_;
  std::string port_;
  base::HttpClient http_;
};

}  // namespace netdisk::s3::s3test
