# Shared steps of the benchmark scripts, sourced after `set -eu`:
#   . "$root/bench/common/run-lib.sh"

# need_built FILE...: stops (exit 2) at the first that is not built; a
# program must be executable, a module (*.so) only there.
need_built() {
  for f in "$@"; do
    case "$f" in
      *.so) [ -e "$f" ] ;;
      *) [ -x "$f" ] ;;
    esac || { echo "missing $f: build first (cmake --build --preset default)" >&2; exit 2; }
  done
}

# bench_work_with_inputs MIB: a temporary folder in `work`, removed when the
# script ends, holding the signing benchmarks' input PDFs of about MIB MiB
# (make_inputs.py). Needs `root`.
bench_work_with_inputs() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  python3 "$root/bench/pdfsign/make_inputs.py" "$work" "$1" >/dev/null
}

# bench_key_pair WORK: an RSA 2048 key and a self-signed certificate for 30
# days, WORK/key.pem and WORK/cert.pem.
bench_key_pair() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1/key.pem" -out "$1/cert.pem" -days 30 \
    -subj "/CN=Quelvar Bench" 2>/dev/null
}

# bench_token WORK: an empty SoftHSM2 token "bench" (user PIN 123456) under
# WORK/tokens, with SOFTHSM2_CONF and HELPER_PKCS11_MODULES exported for it.
bench_token() {
  mkdir -p "$1/tokens"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$1/tokens" > "$1/softhsm2.conf"
  export SOFTHSM2_CONF="$1/softhsm2.conf" HELPER_PKCS11_MODULES=/usr/lib/softhsm/libsofthsm2.so
  softhsm2-util --init-token --free --label bench --pin 123456 --so-pin 12345678 >/dev/null
}

# bench_token_import KEY.p8 CERT.der ID LABEL: a key and its certificate on
# the token of bench_token.
bench_token_import() {
  softhsm2-util --import "$1" --token bench --label "$4" --id "$3" --pin 123456 >/dev/null
  pkcs11-tool --module "$HELPER_PKCS11_MODULES" --token-label bench --login --pin 123456 \
    --write-object "$2" --type cert --id "$3" --label "$4" >/dev/null 2>&1
}

# bench_options "NAME..." ARG...: each `--NAME VALUE` among the arguments
# sets the variable NAME (its default set before); any other argument stops
# the script (exit 2).
bench_options() {
  names=$1
  shift
  while [ $# -gt 0 ]; do
    name=${1#--}
    case " $names " in
      *" $name "*) [ "$1" != "$name" ] || { echo "unknown option $1" >&2; exit 2; } ;;
      *) echo "unknown option $1" >&2; exit 2 ;;
    esac
    eval "$name=\$2"
    shift 2
  done
}
