# shellcheck shell=bash
# shellcheck disable=SC2034  # sets variables that bench/send and bench/get read
# What bench/send and bench/get share: set-up, the test service, timing and the printed figures.
# Sourced, not run. Nothing here asserts a time: the scripts print what they measured.

set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

GIB=1073741824

# Installs what building and measuring needs (and the Debian packages named), as scripts/install-deps does,
# then builds the two programs.
# shellcheck disable=SC2120  # its arguments are optional
bench_build() {
  scripts/install-deps
  local wanted=(time curl "$@") missing=() p
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
  cmake -S . -B build -DVELMORIX_SANITIZE=OFF >/dev/null
  cmake --build build -j 8 --target velmorix velmorix_provision -- --no-print-directory >/dev/null
}

# A temporary folder, one provisioned account and the test service on plain HTTP; all gone on exit. With
# the argument `nginx`, an nginx stores the parts and serves the streams (see nginx_start).
# Sets work, server, key and bearer.
# shellcheck disable=SC2120  # its arguments are optional
bench_start_service() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/velmorix-bench.XXXXXX")
  service=
  nginx_pid=
  trap 'bench_stop' EXIT
  export APPDATA="$work/appdata"
  unset VELMORIX_KEY VELMORIX_SERVER
  local storage=()
  if [[ ${1:-} == nginx ]]; then
    nginx_start
    storage=(--storage-base "$storage_base" --storage-root "$storage_root")
  fi
  build/tests/velmorix_provision > "$work/account.json"
  /usr/bin/python3 tests/service/service.py --port-file "$work/port" --account "$work/account.json" \
    --lifetime 14400 "${storage[@]}" 2>"$work/service.log" &
  service=$!
  for _ in $(seq 100); do [[ -s "$work/port" ]] && break; sleep 0.1; done
  if [[ ! -s "$work/port" ]]; then
    echo "the test service did not start:" >&2
    cat "$work/service.log" >&2
    exit 1
  fi
  server="http://127.0.0.1:$(cat "$work/port")"
  key=$(account_member api_key)
  bearer=$(account_member bearer)
  export VELMORIX_KEY="$key"
}

bench_stop() {
  local pid
  for pid in "${service:-}" "${nginx_pid:-}"; do
    if [[ -n $pid ]]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}

# An nginx on a free port of 127.0.0.1, run as this user, with everything it writes under $work/nginx.
# PUT /put/PATH stores the body at $storage_root/PATH and answers 200 (the DAV module answers 201 or 204,
# which a storage must not, so the echo module runs the DAV PUT as a subrequest); GET /get/PATH serves
# $storage_root/PATH with Range. tests/service/nginx_storage.py relies on this layout.
# Sets nginx_pid, storage_base and storage_root.
nginx_start() {
  local dir=$work/nginx port location
  storage_root=$dir/root
  mkdir -p "$storage_root/files" "$dir/temp"
  echo ready > "$storage_root/files/ready"
  port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  {
    echo "daemon off;"
    echo "worker_processes 4;"
    echo "pid $dir/nginx.pid;"
    echo "error_log $dir/error.log warn;"
    echo "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;"
    ((EUID != 0)) || echo "user $(id -un) $(id -gn);"
    echo "events { worker_connections 512; }"
    echo "http {"
    echo "  access_log off;"
    echo "  sendfile on;"
    echo "  tcp_nopush on;"
    echo "  keepalive_requests 100000;"
    for location in client_body proxy fastcgi uwsgi scgi; do
      echo "  ${location}_temp_path $dir/temp;"
    done
    echo "  server {"
    echo "    listen 127.0.0.1:$port;"
    # Parts are at most 16 blocks with their tags; the bench's own uploads (files/) have no limit.
    for location in "parts/ 16777472" "files/ 0"; do
      echo "    location /put/${location% *} {"
      echo "      limit_except PUT { deny all; }"
      echo "      client_max_body_size ${location#* };"
      echo "      client_body_in_file_only on;"
      echo "      echo_read_request_body;"
      echo "      echo_subrequest PUT /dav\$uri;"
      echo "    }"
    done
    echo "    location /dav/put/ {"
    echo "      internal;"
    echo "      alias $storage_root/;"
    echo "      dav_methods PUT;"
    echo "      create_full_put_path on;"
    echo "      client_max_body_size 0;"
    echo "    }"
    echo "    location /get/ {"
    echo "      limit_except GET { deny all; }"
    echo "      alias $storage_root/;"
    echo "    }"
    echo "  }"
    echo "}"
  } > "$dir/nginx.conf"
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  nginx_pid=$!
  storage_base="http://127.0.0.1:$port"
  for _ in $(seq 100); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "$storage_base/get/files/ready") == 200 ]] && return 0
    sleep 0.1
  done
  echo "nginx did not start:" >&2
  cat "$dir/error.log" >&2
  exit 1
}

