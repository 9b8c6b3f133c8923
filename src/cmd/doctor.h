// cmd: the `doctor` command: how the installation looks from this process,
// as text or as one JSON line. It only reads.
#ifndef TERVAK_CMD_DOCTOR_H_
#define TERVAK_CMD_DOCTOR_H_

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "cmd/invocation.h"
#include "json/value.h"

namespace tervak::cmd {

// One AI client's state as the doctor shows it: `name` and `status` for
// the text form; `report` is the client's whole status record for the
// JSON form (when it is null, {"name","status"} stands in).
struct DoctorClient {
  std::string name;
  std::string status;
  json::Value report;
};

// The known clients' reports, in table order, for the executable at this
// absolute path (empty when it cannot be resolved). Never fails: problems
// are statuses.
using DoctorClients =
    std::function<std::vector<DoctorClient>(Invocation& inv, const std::string& executable)>;

// No words: false; exactly "--json": true. Error: "unexpected arguments:
// %s" with the words joined by spaces.
base::Result<bool> ParseJSONFlag(const std::vector<std::string>& args);

// `tervak-mcp doctor [--json]`. Without `clients` the client list is empty.
// Errors: the base folder's ("resolve user configuration directory: %w");
// with --json also the executable path's, unchanged. An unreadable bridge
// is reported in the output, not as an error.
Handler DoctorCommand(DoctorClients clients = {});

}  // namespace tervak::cmd

#endif  // TERVAK_CMD_DOCTOR_H_
