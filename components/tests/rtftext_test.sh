#!/usr/bin/env bash
# koa-rtftext on documents written by LibreOffice and by hand gives the expected plain text, and
# reports a malformed document as an error. lo_sample.rtf was written by LibreOffice 7.4 from
# lo_sample.html: soffice --headless --infilter=HTML --convert-to "rtf:Rich Text Format" lo_sample.html
# Usage: rtftext_test.sh <koa-rtftext> <data folder>
set -u
tool="$1"
data="$2"
fail=0
for rtf in "$data"/*.rtf; do
  want="${rtf%.rtf}.txt"
  [ -f "$want" ] || continue
  if ! "$tool" "$rtf" 2>/dev/null | diff -u "$want" -; then
    echo "FAIL: $(basename "$rtf")"
    fail=1
  fi
done
if "$tool" "$data/unbalanced.rtf" >/dev/null 2>"${TMPDIR:-/tmp}/rtftext_err.$$"; then
  echo "FAIL: an unbalanced document was not reported"
  fail=1
elif ! grep -q "closing brace" "${TMPDIR:-/tmp}/rtftext_err.$$"; then
  echo "FAIL: unclear error: $(cat "${TMPDIR:-/tmp}/rtftext_err.$$")"
  fail=1
fi
rm -f "${TMPDIR:-/tmp}/rtftext_err.$$"
"$tool" >/dev/null 2>&1 && { echo "FAIL: no file accepted"; fail=1; }
[ "$fail" -eq 0 ] && echo ok
exit "$fail"
