#!/usr/bin/env bash
# The MSI package under Wine's msiexec, in the test prefix: install, a request through the
# installed client, an upgrade to a newer version, uninstall, and the two failures an
# administrator meets: uninstalling what is not installed, and installing over a "Korvel service"
# that another means installed.
#   msi_test.sh PREFIX SOURCE_DIR PACKAGE.msi ARCH VERSION FILES [windows32]
# FILES is the folder of what the package installs, as make-msi.sh takes it. With windows32 (a
# prefix of 32-bit Windows, where every Wine process is emulated on some machines), only what
# differs there from the package under WoW64: the refused folders, the default folder, the
# service installed there answering, and the uninstall.
set -euo pipefail
prefix=$(realpath -m "$1") source=$2 package=$3 arch=$4 version=$5 files=$6 scope=${7:-all}
. "$source/tools/wine-env.sh"
export WINEPREFIX=$prefix
wine_for_prefix "$WINEPREFIX"
# The x86 package goes to Program Files (x86) on 64-bit Windows, and to Program Files on 32-bit
# Windows (a 32-bit prefix), which has no other.
case $arch,$WINE in
x86,"$WINE64") installed_dir="$prefix/drive_c/Program Files (x86)/Korvel" windows_dir='C:\Program Files (x86)\Korvel' ;;
*) installed_dir="$prefix/drive_c/Program Files/Korvel" windows_dir='C:\Program Files\Korvel' ;;
esac
failures=0
check() { # check NAME COMMAND...: passes when the command succeeds
  local name=$1
  shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}
# Only the low 8 bits of msiexec's status reach the shell: 1603 shows as 67, 1605 as 69.
msiexec_status() { local status=0; "$WINE" msiexec "$@" </dev/null >/dev/null 2>&1 || status=$?; echo $status; }
sc_state() { "$WINE" sc query "Korvel service" </dev/null 2>/dev/null | tr -d '\r' | sed -n 's/ *STATE *: [0-9]* *//p'; }
service_value() {
  "$WINE" reg query 'HKLM\System\CurrentControlSet\Services\Korvel service' /v "$1" </dev/null 2>/dev/null |
    tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"
}
system_path() {
  "$WINE" reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH </dev/null 2>/dev/null | tr -d '\r'
}
# The installed client, by its path: Wine's msiexec leaves an empty entry in PATH when it removes
# one, and Wine's cmd stops its PATH search at an empty entry, so after the first uninstall in a
# prefix cmd would no longer find it (Windows does neither).
installed_client() { "$WINE" "$windows_dir\\KorvelCount.exe" "$@" </dev/null 2>&1 | tr -d '\r'; }
# The version a product is registered with, by its product code; "" when it is not installed.
view=/reg:32
[ "$arch" = x86 ] || view=/reg:64
[ "$WINE" = "$WINE64" ] || view= # 32-bit Windows has one view
product_code() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" { print $2 }'; }
registered_version() {
  "$WINE" reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$1" /v DisplayVersion $view \
    </dev/null 2>/dev/null | tr -d '\r' | sed -n 's/^ *DisplayVersion *REG_SZ *//p'
}
wait_running() {
  for _ in $(seq 100); do [ "$(sc_state)" = RUNNING ] && return 0; sleep 0.1; done
  return 1
}

