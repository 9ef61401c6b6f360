#!/usr/bin/env bash
# Files that the session's user may not read, for the tests of whose rights a request is read
# with. Under Wine a file's access list is made from its Unix mode and owner: mode 000 grants
# SYSTEM alone, and another Unix user's file of mode 600 grants that user alone.
#   user_rights_fixtures.sh PREFIX
# Giving a file to another user needs root; without it the files are left out, and the tests that
# need them say they were skipped.
set -euo pipefail
dir=$(realpath -m "$1")/drive_c/korvel-rights
rm -rf "$dir"
if [ "$(id -u)" -ne 0 ]; then
  echo "left out: giving a file to another user needs root"
  exit 0
fi
mkdir -p "$dir"
printf 'a b c' >"$dir/readable.txt"
printf 'a b c' >"$dir/system-only.txt"
chmod 000 "$dir/system-only.txt"
printf 'a b c' >"$dir/other-user.txt"
chown nobody "$dir/other-user.txt"
chmod 600 "$dir/other-user.txt"
ls -l "$dir"
