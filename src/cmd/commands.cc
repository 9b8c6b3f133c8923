#include "cmd/commands.h"

#include "cmd/serve.h"

namespace tervak::cmd {

std::vector<Command> ExtraCommands() {
  return {
      {"serve", RunServer},
  };
}

}  // namespace tervak::cmd