work=$(mktemp -d)
packages=("$package")
if [ "$scope" = all ]; then
  # A newer package whose service program differs from this one's by a marker after its image.
  newer_version=${version%.*}.$((${version##*.} + 1))
  cp -r "$files" "$work/files"
  printf 'korvel-newer-build' >>"$work/files/KorvelService.exe"
  "$source/install/make-msi.sh" "$arch" "$newer_version" "$work/files" "$work/newer.msi"
  packages+=("$work/newer.msi")
fi
remove_all() {
  for msi in "${packages[@]}"; do msiexec_status /x "$(winpath "$msi")" /qn >/dev/null; done
  "$WINE" sc delete "Korvel service" </dev/null >/dev/null 2>&1 || true
}
trap 'remove_all; rm -rf "$work"' EXIT
remove_all
mkdir -p "$prefix/drive_c/korvel-msi"
printf 'a b c' >"$prefix/drive_c/korvel-msi/three-words.txt"
file='C:\korvel-msi\three-words.txt'

old_code=$(product_code "$package")
[ "$scope" != all ] || new_code=$(product_code "$work/newer.msi")

if [ "$scope" = all ]; then
# What goes wrong first. Windows' msiexec ends an uninstall of what is not installed with 1605;
# Wine's ends it with 0. Either way nothing may change.
status=$(msiexec_status /x "$(winpath "$package")" /qn)
check "uninstalling what is not installed: 1605 (Wine: 0), nothing changes" \
  [ \( "$status" = 69 -o "$status" = 0 \) -a -z "$(registered_version "$old_code")" -a -z "$(sc_state)" ]
"$WINE" sc create "Korvel service" binPath= 'C:\elsewhere\KorvelService.exe' </dev/null >/dev/null 2>&1
check "installing over a service installed by other means: 1603" [ "$(msiexec_status /i "$(winpath "$package")" /qn)" = 67 ]
check "  the other service is left as it was" [ "$(service_value ImagePath)" = 'C:\elsewhere\KorvelService.exe' ]
check "  nothing is installed" [ ! -e "$installed_dir" ]
"$WINE" sc delete "Korvel service" </dev/null >/dev/null 2>&1
fi
# A folder outside Program Files would inherit rights for users to change the service's program.
for folder in 'C:\anywhere\' 'C:\Program Files\..\anywhere\'; do
  check "installing into $folder: 1603" [ "$(msiexec_status /i "$(winpath "$package")" "INSTALLDIR=$folder" /qn)" = 67 ]
  check "  nothing is installed" [ ! -e "$prefix/drive_c/anywhere" -a -z "$(sc_state)" -a -z "$(registered_version "$old_code")" ]
done

# Install.
check "install" [ "$(msiexec_status /i "$(winpath "$package")" /qn)" = 0 ]
check "  the service runs" wait_running
check "  the product is registered as $version" [ "$(registered_version "$old_code")" = "$version" ]
if [ "$scope" = all ]; then
check "  as its own process, started automatically, as LocalSystem" \
  [ "$(service_value Type)" = 0x10 -a "$(service_value Start)" = 0x2 -a "$(service_value ObjectName)" = LocalSystem ]
check "  with its description" [ -n "$(service_value Description)" ]
fi
# Windows Installer writes the service's path itself, from the component's key file, in quotes
# when the ServiceInstall row has no arguments; Wine's msiexec writes it without quotes. So the
# package is checked for what it asks, and the path for being the installed program.
service_row() { msiinfo export "$package" ServiceInstall | tr -d '\r' | awk -F'\t' '$1 == "KorvelService"'; }
check "  the package asks for the key file's path alone: no arguments of its own" \
  [ "$(service_row | cut -f11)" = "" -a "$(service_row | cut -f12)" = Service ]
check "  from Program Files\\Korvel (Wine: unquoted; Windows Installer quotes it)" \
  [ "$(service_value ImagePath | tr -d '"')" = "$windows_dir\\KorvelService.exe" ]
check "  the client is on the PATH" grep -qF "$windows_dir" <(system_path)
check "  the installed client is answered" [ "$(installed_client "$file")" = "$file: 2" ]
[ "$scope" != all ] || check "  and says its version" [ "$(installed_client --version)" = "KorvelCount $version" ]
check "  the client library beside it" cmp -s "$files/KorvelClient.dll" "$installed_dir/KorvelClient.dll"
check "  the header in sdk\\include" cmp -s "$files/sdk/include/korvel_client.h" "$installed_dir/sdk/include/korvel_client.h"
check "  the import library in sdk\\lib" cmp -s "$files/sdk/lib/KorvelClient.lib" "$installed_dir/sdk/lib/KorvelClient.lib"

installed_product=$package installed_code=$old_code
if [ "$scope" = all ]; then
# Upgrade in place.
check "install the newer version over it" [ "$(msiexec_status /i "$(winpath "$work/newer.msi")" /qn)" = 0 ]
check "  the service runs" wait_running
check "  its program is the newer one" cmp -s "$work/files/KorvelService.exe" "$installed_dir/KorvelService.exe"
check "  and answers" [ "$(installed_client "$file")" = "$file: 2" ]
# Judged once the older product's removal, a second msiexec of Wine's, has settled (up to 10 s).
one_product() { [ "$(registered_version "$new_code")" = "$newer_version" -a -z "$(registered_version "$old_code")" ]; }
settled_one_product() { for _ in $(seq 50); do one_product && return 0; sleep 0.2; done; return 1; }
check "  one product: the newer one, the older gone" settled_one_product
installed_product=$work/newer.msi installed_code=$new_code
fi

# Uninstall.
check "uninstall" [ "$(msiexec_status /x "$(winpath "$installed_product")" /qn)" = 0 ]
check "  no service" [ -z "$(sc_state)" ]
check "  no product" [ -z "$(registered_version "$installed_code")" ]
check "  no files" [ ! -e "$installed_dir" ]
check "  not on the PATH" eval '! grep -qF "$windows_dir" <(system_path)'
check "  the log is kept" grep -q "three-words.txt" "$prefix/drive_c/logfile.log"

echo "msi: $failures failed"
[ "$failures" -eq 0 ]
