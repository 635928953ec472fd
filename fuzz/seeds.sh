#!/usr/bin/env bash
# fuzz/seeds.sh <dir>: writes the seed inputs of every fuzz target into
# <dir>/<target>/: the shared PDF corpus (../shared/corpus beside the
# repository, or FUZZ_SEED_DIR), the PDF regression inputs, the container
# test vectors, the fuzz regression inputs, the installer's config.json, and
# small generated forms, appearances, request bodies and logos.
set -euo pipefail
out="$1"
root="$(cd "$(dirname "$0")/.." && pwd)"
rm -rf "$out"
for t in fuzz_pdf_sign fuzz_pdf_verify fuzz_image fuzz_encbox fuzz_form fuzz_appearance fuzz_config fuzz_request_json fuzz_http; do
  mkdir -p "$out/$t"
  if [ -d "$root/tests/fuzz-regressions/$t" ]; then
    find "$root/tests/fuzz-regressions/$t" -type f ! -name '*.md' -exec cp -t "$out/$t" {} + 2>/dev/null || true
  fi
done

# PDFs
corpus="${FUZZ_SEED_DIR:-$root/../shared/corpus}"
if [ -d "$corpus" ]; then
  find "$corpus" -type f -name '*.pdf' -size -256k -exec cp --backup=numbered -t "$out/fuzz_pdf_sign" {} + 2>/dev/null || true
