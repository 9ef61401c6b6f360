#!/usr/bin/env bash
# The client library as a developer gets it: makes the release archive from the shipping 32-bit
# build (and the 64-bit one beside it), then builds programs against the archive's sdk/ alone and
# runs them, with the archive's KorvelClient.dll beside them, against the archive's 32-bit service
# under Wine's service manager:
#   - count_with_dll.c, in C with MinGW's gcc, as a 32-bit and a 64-bit program (the 64-bit one is
#     served by the 32-bit service, as on 64-bit Windows);
#   - msvc_check.c, with clang for the MSVC targets and lld-link, MSVC's way of linking;
# both against the one import library, KorvelClient.lib, which serves MinGW's linker and MSVC's.
#   - both C programs again once the service has stopped.
#   sdk_test.sh PREFIX SOURCE_DIR WIN32_BUILD VERSION HELPER_EXE
set -euo pipefail
prefix=$(realpath -m "$1") source=$2 win32_build=$3 version=$4 helper=$5
. "$source/tests/scripts/script_support.sh"

work=$(mktemp -d)
helpers=()
cleanup() {
  remove_service
  for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The archive, as tools/release.sh makes it, unpacked.
(cd "$win32_build" && cpack --config CPackConfig.cmake -B "$work/pack" >/dev/null)
(cd "$work" && cmake -E tar xf "pack/Korvel-$version.zip")
archive=$work/Korvel-$version
check "the archive holds the SDK" [ -s "$archive/sdk/include/korvel_client.h" -a -s "$archive/sdk/lib/x86/KorvelClient.lib" \
  -a -s "$archive/sdk/lib/x64/KorvelClient.lib" -a -s "$archive/x86/KorvelClient.dll" -a -s "$archive/x64/KorvelClient.dll" ]

mkdir -p "$prefix/drive_c/korvel-sdk"
printf 'a b c d' >"$prefix/drive_c/korvel-sdk/three.txt"
printf 'x  y' >"$prefix/drive_c/korvel-sdk/two.txt"
rm -f "$prefix/drive_c/korvel-sdk/missing.txt"

remove_service
sc create "Korvel service" binPath= "$(winpath "$archive/x86/KorvelService.exe")" >/dev/null
sc start "Korvel service" >/dev/null
check "the archive's 32-bit service runs" wait_state RUNNING

# A pipe that never sends, one for each program's last check.
silent_pipe() {
  local out=$work/$1.out
  "$WINE64" "$helper" pipe "\\\\.\\pipe\\korvel-sdk-$1" silent </dev/null >"$out" 2>&1 &
  helpers+=($!)
  for _ in $(seq 100); do grep -q ready "$out" 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

for arch in x86 x64; do
  case $arch in
  x86) triplet=i686-w64-mingw32 msvc_target=i686-pc-windows-msvc machine=i386 exit_process=ExitProcess@4 ;;
  x64) triplet=x86_64-w64-mingw32 msvc_target=x86_64-pc-windows-msvc machine=i386:x86-64 exit_process=ExitProcess ;;
  esac
  out=$work/$arch
  mkdir -p "$out"
  cp "$archive/$arch/KorvelClient.dll" "$out/"

  check "$arch: a C program builds with MinGW's gcc against the SDK's header and KorvelClient.lib" \
    "$triplet-gcc" -std=c11 -Wall -Wextra -Werror -I "$archive/sdk/include" "$source/tests/programs/sdk/count_with_dll.c" \
    -L "$archive/sdk/lib/$arch" -lKorvelClient -o "$out/count_with_dll.exe"
  check "$arch: a silent pipe for its last check" silent_pipe "$arch"
  check "$arch: it is served by the 32-bit service" "$WINE64" "$out/count_with_dll.exe" "$version" \
    'C:\korvel-sdk\three.txt' 3 'C:\korvel-sdk\two.txt' 2 'C:\korvel-sdk\missing.txt' "\\\\.\\pipe\\korvel-sdk-$arch"

  # MSVC's side: an object of the MSVC ABI linked by an MSVC-compatible linker with the .lib.
  printf 'LIBRARY kernel32.dll\nEXPORTS\n    %s\n' "$exit_process" >"$out/kernel32.def"
  llvm-dlltool -m "$machine" -d "$out/kernel32.def" -l "$out/kernel32.lib" -k
  check "$arch: a program builds with clang and lld-link against KorvelClient.lib" \
    bash -c 'clang --target="$1" -O1 -c -I "$2/sdk/include" "$3" -o "$4/msvc_check.obj" &&
      lld-link /nologo /entry:Start /subsystem:console /nodefaultlib /out:"$4/msvc_check.exe" "$4/msvc_check.obj" \
        "$2/sdk/lib/$5/KorvelClient.lib" "$4/kernel32.lib"' _ "$msvc_target" "$archive" "$source/tests/programs/sdk/msvc_check.c" "$out" "$arch"
  status=0
  "$WINE64" "$out/msvc_check.exe" </dev/null >/dev/null 2>&1 || status=$?
  check "$arch: and counts 3 spaces (exit status $status)" [ "$status" = 3 ]
done

sc stop "Korvel service" >/dev/null || true # the state below tells
check "the service stops" wait_state STOPPED
for arch in x86 x64; do
  check "$arch: the C program is told the service is not running" \
    "$WINE64" "$work/$arch/count_with_dll.exe" stopped 'C:\korvel-sdk\three.txt'
done

echo "sdk: $failures failed"
[ "$failures" -eq 0 ]
