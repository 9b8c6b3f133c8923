// cmd: the table of commands beyond help and version. Each command's own
// file adds its row here as it is built.
#ifndef TERVAK_CMD_COMMANDS_H_
#define TERVAK_CMD_COMMANDS_H_

#include <vector>

#include "cmd/dispatch.h"

namespace tervak::cmd {

// {name, handler} rows in dispatch order.
std::vector<Command> ExtraCommands();

}  // namespace tervak::cmd

#endif  // TERVAK_CMD_COMMANDS_H_
