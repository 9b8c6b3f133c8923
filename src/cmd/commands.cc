#include "cmd/commands.h"

namespace tervak::cmd {

std::vector<std::pair<std::string_view, CommandHandler>> ExtraCommands() {
  return {};
}

}  // namespace tervak::cmd
