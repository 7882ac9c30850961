// The cloud double as a program, for end-to-end runs of the desktop client:
//
//   tamsel_cloud_double --cert server.pem --key server.key [--listen 127.0.0.1:0]
//                       [--seed seed.json] [--admin-port 0] [--addr-file PATH] [--no-harmless-push]
//
// Once serving it writes "grpc=HOST:PORT" and "admin=127.0.0.1:PORT" to the address file (when
// given), prints "ready" and runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/tools/cloud_double/admin.h"
#include "tests/tools/cloud_double/cloud_double.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Usage() {
  std::cerr << "usage: tamsel_cloud_double --cert FILE --key FILE [--listen HOST:PORT] [--seed FILE]"
               " [--admin-port PORT] [--addr-file FILE] [--no-harmless-push]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  clouddouble::CloudDouble::Options opts;
  std::string seedFile, addrFile;
  int adminPort = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--cert") opts.certPem = ReadFile(next());
    else if (a == "--key") opts.keyPem = ReadFile(next());
    else if (a == "--listen") opts.listen = next();
    else if (a == "--seed") seedFile = next();
    else if (a == "--admin-port") adminPort = std::atoi(next().c_str());
    else if (a == "--addr-file") addrFile = next();
    else if (a == "--no-harmless-push") opts.harmlessPushInterval = clouddouble::Duration(0);
    else return Usage();
  }
  if (opts.certPem.empty() || opts.keyPem.empty()) return Usage();

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts: only sigwait takes them

  auto d = clouddouble::CloudDouble::Start(opts);
  if (!d) {
    std::cerr << d.error().Message() << "\n";
    return 1;
  }
  if (!seedFile.empty()) {
    auto seed = nlohmann::json::parse(ReadFile(seedFile), nullptr, false);
    if (seed.is_discarded()) {
      std::cerr << "seed: not JSON\n";
      return 1;
    }
    if (auto st = clouddouble::ApplySeed(**d, seed); !st) {
      std::cerr << st.error().Message() << "\n";
      return 1;
    }
  }
  auto admin = clouddouble::AdminServer::Start(**d, adminPort);
  if (!admin) {
    std::cerr << admin.error().Message() << "\n";
    return 1;
  }
  if (!addrFile.empty()) {
    std::ofstream(addrFile) << "grpc=" << (*d)->Address() << "\nadmin=127.0.0.1:" << (*admin)->Port() << "\n";
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  admin->reset();
  (*d)->Stop();
  return 0;
}
