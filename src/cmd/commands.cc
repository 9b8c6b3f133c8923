#include "cmd/commands.h"

#include "cmd/approve.h"
#include "cmd/clients.h"
#include "cmd/serve.h"

namespace tervak::cmd {

std::vector<Command> ExtraCommands() {
  return {
      {"serve", RunServer},
      {"approve", RunApprove},
      {"clients", RunClients},
  };
}

}  // namespace tervak::cmd
