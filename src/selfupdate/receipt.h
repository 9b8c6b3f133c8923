// selfupdate: the installer receipt, which records the installed executable
// and its SHA-256, kept true across a replacement of that executable.
#ifndef TERVAK_SELFUPDATE_RECEIPT_H_
#define TERVAK_SELFUPDATE_RECEIPT_H_

#include <optional>
#include <string>

#include "base/result.h"
#include "platform/env.h"

namespace tervak::selfupdate {

// A receipt that named the installed executable with its hash when it was
// captured; only such a receipt is ever rewritten.
struct Receipt {
  std::string directory;      // <config>/Tervak/MCP/installer
  std::string executable;     // the installed executable's absolute path
  std::string previous_hash;  // its SHA-256 at capture time

  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// <user config folder>/Tervak/MCP/installer. Error: the Env's
// UserConfigDir error.
base::Result<std::string> ReceiptDirectory(platform::Env& env);

// The SHA-256 of a regular file (no link followed) in 64 lower-case hex
// digits. Errors: the Lstat error, "runtime must be a regular file", the
// read error.
base::Result<std::string> FileHash(platform::Env& env, const std::string& path);

// Reads the receipt for `executable`. Nothing (no error) when the folder or
// one of runtime.path and runtime.sha256 is missing, when runtime.path does
// not name `executable` exactly, or when runtime.sha256 is not exactly its
// current hash (white space around either is ignored). Errors: a link
// among the three, "installer receipt must not be a symbolic link"; other
// Lstat, read and hash failures unwrapped.
base::Result<std::optional<Receipt>> Capture(platform::Env& env, const std::string& executable);

// Rewrites runtime.sha256 with the executable's hash now (the digest and a
// line feed, atomically, 0600) when the receipt still holds what Capture
// saw; runtime.path is never written. Nothing to do without a receipt.
// Errors: "installer receipt changed to a symbolic link during update",
// "installer receipt changed during update; preserving it" (nothing
// written), Lstat, read, hash and write failures unwrapped.
base::Status Refresh(platform::Env& env, const std::optional<Receipt>& receipt);

}  // namespace tervak::selfupdate

#endif  // TERVAK_SELFUPDATE_RECEIPT_H_
