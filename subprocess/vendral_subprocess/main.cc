// The core daemon program: serves the control API on 127.0.0.1 and runs the daemons its
// client creates.
#include "p2p-vendral/logger/logger.h"
#include "subprocess/vendral_subprocess/app.h"

int main(int argc, char** argv) {
  int code = vendral::subprocess::Run(argc, argv);
  vendral::logger::Shutdown();
  return code;
}
