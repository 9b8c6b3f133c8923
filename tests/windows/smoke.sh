#!/usr/bin/env bash
# The Windows program under Wine, driven as a client would: its version,
# and serve's handshake and tools/list, which must list the 26 tools the
# Linux program lists, byte for byte. Usage: smoke.sh <tervak-mcp.exe>
# <linux tervak-mcp>. A private Wine prefix under the exe's folder keeps the
# user's own untouched.
set -euo pipefail
exe=$1
linux=$2
export WINEPREFIX="$(cd "$(dirname "$exe")" && pwd)/wine-smoke-prefix"
export WINEDEBUG=-all
wineserver -p >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

version=$(wine "$exe" version | tr -d '\r')
[ "$version" = "$("$linux" version)" ] || { echo "version: $version" >&2; exit 1; }

requests='{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"smoke","version":"1"}}}
{"jsonrpc":"2.0","method":"notifications/initialized"}
{"jsonrpc":"2.0","id":2,"method":"tools/list"}'
app=$(mktemp -d)
trap 'rm -rf "$app"; wineserver -k >/dev/null 2>&1 || true' EXIT
windows_reply=$(printf '%s\n' "$requests" | TERVAK_MCP_APP_DATA="Z:$app" timeout 120 wine "$exe" serve | sed -n 2p)
linux_reply=$(printf '%s\n' "$requests" | TERVAK_MCP_APP_DATA="$app" timeout 60 "$linux" serve | sed -n 2p)
case "$windows_reply" in *$'\r'*) echo "serve wrote a carriage return" >&2; exit 1 ;; esac
[ "$windows_reply" = "$linux_reply" ] || { echo "tools/list differs from the Linux program's" >&2; exit 1; }
tools=$(printf '%s' "$windows_reply" | grep -o '"name":"[a-z_]*","title"' | wc -l)
[ "$tools" -eq 26 ] || { echo "tools/list has $tools tools" >&2; exit 1; }
echo "windows smoke: version $version, tools/list with $tools tools as on Linux"
