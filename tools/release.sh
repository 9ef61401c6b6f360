#!/usr/bin/env bash
# Makes the release archive, build/release/Korvel-VERSION.zip: both MSI packages, the 32-bit and
# 64-bit programs and client library with the install scripts, the client library's SDK, and
# README-Windows.txt. Builds what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
cmake --preset win64 >/dev/null
cmake --build --preset win64 --target korvel_service korvel_count korvel_client_dll korvel_client_import_lib korvel_msi
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target korvel_service korvel_count korvel_client_dll korvel_client_import_lib korvel_msi
(cd build/win32 && cpack --config CPackConfig.cmake)
ls -l build/release/*.zip
