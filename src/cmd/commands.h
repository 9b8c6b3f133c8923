// cmd: the table of commands beyond help and version. Each command's own
// file adds its row here as it is built.
#ifndef TERVAK_CMD_COMMANDS_H_
#define TERVAK_CMD_COMMANDS_H_

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tervak::cmd {

using CommandHandler =
    std::function<base::Status(const std::vector<std::string>&)>;

// {name, handler} rows in dispatch order.
std::vector<std::pair<std::string_view, CommandHandler>> ExtraCommands();

}  // namespace tervak::cmd

#endif  // TERVAK_CMD_COMMANDS_H_
