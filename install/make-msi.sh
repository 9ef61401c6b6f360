#!/usr/bin/env bash
# Builds the Korvel MSI package with wixl:
#   make-msi.sh x86|x64 VERSION FILES OUTPUT.msi
# FILES holds what the package installs: KorvelService.exe, KorvelCount.exe, KorvelClient.dll and
# sdk/ (include/korvel_client.h, lib/KorvelClient.lib).
# What wixl cannot express is added afterwards with msibuild: the PATH entry for the client (the
# Environment table and the actions that write and remove it), upgrades of the same version, and
# the refusal of an install folder outside Program Files.
set -euo pipefail
arch=$1 version=$2 files=$3 output=$4
here=$(cd "$(dirname "$0")" && pwd)
case $arch in
x86) program_files=ProgramFilesFolder win64=no ;;
x64) program_files=ProgramFiles64Folder win64=yes ;;
*) echo "make-msi: unknown architecture $arch" >&2; exit 2 ;;
esac

# wixl takes the files by relative paths.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -r "$files/." "$stage/"
cp "$here/korvel.wxs" "$stage/"
(cd "$stage" && wixl -a "$arch" -D Version="$version" -D ProgramFilesDir=$program_files -D Win64=$win64 \
  -o korvel.msi korvel.wxs)

# "=-*PATH": set on install, removed on uninstall, in the system environment; "[~];" appends.
printf 'Environment\tName\tValue\tComponent_\ns72\tl255\tL255\ts72\nEnvironment\tEnvironment\nClientPath\t=-*PATH\t[~];[INSTALLDIR]\tClient\n' \
  >"$stage/Environment.idt"
msiinfo export "$stage/korvel.msi" InstallExecuteSequence >"$stage/InstallExecuteSequence.idt"
printf 'RemoveEnvironmentStrings\t\t3300\nWriteEnvironmentStrings\t\t5200\n' >>"$stage/InstallExecuteSequence.idt"
# INSTALLDIR is a public property, so an administrator may ask for any folder, and a folder made
# elsewhere (on a data volume's root, say) inherits rights for every user to change files in it:
# the service, run as LocalSystem, and the folder put on the system PATH would be theirs. The
# package installs only below Program Files, which only administrators may change: a type 19
# custom action (an error that ends the install) once CostFinalize has resolved the folder, for
# any folder that does not start with a Program Files folder or that climbs out of one with "..".
# On 32-bit Windows ProgramFiles64Folder is not set, and a "starts with" test against an empty
# property is true: each folder counts only where it is set.
refuse='NOT Installed AND (NOT ((ProgramFilesFolder AND INSTALLDIR ~<< ProgramFilesFolder) OR (ProgramFiles64Folder AND INSTALLDIR ~<< ProgramFiles64Folder)) OR INSTALLDIR >< "..")'
printf 'RefuseInstallDirOutsideProgramFiles\t%s\t1001\n' "$refuse" >>"$stage/InstallExecuteSequence.idt"
msiinfo export "$stage/korvel.msi" CustomAction >"$stage/CustomAction.idt"
printf 'RefuseInstallDirOutsideProgramFiles\t19\t\t%s\t\n' \
  "Korvel installs only into a folder of Program Files, which only administrators may change; [INSTALLDIR] is not one." \
  >>"$stage/CustomAction.idt"
# The upgrade row finds versions up to this one, this one included (512: VersionMaxInclusive), so
# that a package of the same version replaces the installed one instead of installing beside it.
msiinfo export "$stage/korvel.msi" Upgrade | sed 's/\t1\t\tWIX_UPGRADE_DETECTED\(\r\?\)$/\t513\t\tWIX_UPGRADE_DETECTED\1/' >"$stage/Upgrade.idt"
grep -q '513.*WIX_UPGRADE_DETECTED' "$stage/Upgrade.idt" || { echo "make-msi: no upgrade row to extend" >&2; exit 1; }
(cd "$stage" && msibuild korvel.msi -i Environment.idt -i InstallExecuteSequence.idt -i Upgrade.idt -i CustomAction.idt)
mv "$stage/korvel.msi" "$output"
