#!/usr/bin/env bash
# Fixtures that only Linux can make in the test prefix:
#   - C:\korvel-rights: files that the session's user may not read. Under Wine a file's access
#     list is made from its Unix mode and owner: mode 000 grants SYSTEM alone, another Unix
#     user's file of mode 600 grants that user alone, and of mode 644 lets Everyone read it.
#     Giving a file to another user needs root; without it the folder is left out, and the tests
#     that need it say they were skipped.
#   - C:\korvel-tree: a folder tree for KorvelCount /s, with a symbolic link that leads back up
#     the tree (a loop, if it were followed).
#   - C:\korvel-names: files whose names Windows' reading of a typed path changes (trailing space
#     or dot, device names), as any program can make them on Windows through "\\?\" paths; each
#     holds its own number of spaces. deep\ holds one whose exact forms are all too long.
#   linux_fixtures.sh PREFIX
set -euo pipefail
c=$(realpath -m "$1")/drive_c

tree=$c/korvel-tree
rm -rf "$tree"
mkdir -p "$tree/sub1/deeper" "$tree/Sub0" "$tree/empty"
printf 'a b' >"$tree/a.txt"
printf 'a b c' >"$tree/b.log"
printf 'a b c d' >"$tree/sub1/c.txt"
printf 'a b c d e' >"$tree/sub1/deeper/d.txt"
printf 'a b c d e f' >"$tree/Sub0/e.txt"
# A name outside the code page, which a request carries by its short form.
printf 'a b c d e f g' >"$tree/sub1/$(printf '\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e').txt"
ln -s .. "$tree/sub1/loop"

names=$c/korvel-names
rm -rf "$names"
mkdir -p "$names"
printf '  ' >"$names/a.txt"
printf '       ' >"$names/a.txt "
printf '    ' >"$names/b.txt."
printf '   ' >"$names/nul"
printf '     ' >"$names/com1.log"
deep=$names/deep/folder-number-1/folder-number-2/folder-number-3/folder-number-4/folder-number-5/folder-number-6
mkdir -p "$deep"
printf ' ' >"$deep/x.txt "

rights=$c/korvel-rights
rm -rf "$rights"
if [ "$(id -u)" -ne 0 ]; then
  echo "left out: giving a file to another user needs root"
  exit 0
fi
mkdir -p "$rights"
printf 'a b c' >"$rights/readable.txt"
printf 'a b c' >"$rights/system-only.txt"
chmod 000 "$rights/system-only.txt"
printf 'a b c' >"$rights/other-user.txt"
chown nobody "$rights/other-user.txt"
chmod 600 "$rights/other-user.txt"
printf 'a b c' >"$rights/everyone.txt"
chown nobody "$rights/everyone.txt"
chmod 644 "$rights/everyone.txt"