account_member() {
  /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$work/account.json" "$1"
}

# Drops every transfer the service holds, so the next large one does not sit beside the last in its memory.
service_reset() {
  curl -sS --fail -o /dev/null -X POST -H 'content-type: application/json' -d '{}' "$server/_test/reset"
}

# BYTES of AES-CTR key stream (a fixed key over zeros): fast enough that making the file costs little, and
# not compressible. Made before any clock starts.
make_file() {
  local path=$1 bytes=$2
  head -c "$bytes" < <(openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f \
    -iv 00000000000000000000000000000000 -in /dev/zero 2>/dev/null) > "$path"
  if [[ $(stat -c %s "$path") != "$bytes" ]]; then
    echo "could not make $path of $bytes bytes" >&2
    exit 1
  fi
}

# The sealed length of a stream of BYTES plaintext bytes: a 16-byte tag per 1 MiB block, at least one block.
sealed_size() {
  local bytes=$1 blocks
  blocks=$(((bytes + 1048575) / 1048576))
  ((blocks > 0)) || blocks=1
  echo $((bytes + 16 * blocks))
}

# Runs a command and leaves its wall-clock seconds in `elapsed`; returns the command's status. Written
# data goes to disk first, so an earlier step's write-back does not slow this one.
timed() {
  local start end status=0
  sync
  start=$(date +%s%N)
  "$@" || status=$?
  end=$(date +%s%N)
  elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
  return "$status"
}

# As `timed`, under GNU time; the peak resident KiB go to `peak_kib`.
timed_peak() {
  local report=$work/time.report status=0
  timed /usr/bin/time -v -o "$report" "$@" || status=$?
  peak_kib=$(awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$report")
  return "$status"
}

# As `timed`, under GNU time: also sets `user` and `system` (CPU seconds, the children's too), `cpu` (their
# sum) and `peak_kib` (the largest process's peak resident KiB).
timed_usage() {
  local report=$work/usage.report status=0
  timed /usr/bin/time -f '%U %S %M' -o "$report" "$@" || status=$?
  read -r user system peak_kib < <(tail -n 1 "$report")
  cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
  return "$status"
}

# Ends the run after a failed step, with what the step wrote to standard error.
failed() {
  echo "$1 failed:" >&2
  cat "$2" >&2
  exit 1
}

megabytes_per_second() {
  awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", (s > 0 ? n / s / 1e6 : 0) }'
}

mib() {
  awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'
}

# One line of the table: what ran, its seconds and its rate over BYTES.
row() {
  local what=$1 bytes=$2 seconds=$3
  printf '  %-34s %8.3f s %10s MB/s\n' "$what" "$seconds" "$(megabytes_per_second "$bytes" "$seconds")"
}

# The ratio of the measured rate to the slower of two floors, with the floor named. Arguments: the measured
# seconds over BYTES, then name, bytes and seconds of each floor.
ratio_to_slower_floor() {
  awk -v s="$1" -v n="$2" -v an="$3" -v ab="$4" -v as="$5" -v bn="$6" -v bb="$7" -v bs="$8" 'BEGIN {
    rate = n / s; ra = ab / as; rb = bb / bs
    if (ra <= rb) { name = an; floor = ra } else { name = bn; floor = rb }
    printf "%.3f (the slower floor: %s, %.1f MB/s)", rate / floor, name, floor / 1e6
  }'
}