fi
find "$root/tests/pdfsign/regressions" -type f ! -name README.md -exec cp -t "$out/fuzz_pdf_sign" {} + 2>/dev/null || true
tiny="$out/fuzz_pdf_sign/tiny.pdf"
# The report reads the same PDFs, signed ones above all (its own seeds come
# from tests/fuzz-regressions/fuzz_pdf_verify above).
cp -n -t "$out/fuzz_pdf_verify" "$out"/fuzz_pdf_sign/* 2>/dev/null || true
printf '%%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%%%EOF\n' > "$tiny"

# logos
if command -v convert >/dev/null 2>&1; then
  convert -size 24x12 gradient:red-blue -alpha set -channel A -evaluate set 50% "$out/fuzz_image/rgba.png" 2>/dev/null || true
  convert -size 16x16 gradient:white-black -type Palette "$out/fuzz_image/palette.png" 2>/dev/null || true
  convert -size 16x16 gradient:navy-gold "$out/fuzz_image/logo.jpg" 2>/dev/null || true
fi
# A 1x1 PNG, written byte by byte so that no image tool is needed.
png1="$out/fuzz_image/one.png"
printf '\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\rIDATx\x9cc\xf8\x0f\x00\x00\x01\x01\x00\x05\x18\xd8N\x00\x00\x00\x00IEND\xaeB`\x82' > "$png1"

# containers
cp "$root"/tests/encbox/vectors/*.encbox "$out/fuzz_encbox/"

# appearance settings: first byte picks document, field and legacy position
app=0
appearance() {
  for pick in "$@"; do
    app=$((app + 1))
    { printf "\\x$(printf %02x "$pick")"; printf '%s' "$json"; } > "$out/fuzz_appearance/a$app"
  done
}
logo_b64="$(base64 -w0 "$png1")"
for json in \
  '{"default_style": "COMPACT"}' \
  '{"default_style": "FULL", "reason": "Aprobado", "location": "Salta"}' \
  '{"default_style": "LOGO", "signer_name": "Juan", "reason": "Aprobado", "location": "Córdoba", "image_base64": "data:image/png;base64,'"$logo_b64"'"}' \
  '{"default_style": "rare"}' \
  '{"x": 10, "y": 20, "w": 150, "h": 40, "page": 2, "default_style": "full", "page_width": "400", "page_height": 0}' \
  '{"x": "1.5", "y": 2, "w": 3, "h": 4, "signer_name": "Juan", "extra_text": "  uno  \n   \n\n  dos ", "show_date": false}' \
  '{"x": 0, "y": 0, "w": 300, "h": 90, "default_style": "logo", "image_base64": "'"$logo_b64"'"}' \
  '{"signer_name": "Otro", "reason": "R", "location": "L 100%", "extra_text": "%(signer)s %(ts)s"}' \
  '{"default_style": "COMPACT", "show_date": 0, "page": "-3"}' \
  ''; do
  appearance 0 5 10 15
done

# multipart forms: first byte picks the way in, then the Content-Type line
b="----QuelvarFuzzBoundary7MA4YWxk"
part() { printf -- '--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' "$b" "$1" "$2"; }
file_part() {
  printf -- '--%s\r\nContent-Disposition: form-data; name="%s"; filename="%s"\r\nContent-Type: %s\r\n\r\n' "$b" "$1" "$2" "$3"
  cat "$4"
  printf '\r\n'
}
cert_b64="$(base64 -w0 "$root/tests/encbox/vectors/alicia.crt.der")"
recipients='[{"cert_der_b64": "'"$cert_b64"'", "common_name": "Alicia"}]'
form() {  # form <first byte> <name> <parts...>
  local f="$out/fuzz_form/$2"
  { printf "\\x$(printf %02x "$1")multipart/form-data; boundary=%s\n" "$b"; cat; printf -- '--%s--\r\n' "$b"; } > "$f"
}
{ file_part file doc.pdf application/pdf "$tiny"; part pin 1234; part cert_fingerprint ab:cd;
  part appearance '{"default_style": "FULL", "reason": "Aprobado"}'; part tsa_url ''; part lock_document 1; } | form 3 sign-pdf
{ file_part file nota.txt text/plain "$root/installer/config.json"; part recipients_json "$recipients";
  part original_name nota.txt; } | form 4 encrypt
{ file_part file nota.txt text/plain "$root/installer/config.json"; part recipient_cert_der_b64 "$cert_b64";
  part recipient_name Alicia; } | form 4 encrypt-single
{ file_part file hola.encbox application/octet-stream "$root/tests/encbox/vectors/hola.encbox"; part pin 1234; } | form 5 decrypt
{ file_part file doc.pdf application/pdf "$tiny"; part pin 1234; part recipients_json "$recipients";
  part appearance_json '{"default_style": "LOGO"}'; } | form 6 sign-and-encrypt
{ file_part file dos.encbox application/octet-stream "$root/tests/encbox/vectors/dos-destinatarios.encbox"; part pin 1234;
  part recipients_json "$recipients"; part appearance_json '{"x": 1, "y": 2, "w": 3, "h": 4}'; } | form 7 decrypt-sign-encrypt
for f in "$out"/fuzz_form/*; do
  { printf '\x00'; tail -c +2 "$f"; } > "$f.parse"
done
printf '\x02\x10\x20\x30\x40abc\x00\x01\x02\x03defghij\x05\x06\x07\x08klmnop' > "$out/fuzz_form/round-trip"

# config.json: environment line ("#" for none), the Origin line, the file
cfg() { local n="$1"; shift; printf "$@" > "$out/fuzz_config/$n"; }
{ printf '#\nhttp://localhost:5050\n'; cat "$root/installer/config.json"; } > "$out/fuzz_config/installer"
cfg env ' https://a.example , ,https://b.example,\nhttps://b.example\n{"allowed_origins": []}'
cfg comma ',\nhttp://127.0.0.1:5050\n{}'
cfg blank '   \nhttps://app.quelvar.example/\n{"allowed_origins": null, "other": 1}'
cfg bad '#\nnull\n{"allowed_origins": "https://x.example"}'
cfg list '#\nHTTPS://QUELVAR.EXAMPLE\n{"allowed_origins": ["https://quelvar.example", ""]}'

# request JSON: first byte odd for the /sign-challenge body
rj() { local n="$1"; shift; printf "$@" > "$out/fuzz_request_json/$n"; }
rj challenge '\x01{"nonce": "bm9uY2U=", "pin": "1234", "cert_fingerprint": "AB:CD ef"}'
rj challenge-types '\x01{"nonce": 5, "pin": ["1234"], "cert_fingerprint": null}'
rj challenge-empty '\x01   '
rj nested '\x00[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]'
rj strings '\x00{"a": "[[[[\\"{{{", "b": [1, 2.5e300, -0, true, null, "\\u00f1\\ud83d\\ude00"]}'

# HTTP framing: first byte even for a head (the second sets the piece size),
# odd for a chunked body (second byte odd: with a Content-Length as well);
# the cases of the framing table on the wire
hs() { local n="$1"; shift; printf "$@" > "$out/fuzz_http/$n"; }
host='Host: 127.0.0.1:5099\r\n'
hs bodyless "\x00\x07POST /shutdown HTTP/1.1\r\n${host}Origin: https://evil.example\r\n\r\n"
hs pipelined "\x00\x01GET /status HTTP/1.1\r\n${host}\r\nGET /nope HTTP/1.1\r\n${host}\r\n"
hs both-framings "\x00\x05POST /sign-challenge HTTP/1.1\r\n${host}Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"
hs length-not-a-number "\x00\x03POST /sign-challenge HTTP/1.1\r\n${host}Content-Length: abc\r\n\r\n{}"
hs length-with-sign "\x00\x03POST /sign-challenge HTTP/1.1\r\n${host}Content-Length: +2\r\n\r\n{}"
hs length-twice "\x00\x09POST /sign-challenge HTTP/1.1\r\n${host}Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}"
hs length-list "\x00\x02POST /sign-challenge HTTP/1.1\r\n${host}Content-Length: 2, 2\r\n\r\n{}"
hs other-coding "\x00\x04POST /sign-challenge HTTP/1.1\r\n${host}Transfer-Encoding: gzip, chunked\r\n\r\n"
hs compressed "\x00\x04POST /sign-challenge HTTP/1.1\r\n${host}Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}"
hs folding "\x00\x11GET /status HTTP/1.1\r\n${host}X-A: 1\r\n  folded\r\n\r\n"
hs blank-colon "\x00\x11GET /status HTTP/1.1\r\nHost : 127.0.0.1:5099\r\n\r\n"
hs host-twice "\x00\x11GET /status HTTP/1.1\r\n${host}${host}\r\n"
hs nul-method "\x00\x11GE\x00T /status HTTP/1.1\r\n${host}\r\n"
hs no-host "\x00\x11GET /status HTTP/1.1\r\n\r\n"
hs http2 "\x00\x11GET /status HTTP/2.0\r\n${host}\r\n"
hs bare-lf "\x00\x01GET /status HTTP/1.1\nHost: 127.0.0.1:5099\n\n"
hs http10 "\x00\x11GET /status HTTP/1.0\r\n${host}\r\n"
hs absolute "\x00\x11GET http://evil.example:5099/status HTTP/1.1\r\n${host}\r\n"
hs expect "\x00\x11POST /sign-challenge HTTP/1.1\r\n${host}Expect: magic\r\nContent-Length: 2\r\n\r\n{}"
hs leading-lines "\x00\x02\r\n\r\nGET /status HTTP/1.1\r\n${host}\r\n"
hs chunked "\x01\x00"'2\r\n{}\r\n0\r\n\r\n'
hs chunked-extensions "\x01\x00"'3;name=value\r\nabc\r\n1 \r\nd\r\n0\r\nTrailer: x\r\n\r\n'
hs chunked-lf "\x01\x00"'2\n{}\n0\n\n'
hs chunked-and-length "\x01\x01"'2\r\n{}\r\n0\r\n\r\n'
hs chunked-short "\x01\x00"'ff\r\nabc'
hs chunked-huge "\x01\x00"'fffffffffffffff\r\nabc\r\n0\r\n\r\n'
