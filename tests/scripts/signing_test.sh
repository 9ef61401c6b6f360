#!/usr/bin/env bash
# The signed release, with a throwaway CA and certificates made here with openssl (no key is kept):
#   - tools/release.sh --sign with a code-signing certificate: every program, DLL and MSI package
#     of the archive verifies against the CA (osslsigncode verify), and one byte changed fails;
#   - Wine's WinVerifyTrust on a signed program (the CA in the prefix's root store), an unsigned
#     one and a changed one; where Wine's verdict differs from what Windows says, the test says so
#     and keeps osslsigncode's;
#   - the signed x86 package installs under Wine's msiexec, and its service answers;
#   - what stops the release, each with its message and no archive: no password file, a wrong
#     password, a certificate that cannot sign code, a missing certificate, a timestamp server
#     that cannot be reached; and without --sign, an archive that says it is unsigned.
#   signing_test.sh PREFIX SOURCE_DIR VERSION VERIFY_TRUST_EXE UNSIGNED_EXE
set -euo pipefail
prefix=$(realpath -m "$1") source=$2 version=$3 verify_trust=$4 unsigned=$5
. "$source/tests/scripts/script_support.sh"
work=$(mktemp -d)
package="$work/out/Korvel-$version/Korvel-$version-x86.msi"
cleanup() {
  [ -f "$package" ] && "$WINE64" msiexec /x "$(winpath "$package")" /qn </dev/null >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# The throwaway CA, a code-signing certificate it issued, and a TLS server's, which cannot sign code.
printf 'test-password\n' >password.txt
printf 'not-the-password\n' >wrong.txt
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Korvel Test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl x509 -in ca.pem -outform der -out ca.cer
issue() { # issue NAME EXTENDED_KEY_USAGE: NAME.pfx, protected by password.txt
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=Korvel Test $1" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n' "$2" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  openssl pkcs12 -export -inkey "$1.key" -in "$1.pem" -certfile ca.pem -passout file:password.txt -out "$1.pfx"
}
issue publisher codeSigning
issue server serverAuth

release() { "$source/tools/release.sh" --no-build "$@" 2>&1; }
verified() { osslsigncode verify -CAfile "$work/ca.pem" -in "$1" >/dev/null 2>&1; }
# refused NAME TEXT ARGS...: the release stops, says TEXT, and leaves no archive
refused() {
  local name=$1 text=$2 out status=0
  shift 2
  rm -rf "$work/refused"
  out=$(release --out "$work/refused" "$@") || status=$?
  if [ "$status" -ne 0 ] && [[ "$out" == *"$text"* ]] && [ ! -e "$work/refused" ]; then
    echo "ok   $name: $out"
  else
    echo "FAIL $name: status $status, output: $out"
    failures=$((failures + 1))
  fi
}
export KORVEL_SIGN_PASSWORD_FILE=$work/password.txt
KORVEL_SIGN_PASSWORD_FILE=$work/wrong.txt refused "a wrong password" "the password is wrong" --sign publisher.pfx
KORVEL_SIGN_PASSWORD_FILE= refused "no password file" "KORVEL_SIGN_PASSWORD_FILE must name" --sign publisher.pfx
refused "a certificate that cannot sign code" "not a code-signing certificate" --sign server.pfx
refused "a missing certificate" "does not exist" --sign missing.pfx
# Port 9 of this machine's loopback: nothing listens there.
refused "a timestamp server that cannot be reached" "signing KorvelService.exe failed" \
  --sign publisher.pfx --timestamp http://127.0.0.1:9/
out=$(release --out "$work/unsigned")
check "without --sign, an archive that says it is unsigned" \
  [ -s "$work/unsigned/Korvel-$version.zip" -a -n "$(echo "$out" | grep 'is unsigned')" ]

out=$(release --out "$work/out" --sign publisher.pfx) || { echo "FAIL the signed release: $out"; exit 1; }
echo "ok   the signed release: $out"
(cd "$work/out" && cmake -E tar xf "Korvel-$version.zip")
tree=$work/out/Korvel-$version
for file in x86/KorvelService.exe x86/KorvelCount.exe x86/KorvelClient.dll x64/KorvelService.exe \
  x64/KorvelCount.exe x64/KorvelClient.dll "Korvel-$version-x86.msi" "Korvel-$version-x64.msi"; do
  check "$file verifies against the CA" verified "$tree/$file"
done
# The packages hold the signed programs: the one the x64 package installs is signed too.
mkdir -p msi-x64
msiextract -C msi-x64 "$tree/Korvel-$version-x64.msi" >/dev/null
check "the x64 package's service program verifies" verified "$(find msi-x64 -name KorvelService.exe | head -n 1)"
# The Node.js package carries the signed DLLs.
mkdir -p npm && tar xzf "$tree/korvel-client-$version.tgz" -C npm
check "the Node.js package's DLLs verify" eval 'verified npm/package/dll/x64/KorvelClient.dll && verified npm/package/dll/x86/KorvelClient.dll'
cp "$tree/x64/KorvelCount.exe" changed.exe
size=$(stat -c %s changed.exe)
printf '\x5a' | dd of=changed.exe bs=1 seek=$((size / 3)) conv=notrunc status=none
cmp -s changed.exe "$tree/x64/KorvelCount.exe" && printf '\xa5' | dd of=changed.exe bs=1 seek=$((size / 3)) conv=notrunc status=none
check "a signed program with one byte changed fails" eval '! verified changed.exe'
check "an unsigned program has no signature" eval '! verified "$unsigned"'

# Windows' own verdict, as Wine gives it. Windows: 0 for the signed program, TRUST_E_NOSIGNATURE
# (0x800b0100) for the unsigned one, TRUST_E_BAD_DIGEST (0x80096010) for the changed one.
cp "$unsigned" unsigned.exe
verdicts=$("$WINE64" "$verify_trust" "$(winpath "$work/ca.cer")" "$(winpath "$tree/x64/KorvelCount.exe")" \
  "$(winpath "$work/unsigned.exe")" "$(winpath "$work/changed.exe")" </dev/null 2>&1 | tr -d '\r')
echo "$verdicts" | sed 's/^/     WinVerifyTrust: /'
trust() { # trust NAME FILE WINDOWS_VERDICT
  local got
  got=$(echo "$verdicts" | FILE=$2 awk '$1 == ENVIRON["FILE"] { print $2 }')
  if [ "$got" = "$3" ]; then
    echo "ok   WinVerifyTrust on $1: $got, as on Windows"
  elif [ -z "$got" ]; then
    echo "FAIL WinVerifyTrust on $1: no verdict"
    failures=$((failures + 1))
  else
    echo "note WinVerifyTrust on $1: Wine says $got where Windows says $3; osslsigncode's verdict stands"
  fi
}
trust "the signed program" "$(winpath "$tree/x64/KorvelCount.exe")" 0x00000000
trust "the unsigned program" "$(winpath "$work/unsigned.exe")" 0x800b0100
trust "the changed program" "$(winpath "$work/changed.exe")" 0x80096010

# The signed shipping package installs, and its service answers.
"$WINE64" sc delete "Korvel service" </dev/null >/dev/null 2>&1 || true
status=0
"$WINE64" msiexec /i "$(winpath "$package")" /qn </dev/null >/dev/null 2>&1 || status=$?
check "the signed x86 package installs" [ "$status" = 0 ]
mkdir -p "$prefix/drive_c/korvel-tests"
printf 'signed and sound' >"$prefix/drive_c/korvel-tests/signed.txt"
reply=
for _ in $(seq 50); do
  reply=$("$WINE64" 'C:\Program Files (x86)\Korvel\KorvelCount.exe' 'C:\korvel-tests\signed.txt' </dev/null 2>/dev/null | tr -d '\r') && break
  sleep 0.1
done
check "  and its signed service answers" [ "$reply" = 'C:\korvel-tests\signed.txt: 2' ]
check "  with the signed program installed" verified "$prefix/drive_c/Program Files (x86)/Korvel/KorvelService.exe"

echo "signing: $failures failed"
[ "$failures" -eq 0 ]
