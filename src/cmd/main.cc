#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/run.h"

int main(int argc, char** argv) {
  // A closed pipe must surface as a write error, never kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  tervak::base::Status st = tervak::cmd::Run(args);
  if (!st.ok()) {
    std::cerr << "tervak-mcp: " << st.error().text() << std::endl;
    return 1;
  }
  std::cout.flush();
  return 0;
}
