/*
 * Lists the program's extra command rows, each a name and a handler. None carries usage text, so
 * Dispatch treats them as unlisted: no --help of their own, and never suggested for a mistyped
 * word.
 */
#include "cmd/commands.h"

#include "cmd/approve.h"
#include "cmd/clients.h"
#include "cmd/doctor.h"
#include "cmd/lifecycle.h"
#include "cmd/serve.h"
#include "cmd/update.h"

namespace tervak::cmd {

std::vector<Command> ExtraCommands() {
  return {
      {"serve", RunServer},        {"approve", RunApprove},
      {"clients", RunClients},     {"doctor", DoctorCommand(RegistryClients)},
      {"update", UpdateCommand()}, {"_complete-update", CompleteUpdateCommand()},
      {"lifecycle", RunLifecycle},
  };
}

}  // namespace tervak::cmd
