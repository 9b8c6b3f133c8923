#include <iostream>
#include <string>
#include <vector>

#include "cmd/run.h"
#include "platform/env.h"
#include "platform/runtime.h"

int main(int argc, char** argv) {
  // A closed pipe must surface as a write error, never kill the process.
  tervak::platform::IgnoreBrokenPipes();
  tervak::cmd::Invocation inv = tervak::cmd::Invocation::On(
      tervak::platform::Env::Default(), std::vector<std::string>(argv + 1, argv + argc), std::cin,
      std::cout, std::cerr);
  return tervak::cmd::Main(inv);
}
