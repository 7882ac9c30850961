// The cloud double as a program, for end-to-end runs of the desktop client:
//
//   tamsel_cloud_double --cert server.pem --key server.key [--listen 127.0.0.1:0]
//                       [--seed seed.json] [--admin-port 0] [--addr-file PATH] [--no-harmless-push]
//                       [--demo-services HOST] [--demo-ports HTTPS,DIRECTORY,STUN]
//                       [--members FILE]
//
// Once serving it writes "grpc=HOST:PORT" and "admin=127.0.0.1:PORT" to the address file (when
// given), with --demo-services also "https=", "directory=" and "stun=" (demo_services.h), prints
// "ready" and runs until SIGTERM or SIGINT. The address file is removed before
// anything else and then appears whole (written aside and renamed), so whoever waits for it
// never reads an earlier run's addresses or half a file. --demo-ports names the demo faces' ports
// (0: one the system picks). With --members the networks' members are read from FILE after the
// seed, when it exists, and written back to it when the double stops: a demo's cloud remembers
// who joined across its runs, as a real one does, and a client left running recovers by itself.

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/tools/cloud_double/admin.h"
#include "tests/tools/cloud_double/cloud_double.h"
#include "tests/tools/cloud_double/demo_services.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the file beside its place and renames it there: readers see the old file, none, or
// the whole new one.
bool WriteWhole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

int Usage() {
  std::cerr << "usage: tamsel_cloud_double --cert FILE --key FILE [--listen HOST:PORT] [--seed FILE]"
               " [--admin-port PORT] [--addr-file FILE] [--no-harmless-push] [--demo-services HOST]"
               " [--demo-ports HTTPS,DIRECTORY,STUN] [--members FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  clouddouble::CloudDouble::Options opts;
  std::string seedFile, addrFile, certFile, keyFile, demoHost, membersFile;
  int adminPort = 0;
  int demoPorts[3] = {0, 0, 0};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--cert") opts.certPem = ReadFile(certFile = next());
    else if (a == "--key") opts.keyPem = ReadFile(keyFile = next());
    else if (a == "--listen") opts.listen = next();
    else if (a == "--seed") seedFile = next();
    else if (a == "--admin-port") adminPort = std::atoi(next().c_str());
    else if (a == "--addr-file") addrFile = next();
    else if (a == "--no-harmless-push") opts.harmlessPushInterval = clouddouble::Duration(0);
    else if (a == "--demo-services") demoHost = next();
    else if (a == "--demo-ports") {
      const std::string v = next();
      if (std::sscanf(v.c_str(), "%d,%d,%d", &demoPorts[0], &demoPorts[1], &demoPorts[2]) != 3) return Usage();
    } else if (a == "--members") membersFile = next();
    else return Usage();
  }
  // An address file left by an earlier run would read as this run's.
  if (!addrFile.empty() && std::remove(addrFile.c_str()) != 0 && errno != ENOENT) {
    std::cerr << "cannot remove the old address file " << addrFile << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  if (opts.certPem.empty() || opts.keyPem.empty()) return Usage();

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts: only sigwait takes them

  // The seed is read before the server starts: a start that fails on it then has no server to
  // tear down on its way out.
  nlohmann::json seed = nlohmann::json::object();
  if (!seedFile.empty()) {
    seed = nlohmann::json::parse(ReadFile(seedFile), nullptr, false);
    if (seed.is_discarded()) {
      std::cerr << "seed: not JSON\n";
      return 1;
    }
  }
  auto d = clouddouble::CloudDouble::Start(opts);
  if (!d) {
    std::cerr << d.error().Message() << "\n";
    return 1;
  }
  if (!seedFile.empty()) {
    if (auto st = clouddouble::ApplySeed(**d, seed); !st) {
      std::cerr << st.error().Message() << "\n";
      (*d)->Stop();
      return 1;
    }
  }
  if (!membersFile.empty()) {
    if (auto text = ReadFile(membersFile); !text.empty()) {
      auto kept = nlohmann::json::parse(text, nullptr, false);
      base::Status st = kept.is_discarded() ? base::Fail("not JSON") : (*d)->RestoreMembers(kept);
      if (!st) std::cerr << "members " << membersFile << " left aside: " << st.error().Message() << "\n";
    }
  }
  auto admin = clouddouble::AdminServer::Start(**d, adminPort);
  if (!admin) {
    std::cerr << admin.error().Message() << "\n";
    return 1;
  }
  std::string addresses = "grpc=" + (*d)->Address() + "\nadmin=127.0.0.1:" + std::to_string((*admin)->Port()) + "\n";
  std::unique_ptr<clouddouble::DemoServices> demo;
  if (!demoHost.empty()) {
    auto started = clouddouble::DemoServices::Start(
        {.certFile = certFile, .keyFile = keyFile, .host = demoHost, .versions = seed.value("versions", nlohmann::json::array()),
         .httpsPort = demoPorts[0], .directoryPort = demoPorts[1], .stunPort = demoPorts[2]});
    if (!started) {
      std::cerr << started.error().Message() << "\n";
      return 1;
    }
    demo = std::move(*started);
    addresses += "https=" + demo->HttpsAddress() + "\ndirectory=" + demo->DirectoryAddress() + "\nstun=" + demo->StunAddress() + "\n";
  }
  if (!addrFile.empty() && !WriteWhole(addrFile, addresses)) {
    std::cerr << "cannot write the address file " << addrFile << "\n";
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  demo.reset();
  admin->reset();
  (*d)->Stop();
  if (!membersFile.empty() && !WriteWhole(membersFile, (*d)->MembersJSON().dump(1) + "\n")) {
    std::cerr << "cannot write the members file " << membersFile << "\n";
    return 1;
  }
  return 0;
}
