#include "cmd/commands.h"

#include "cmd/serve.h"

namespace tervak::cmd {

std::vector<std::pair<std::string_view, CommandHandler>> ExtraCommands() {
  return {
      {"serve", RunServer},
  };
}

}  // namespace tervak::cmd
