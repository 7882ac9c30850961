// The core daemon program: serves the control API on 127.0.0.1 and runs the daemons its
// client creates.
#include "base/fd.h"
#include "p2p-vendral/logger/logger.h"
#include "subprocess/vendral_subprocess/app.h"

int main(int argc, char** argv) {
  // What strangers may hold on every listener adds up to more than the 1,024 descriptors a
  // desktop session hands down; the rest of the hard limit is this daemon's to use.
  (void)base::RaiseDescriptorLimit();
  int code = vendral::subprocess::Run(argc, argv);
  vendral::logger::Shutdown();
  return code;
}
