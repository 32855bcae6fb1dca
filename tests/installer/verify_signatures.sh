#!/usr/bin/env bash
# The Authenticode signatures of the packaged programs and of the packages: each verifies against
# the CA that issued the signing certificate, and one changed byte, in a program's code or in the
# package's embedded cabinet, makes verification fail.
#   verify_signatures.sh <key folder> <packaged files> <msi>...
# <packaged files> is installer/<version>/bin of the build. The key folder's test CA is trusted
# when the build signed with the throw-away certificate; with a release certificate, the CA file
# named by LUMITROVE_SIGN_CA (default: the system's bundle).
set -euo pipefail
keys="$1" bin="$2"
shift 2
work="$(mktemp -d "${TMPDIR:-/tmp}/lt-sign.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

signer="$(cat "$keys/signer" 2>/dev/null || true)"
case "$signer" in
  test) ca="$keys/test-ca.pem" subject="CN=Lumitrove LOR Connector (test signature)" ;;
  release) ca="${LUMITROVE_SIGN_CA:-/etc/ssl/certs/ca-certificates.crt}" subject="" ;;
  *) fail "$keys/signer does not say how the build signed" ;;
esac

# verify <file>: osslsigncode's verdict with the CA above; its report in $work/verify.log.
verify() { osslsigncode verify -CAfile "$ca" -in "$1" >"$work/verify.log" 2>&1; }

# flip <file> <offset>: one byte changed in place.
flip() {
  local byte
  byte="$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')"
  printf "\\$(printf '%03o' $(( byte ^ 0x5a )))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

files=("$bin"/lumitrove-{lor,agent,patcher,tray,launch}.exe "$@")
for f in "${files[@]}"; do
  [ -f "$f" ] || fail "$f is missing"
  verify "$f" || { tail -20 "$work/verify.log" >&2; fail "$(basename "$f") does not verify"; }
  grep -q '^Signature verification: ok' "$work/verify.log" || fail "$(basename "$f"): no verified signature"
  if [ -n "$subject" ]; then
    grep -qF "Subject: /$subject" "$work/verify.log" || fail "$(basename "$f") is signed by another certificate"
  fi
done
echo "signed and verified: $(for f in "${files[@]}"; do basename "$f"; done | tr '\n' ' ')"

# A program with one byte of its code changed (the middle of the file, far from the signature at
# its end).
cp "$bin/lumitrove-lor.exe" "$work/changed.exe"
flip "$work/changed.exe" $(( $(stat -c %s "$work/changed.exe") / 2 ))
if verify "$work/changed.exe"; then fail "lumitrove-lor.exe with a changed byte still verifies"; fi
grep -q 'MISMATCH' "$work/verify.log" || fail "the changed program failed for another reason: $(tail -3 "$work/verify.log")"

# A package with one byte of its cabinet changed: a byte inside a stream's content, since the
# unused ends of the file's sectors are not signed.
msi="$1"
cp "$msi" "$work/changed.msi"
cab="$(grep -obUa 'MSCF' "$work/changed.msi" | head -1 | cut -d: -f1)"
[ -n "$cab" ] || fail "no cabinet found in $(basename "$msi")"
flip "$work/changed.msi" $(( cab + 64 ))
if verify "$work/changed.msi"; then fail "$(basename "$msi") with a changed byte still verifies"; fi
grep -q 'MISMATCH' "$work/verify.log" || fail "the changed package failed for another reason: $(tail -3 "$work/verify.log")"
echo "a changed byte breaks the signature of a program and of a package"
