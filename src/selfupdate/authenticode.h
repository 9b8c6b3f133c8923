// selfupdate: the verify step of a Windows release: the downloaded
// executable must carry an Authenticode signature that Windows judges
// valid, asked of PowerShell's Get-AuthenticodeSignature.
#ifndef TERVAK_SELFUPDATE_AUTHENTICODE_H_
#define TERVAK_SELFUPDATE_AUTHENTICODE_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"

namespace tervak::selfupdate {

// The script PowerShell runs. The path reaches it only through the
// child's environment, so no path can change the command.
inline constexpr std::string_view kAuthenticodeScript =
    "if ((Get-AuthenticodeSignature -LiteralPath $env:TERVAK_UPDATE_BINARY).Status -ne 'Valid') "
    "{ exit 1 }";

// How long PowerShell may take: a cold start and the certificate checks
// take seconds, a hung one must not hold the update for ever.
inline constexpr std::chrono::minutes kAuthenticodeTimeout{2};

// Runs Windows PowerShell, never found by a PATH search but as
// %SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe, with "-NoProfile",
// "-NonInteractive", "-Command" and kAuthenticodeScript, our environment
// plus TERVAK_UPDATE_BINARY=`path`. Exit status 0 passes; anything else
// fails closed with "Authenticode verification failed: %s": what
// PowerShell printed (both streams, white space around them trimmed) or,
// when it printed nothing, why it did not pass: the start error (no
// PowerShell), "powershell.exe exited with status %d", "powershell.exe did
// not finish within 2m0s", "%SystemRoot% is not set", "%SystemRoot% is not
// an absolute path".
base::Status VerifyAuthenticode(platform::Env& env, const std::string& path);

}  // namespace tervak::selfupdate

#endif  // TERVAK_SELFUPDATE_AUTHENTICODE_H_
