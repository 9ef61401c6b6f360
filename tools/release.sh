#!/usr/bin/env bash
# Makes the release archive, build/release/Korvel-VERSION.zip: both MSI packages, the 32-bit and
# 64-bit programs and client library with the install scripts, the client library's SDK, the
# korvel-client Node.js package (an npm tarball with both DLLs inside), and README-Windows.txt.
# Builds what it needs.
#   tools/release.sh [--sign CERT.pfx [--timestamp URL]] [--out DIR] [--no-build]
# --sign signs every program and DLL of both builds and both MSI packages with the certificate
# (Authenticode, SHA-256, osslsigncode); the MSI packages are made again from the signed programs,
# then signed themselves. The certificate's password is read from the file that the environment
# variable KORVEL_SIGN_PASSWORD_FILE names; it is never taken from the command line. --timestamp
# passes a timestamp server's URL (RFC 3161) on to the signing. Without --sign the release is
# unsigned, and says so. --no-build packs what the builds hold (the tests use it).
# Nothing is written to the archive's place unless every step succeeded.
set -euo pipefail
fail() { echo "release: $*" >&2; exit 1; }
# Files named on the command line, and the password file, are taken from the caller's folder.
cert= timestamp= out= build=yes
while [ $# -gt 0 ]; do
  case $1 in
  --sign) [ $# -ge 2 ] || fail "--sign needs a certificate file (CERT.pfx)"; cert=$(realpath -m "$2"); shift 2 ;;
  --timestamp) [ $# -ge 2 ] || fail "--timestamp needs a URL"; timestamp=$2; shift 2 ;;
  --out) [ $# -ge 2 ] || fail "--out needs a folder"; out=$(realpath -m "$2"); shift 2 ;;
  --no-build) build=; shift ;;
  *) fail "unknown argument '$1'; usage: tools/release.sh [--sign CERT.pfx [--timestamp URL]] [--out DIR] [--no-build]" ;;
  esac
done
[ -z "$timestamp" ] || [ -n "$cert" ] || fail "--timestamp goes with --sign"
password=${KORVEL_SIGN_PASSWORD_FILE:+$(realpath -m "$KORVEL_SIGN_PASSWORD_FILE")}
cd "$(dirname "$0")/.."
root=$PWD
out=${out:-$root/build/release}

# The certificate is checked before anything is built: it must open with the password and be
# meant for signing code.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -n "$cert" ]; then
  [ -f "$cert" ] || fail "the certificate $cert does not exist"
  [ -n "$password" ] || fail "KORVEL_SIGN_PASSWORD_FILE must name the file that holds the certificate's password"
  [ -r "$password" ] || fail "the password file $password (KORVEL_SIGN_PASSWORD_FILE) cannot be read"
  # Older PKCS#12 files use algorithms that OpenSSL 3 keeps in its legacy provider.
  openssl pkcs12 -in "$cert" -passin "file:$password" -nokeys -clcerts -out "$work/cert.pem" 2>/dev/null ||
    openssl pkcs12 -legacy -in "$cert" -passin "file:$password" -nokeys -clcerts -out "$work/cert.pem" 2>/dev/null ||
    fail "$cert cannot be opened: the password is wrong, or it is not a PKCS#12 (.pfx) file"
  openssl x509 -in "$work/cert.pem" -noout -ext extendedKeyUsage 2>/dev/null | grep -q 'Code Signing' ||
    fail "$cert is not a code-signing certificate (its extended key usage lacks Code Signing)"
fi

if [ -n "$build" ]; then
  tools/install-deps.sh
  for preset in win64 win32; do
    cmake --preset $preset >/dev/null
    cmake --build --preset $preset --target korvel_service korvel_count korvel_client_dll korvel_client_import_lib korvel_msi
  done
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/win32/CMakeCache.txt)
[ -n "$version" ] || fail "build/win32 holds no configured build; run without --no-build"
name=Korvel-$version

package_version=$(sed -n 's/^  "version": "\(.*\)",$/\1/p' client/node/package.json)
[ "$package_version" = "$version" ] || fail "client/node/package.json has version $package_version, the project $version"

# The archive as CPack makes it from the builds, unpacked to add to it.
(cd build/win32 && cpack --config CPackConfig.cmake -B "$work/pack" >/dev/null) || fail "cpack failed"
(cd "$work" && cmake -E tar xf "pack/$name.zip")
tree=$work/$name

if [ -n "$cert" ]; then
  sign() { # sign FILE: signs it in place
    local args=(sign -pkcs12 "$cert" -readpass "$password" -h sha256 -n Korvel)
    [ -z "$timestamp" ] || args+=(-ts "$timestamp")
    osslsigncode "${args[@]}" -in "$1" -out "$1.signed" >"$work/sign.log" 2>&1 ||
      fail "signing $(basename "$1") failed: $(tail -n 3 "$work/sign.log" | tr '\n' ' ')"
    mv "$1.signed" "$1"
  }
  for arch in x86 x64; do
    for file in "$tree/$arch/KorvelService.exe" "$tree/$arch/KorvelCount.exe" "$tree/$arch/KorvelClient.dll"; do
      sign "$file"
    done
    # The package is made again from the signed programs, then signed itself.
    files=$work/msi-$arch
    mkdir -p "$files/sdk/include" "$files/sdk/lib"
    cp "$tree/$arch/KorvelService.exe" "$tree/$arch/KorvelCount.exe" "$tree/$arch/KorvelClient.dll" "$files/"
    cp "$tree/sdk/include/korvel_client.h" "$files/sdk/include/"
    cp "$tree/sdk/lib/$arch/KorvelClient.lib" "$files/sdk/lib/"
    install/make-msi.sh "$arch" "$version" "$files" "$tree/$name-$arch.msi" >"$work/msi.log" 2>&1 ||
      fail "making the signed $arch package failed: $(tail -n 3 "$work/msi.log" | tr '\n' ' ')"
    sign "$tree/$name-$arch.msi"
  done
fi

# The Node.js package, with the DLLs of the archive (the signed ones, when the release is signed).
stage=$work/npm/korvel-client
mkdir -p "$stage/dll/x64" "$stage/dll/x86"
cp client/node/package.json client/node/index.js client/node/index.d.ts client/node/README.md "$stage/"
cp "$tree/x64/KorvelClient.dll" "$stage/dll/x64/"
cp "$tree/x86/KorvelClient.dll" "$stage/dll/x86/"
(cd "$stage" && npm pack --pack-destination "$tree" >"$work/npm.log" 2>&1) ||
  fail "npm pack of the Node.js package failed: $(tail -n 3 "$work/npm.log" | tr '\n' ' ')"

# The archive, moved into its place only now.
(cd "$work" && cmake -E tar cf "$name.zip" --format=zip "$name")
mkdir -p "$out"
mv "$work/$name.zip" "$out/$name.zip"
if [ -n "$cert" ]; then
  echo "release: $out/$name.zip, signed with $(openssl x509 -in "$work/cert.pem" -noout -subject)"
else
  echo "release: $out/$name.zip is unsigned (tools/release.sh --sign CERT.pfx signs it)"
fi
