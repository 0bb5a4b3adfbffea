#!/usr/bin/env bash
# The relay beside nginx and HAProxy configured to do the same job, and beside
# the direct path (the client straight to the upstream: no TLS, no hop) as the
# limit. Everything runs on 127.0.0.1 in one run, interleaved round by round:
# each round measures every peer once in turn (in a rotating order), so that
# whatever else loads the machine hits all of them alike. Only medians and
# ratios taken within this run are reported.
#
#   bench/compare.sh
#
# Debian 12, as root or with sudo (only apt-get uses it). Installs what is
# missing, builds the relay in build-bench/, and writes the report to
# bench/RESULTS.md (BENCH_OUT=file to write elsewhere). Settings:
#   BENCH_SECONDS=10        length of each load run
#   BENCH_ROUNDS=5          rounds
#   BENCH_CONNECTIONS="1 16 64"
#   BENCH_BIG_MIB=256       size of the large download
#   BENCH_KEYGENS=8         RSA key generations per round
#   BENCH_STARTS=5          relay starts per round
#   BENCH_UPSTREAMS="plain tls h2"
#                           the upstreams the small requests go to, each a
#                           table of its own: plain HTTP; HTTP/1.1 over TLS;
#                           HTTP/2 over TLS (chosen by ALPN; nginx cannot
#                           proxy to HTTP/2 and is left out of that one). The
#                           downloads follow the same choice; memory and
#                           start-up are measured over plain HTTP whatever it is
#   BENCH_IDLE_POOL=2       idle upstream connections nginx and HAProxy keep
#   BENCH_UPSTREAM_AUTH=sha   how the upstream's password file stores the
#                           password: sha (one SHA-1, the default, so that the
#                           upstream's own cost does not hide the proxies'
#                           differences) or apr1 (openssl passwd -apr1: a thousand
#                           rounds of MD5 for every request)
#   BENCH_NO_PERF=1         count CPU and system calls without perf
#   BENCH_KEEP=1            keep the work folder (logs, wrk output, raw data)
#   BENCH_BEFORE=path       an earlier build of the relay, measured as one more
#                           peer ("before") in the same run (left out of a TLS
#                           upstream's table, with a note, if it cannot reach it)
#
# What each peer does for every request: TLS on 127.0.0.1 with a self-signed
# RSA-2048 certificate; 403 unless X-Asset-Tag carries the token; the path
# replaced by the upstream's (the query kept); Host set to the upstream's;
# Authorization set to the upstream's Basic credentials; Origin removed;
# X-Forwarded-For added; the answer streamed (no buffering) over a keep-alive
# pool of upstream connections. The upstream (nginx) refuses any
# request where one of these went wrong, so a misconfigured peer shows up as
# non-2xx answers. Every client runs from a copy whose name the relay's client
# process check admits, so that check runs for the relay as in real use.
#
# The TLS upstreams are the same nginx on two more ports, with a certificate
# from a private CA made for the run (for the address 127.0.0.1: no SNI goes
# to an address). Every peer is given that CA to trust (the relay through
# SSL_CERT_FILE), verifies the upstream's name and chain, and may resume its
# upstream TLS sessions (sessions stay valid for 1 h, so that only the peer
# decides). The upstream logs each connection's first request with whether
# its session was resumed: per run, how many new connections each peer
# opened and how many of them resumed a session. direct/tls is wrk over TLS
# straight to the HTTP/1.1 one.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DURATION=${BENCH_SECONDS:-10}
ROUNDS=${BENCH_ROUNDS:-5}
read -r -a CONNECTIONS <<<"${BENCH_CONNECTIONS:-1 16 64}"
BIG_MIB=${BENCH_BIG_MIB:-256}
KEYGENS=${BENCH_KEYGENS:-8}
STARTS=${BENCH_STARTS:-5}
OUT=${BENCH_OUT:-$ROOT/bench/RESULTS.md}
BUILD=$ROOT/build-bench
# nginx and HAProxy keep as many idle upstream connections as the relay does.
IDLE_POOL=${BENCH_IDLE_POOL:-2}
UPSTREAM_AUTH=${BENCH_UPSTREAM_AUTH:-sha}

die() { echo "compare.sh: $*" >&2; exit 1; }
note() { echo "== $*" >&2; }

for setting in DURATION ROUNDS BIG_MIB KEYGENS STARTS IDLE_POOL; do
    [[ ${!setting} =~ ^[1-9][0-9]*$ ]] || die "$setting must be a positive whole number (got '${!setting}')"
done
[[ $UPSTREAM_AUTH =~ ^(apr1|sha)$ ]] || die "BENCH_UPSTREAM_AUTH must be apr1 or sha (got '$UPSTREAM_AUTH')"
read -r -a UPSTREAMS <<<"${BENCH_UPSTREAMS:-plain tls h2}"
[ ${#UPSTREAMS[@]} -gt 0 ] || die "BENCH_UPSTREAMS names no upstream (plain, tls, h2)"
seen=" "
for kind in "${UPSTREAMS[@]}"; do
    [[ $kind =~ ^(plain|tls|h2)$ ]] || die "BENCH_UPSTREAMS: '$kind' is not plain, tls or h2"
    [[ $seen == *" $kind "* ]] && die "BENCH_UPSTREAMS names $kind twice"
    seen+="$kind "
done
for c in "${CONNECTIONS[@]}"; do [[ $c =~ ^[1-9][0-9]*$ ]] || die "BENCH_CONNECTIONS: '$c' is not a count"; done

# --- packages and build --------------------------------------------------------

"$ROOT/scripts/deps.sh" bench || die "installing the packages failed"
note "building the relay (Release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DRELAY_TESTS=OFF >/dev/null || die "cmake configure failed"
cmake --build "$BUILD" -j2 --target proxy startup_bench >/dev/null || die "the build failed"

# --- work area and clean-up ------------------------------------------------------

WORK=$(mktemp -d /tmp/relay-compare.XXXXXX)
chmod 755 "$WORK"  # nginx workers started by root run as nobody
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    if [ "${BENCH_KEEP:-0}" = 1 ]; then
        rm -f "$WORK/www/big.bin"
        echo "the logs and raw results are kept in $WORK" >&2
    else
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT
trap 'echo "compare.sh: interrupted" >&2; exit 130' INT TERM

port_is_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
TAKEN_PORTS=" "
free_port() {  # variable: a port below the usual ephemeral range, never the same twice in a run
    local candidate
    while :; do
        candidate=$((20000 + RANDOM % 12000))
        [[ $TAKEN_PORTS == *" $candidate "* ]] && continue
        port_is_free "$candidate" && break
    done
    TAKEN_PORTS+="$candidate "  # set here, not in a $(subshell), so that it is remembered
    printf -v "$1" '%s' "$candidate"
}
wait_port() {  # port pid name log
    local i
    for ((i = 0; i < 300; i++)); do
        port_is_free "$1" || return 0
        if ! kill -0 "$2" 2>/dev/null; then
            tail -n 20 "$4" >&2 || true
            die "$3 ended at start-up"
        fi
        sleep 0.05
    done
    tail -n 20 "$4" >&2 || true
    die "$3 did not listen on port $1 within 15 s"
}
track() { PIDS+=("$1"); }
untrack() {  # once waited for, a process id may be reused by someone else's process
    local kept=() pid
    for pid in "${PIDS[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
    PIDS=("${kept[@]}")
}
children() {  # direct children of a process
    awk -v parent="$1" '/^PPid:/ && $2 == parent { split(FILENAME, part, "/"); print part[3] }' \
        /proc/[0-9]*/status 2>/dev/null || true
}

# --- clients under the admitted name -------------------------------------------------

WRK="$WORK/quorvantelix-wrk"
CURL="$WORK/quorvantelix-curl"
STARTER="$WORK/quorvantelix-startup"
cp "$(command -v wrk)" "$WRK"
cp "$(command -v curl)" "$CURL"
cp "$BUILD/bench/startup_bench" "$STARTER"
PROXY="$BUILD/proxy"

# --- files, credentials, certificate ------------------------------------------------

mkdir -p "$WORK/www"
head -c 100 /dev/urandom >"$WORK/www/small.bin"
BIG_BYTES=$((BIG_MIB * 1024 * 1024))
head -c "$BIG_BYTES" /dev/urandom >"$WORK/www/big.bin"
TOKEN=$(openssl rand -hex 16)
USER_NAME=bench
PASSWORD=$(openssl rand -hex 12)
BASIC=$(printf '%s:%s' "$USER_NAME" "$PASSWORD" | openssl base64 -A)
if [ "$UPSTREAM_AUTH" = apr1 ]; then
    printf '%s:%s\n' "$USER_NAME" "$(openssl passwd -apr1 "$PASSWORD")" >"$WORK/htpasswd"
else
    printf '%s:{SHA}%s\n' "$USER_NAME" "$(printf '%s' "$PASSWORD" | openssl dgst -sha1 -binary | openssl base64 -A)" >"$WORK/htpasswd"
fi
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null \
    || die "openssl could not make the certificate"
cat "$WORK/cert.pem" "$WORK/key.pem" >"$WORK/haproxy.pem"
# The TLS upstreams' certificate, from a private CA. It names the address
# 127.0.0.1 in subjectAltName, which the relay checks, and as the common name,
# which nginx and HAProxy check (neither reads an address from subjectAltName).
if ! { openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=bench private CA" \
            -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2>/dev/null \
        && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 \
            -keyout "$WORK/upstream.key" -out "$WORK/upstream.csr" 2>/dev/null \
        && printf '%s\n' basicConstraints=CA:FALSE keyUsage=digitalSignature,keyEncipherment \
            extendedKeyUsage=serverAuth subjectAltName=IP:127.0.0.1 >"$WORK/upstream.ext" \
        && openssl x509 -req -in "$WORK/upstream.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" \
            -set_serial "0x$(openssl rand -hex 8)" -days 1 -extfile "$WORK/upstream.ext" \
            -out "$WORK/upstream.pem" 2>/dev/null; }; then
    die "openssl could not make the upstream's CA and certificate"
fi
chmod -R a+rX "$WORK"

free_port UP        # the upstream, plain HTTP
free_port UP_TLS    # the upstream, HTTP/1.1 over TLS
free_port UP_H2     # the upstream, HTTP/2 over TLS
free_port TLS_LIMIT # the upstream's files served by nginx itself over TLS
free_port STATUS    # the upstream's connection counter
UP_HOST="127.0.0.1:$UP"

# A peer is a program and the upstream kind it goes to: the plain upstream's
# peers keep the program's name (relay, nginx), the others' carry the kind
# (relay/tls, haproxy/h2); their files are named relay-tls and so on.
upstream_port() {  # kind
    case $1 in
        plain) echo "$UP" ;;
        tls) echo "$UP_TLS" ;;
        h2) echo "$UP_H2" ;;
    esac
}
upstream_log() { echo "$WORK/upstream/$1.log"; }  # kind: the TLS upstream's connections
peer_name() {  # program kind
    if [ "$2" = plain ]; then echo "$1"; else echo "$1/$2"; fi
}
peer_kind() {
    if [[ $1 == */* ]]; then echo "${1#*/}"; else echo plain; fi
}
file_name() { echo "${1/\//-}"; }

nginx_common() {  # prefix
    cat <<CONF
daemon off;
master_process on;
worker_processes 1;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 4096; }
CONF
}
nginx_http_common() {  # prefix
    cat <<CONF
  access_log off;
  client_body_temp_path $1/t1; proxy_temp_path $1/t2; fastcgi_temp_path $1/t3;
  uwsgi_temp_path $1/t4; scgi_temp_path $1/t5;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  # as the relay and HAProxy (nginx 1.22 leaves TLS 1.3 out by default)
  ssl_protocols TLSv1.2 TLSv1.3;
CONF
}

# The upstream: /asset answers 100 bytes, or the large file with ?size=big.
# It refuses what a correct hop never sends: anything without the right
# credentials (401), with an Origin or without X-Forwarded-For (400), for
# another host (421), or for another path (404). The same over plain HTTP,
# HTTP/1.1 over TLS and HTTP/2 over TLS.
upstream_asset() {
    cat <<CONF
    root $WORK/www;
    auth_basic "bench";
    auth_basic_user_file $WORK/htpasswd;
    location = /asset {
      if (\$http_origin != "") { return 400; }
      if (\$http_x_forwarded_for = "") { return 400; }
      if (\$host != "127.0.0.1") { return 421; }
      try_files \$asset =404;
    }
    location / { return 404; }
CONF
}
mkdir -p "$WORK/upstream"
{
    nginx_common "$WORK/upstream"
    cat <<CONF
http {
$(nginx_http_common "$WORK/upstream")
  sendfile on;
  map \$arg_size \$asset { big /big.bin; default /small.bin; }
  # The TLS servers log each connection's first request: the connection's
  # number, whether its TLS session was resumed (r) or not (.), and what it
  # speaks. Sessions stay valid for 1 h, so that only the peer decides.
  log_format connection '\$connection \$ssl_session_reused \$ssl_protocol \$ssl_cipher \$server_protocol';
  map \$connection_requests \$first_request { 1 1; default 0; }
  server {
    listen 127.0.0.1:$UP;
$(upstream_asset)
  }
  server {
    listen 127.0.0.1:$UP_TLS ssl;
    ssl_certificate $WORK/upstream.pem; ssl_certificate_key $WORK/upstream.key;
    ssl_session_timeout 1h;
    access_log $(upstream_log tls) connection if=\$first_request;
$(upstream_asset)
  }
  server {
    listen 127.0.0.1:$UP_H2 ssl http2;
    ssl_certificate $WORK/upstream.pem; ssl_certificate_key $WORK/upstream.key;
    ssl_session_timeout 1h;
    access_log $(upstream_log h2) connection if=\$first_request;
$(upstream_asset)
  }
  server {
    listen 127.0.0.1:$TLS_LIMIT ssl;
    ssl_certificate $WORK/cert.pem; ssl_certificate_key $WORK/key.pem;
    root $WORK/www;
    location = /asset { try_files \$asset =404; }
  }
  server {
    listen 127.0.0.1:$STATUS;
    location = /status { stub_status; }
  }
}
CONF
} >"$WORK/upstream/nginx.conf"

# nginx as the relay, one instance per upstream kind (plain or tls: nginx's
# proxy speaks HTTP/1.x alone to an upstream). Over TLS it verifies the chain
# and the name: proxy_ssl_name, since the name to check is the server's and
# not the upstream block's; no SNI to an address (proxy_ssl_server_name stays
# off), as from the relay. nginx 1.22 leaves TLS 1.3 out of
# proxy_ssl_protocols by default.
nginx_proxy_conf() {  # prefix port kind
    local up scheme=http tls=""
    up="127.0.0.1:$(upstream_port "$3")"
    if [ "$3" = tls ]; then
        scheme=https
        tls="
      proxy_ssl_protocols TLSv1.2 TLSv1.3;
      proxy_ssl_trusted_certificate $WORK/ca.pem;
      proxy_ssl_verify on;
      proxy_ssl_name 127.0.0.1;
      proxy_ssl_session_reuse on;"
    fi
    nginx_common "$1"
    cat <<CONF
http {
$(nginx_http_common "$1")
  upstream target {
    server $up;
    keepalive $IDLE_POOL;
    keepalive_requests 100000000;
    keepalive_timeout 90s;
  }
  server {
    listen 127.0.0.1:$2 ssl;
    ssl_certificate $WORK/cert.pem; ssl_certificate_key $WORK/key.pem;
    location / {
      if (\$http_x_asset_tag != "$TOKEN") { return 403; }
      proxy_pass $scheme://target/asset\$is_args\$args;$tls
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $up;
      proxy_set_header Authorization "Basic $BASIC";
      proxy_set_header Origin "";
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      proxy_buffering off;
      proxy_request_buffering off;
    }
  }
}
CONF
}

# HAProxy as the relay, one instance per upstream kind. One thread, as the
# relay serves on one event loop and nginx with one worker. Over TLS it
# verifies the chain and the name (verifyhost: no SNI goes to an address, as
# from the relay) and resumes its sessions (HAProxy's default); alpn h2 for
# the HTTP/2 upstream, whose streams share connections (http-reuse always).
haproxy_conf() {  # port kind
    local up server
    up="127.0.0.1:$(upstream_port "$2")"
    server="up $up"
    case $2 in
        tls) server+=" ssl verify required ca-file $WORK/ca.pem verifyhost 127.0.0.1" ;;
        h2) server+=" ssl verify required ca-file $WORK/ca.pem verifyhost 127.0.0.1 alpn h2" ;;
    esac
    cat <<CONF
global
  nbthread 1
  maxconn 4096
  ssl-default-bind-options ssl-min-ver TLSv1.2
defaults
  mode http
  timeout connect 5s
  timeout client 300s
  timeout server 300s
  timeout http-keep-alive 300s
frontend relay
  bind 127.0.0.1:$1 ssl crt $WORK/haproxy.pem
  http-request deny deny_status 403 unless { req.hdr(x-asset-tag,1) -m str $TOKEN }
  http-request del-header origin
  http-request set-header authorization "Basic $BASIC"
  http-request set-path /asset
  http-request set-header host $up
  option forwardfor
  default_backend target
backend target
  http-reuse always
  server $server pool-max-conn $IDLE_POOL
CONF
}

# The relay's target: the upstream with its credentials.
target_url() {  # kind
    local scheme=https
    [ "$1" = plain ] && scheme=http
    echo "$scheme://$USER_NAME:$PASSWORD@127.0.0.1:$(upstream_port "$1")/asset"
}

# --- starting the peers -------------------------------------------------------------

start_nginx() {  # prefix port name -> master pid in STARTED
    nginx -e "$1/error.log" -p "$1" -c "$1/nginx.conf" -t >"$1/check.log" 2>&1 \
        || { cat "$1/check.log" >&2; die "the $3 configuration is refused"; }
    # shellcheck disable=SC2094  # -e names the log nginx opens; what it prints before that goes to the same file
    nginx -e "$1/error.log" -p "$1" -c "$1/nginx.conf" 2>>"$1/error.log" &
    STARTED=$!
    track "$STARTED"
    wait_port "$2" "$STARTED" "$3" "$1/error.log"
}
start_haproxy() {  # peer port -> pid in STARTED
    local cfg log
    cfg="$WORK/$(file_name "$1").cfg" log="$WORK/$(file_name "$1").log"
    haproxy_conf "$2" "$(peer_kind "$1")" >"$cfg"
    haproxy -c -f "$cfg" >"$cfg.check" 2>&1 \
        || { cat "$cfg.check" >&2; die "the HAProxy configuration of $1 is refused"; }
    haproxy -db -f "$cfg" 2>"$log" &
    STARTED=$!
    track "$STARTED"
    wait_port "$2" "$STARTED" "$1" "$log"
}
start_relay() {  # program peer port -> pid in STARTED
    local log kind settings=()
    log="$WORK/$(file_name "$2").log" kind=$(peer_kind "$2")
    # the TLS upstreams' CA, where the relay looks for trusted certificates
    [ "$kind" = plain ] || settings=(SSL_CERT_FILE="$WORK/ca.pem")
    env "${settings[@]}" "$1" "$(target_url "$kind")" "$TOKEN" "$3" 2>"$log" &
    STARTED=$!
    track "$STARTED"
    wait_port "$3" "$STARTED" "$2" "$log"
}

note "starting the upstream, nginx, HAProxy and the relay"
start_nginx "$WORK/upstream" "$UP" "the upstream nginx"
UP_MASTER=$STARTED
for port in "$UP_TLS" "$UP_H2" "$TLS_LIMIT" "$STATUS"; do
    wait_port "$port" "$UP_MASTER" "the upstream nginx" "$WORK/upstream/error.log"
done

# The plain upstream's proxies run whatever BENCH_UPSTREAMS says: memory and
# start-up are measured with them.
KINDS=(plain)
for kind in "${UPSTREAMS[@]}"; do [ "$kind" = plain ] || KINDS+=("$kind"); done
declare -A PORT_OF PID_OF KIND_PEERS  # KIND_PEERS: kind -> its peers, in the tables' order
ALL_PROXIES=()
for kind in "${KINDS[@]}"; do
    programs=(relay)
    [ -n "${BENCH_BEFORE:-}" ] && programs+=(before)
    [ "$kind" = h2 ] || programs+=(nginx)
    programs+=(haproxy)
    KIND_PEERS[$kind]=""
    for program in "${programs[@]}"; do
        peer=$(peer_name "$program" "$kind")
        free_port port
        PORT_OF[$peer]=$port
        case $program in
            relay) start_relay "$PROXY" "$peer" "$port" ;;
            before) start_relay "$BENCH_BEFORE" "$peer" "$port" ;;
            nginx)
                mkdir -p "$WORK/$(file_name "$peer")"
                nginx_proxy_conf "$WORK/$(file_name "$peer")" "$port" "$kind" >"$WORK/$(file_name "$peer")/nginx.conf"
                start_nginx "$WORK/$(file_name "$peer")" "$port" "$peer"
                ;;
            haproxy) start_haproxy "$peer" "$port" ;;
        esac
        PID_OF[$peer]=$STARTED
        ALL_PROXIES+=("$peer")
        KIND_PEERS[$kind]+="$peer "
    done
    # the limit: the client straight to the upstream (wrk speaks no HTTP/2)
    [ "$kind" = h2 ] || KIND_PEERS[$kind]+="$(peer_name direct "$kind")"
done
read -r -a PROXIES <<<"${KIND_PEERS[plain]% direct}"

peer_pids() {  # the processes that make up a peer
    case ${1%%/*} in
        nginx) { echo "${PID_OF[$1]}"; children "${PID_OF[$1]}"; } | tr '\n' ' ' ;;
        direct | tls_limit) { echo "$UP_MASTER"; children "$UP_MASTER"; } | tr '\n' ' ' ;;
        *) echo "${PID_OF[$1]}" ;;
    esac
}
peer_url() {  # peer size
    case $1 in
        direct) echo "http://$UP_HOST/asset?size=$2" ;;
        direct/tls) echo "https://127.0.0.1:$UP_TLS/asset?size=$2" ;;
        tls_limit) echo "https://127.0.0.1:$TLS_LIMIT/asset?size=$2" ;;
        *) echo "https://127.0.0.1:${PORT_OF[$1]}/client/path?size=$2" ;;
    esac
}
# What the client sends: to a proxy the token and an Origin the proxy must
# drop; to the upstream directly what a proxy would have sent it.
peer_headers() {
    case ${1%%/*} in
        direct) printf '%s\n' "Authorization: Basic $BASIC" "X-Forwarded-For: 127.0.0.1" ;;
        tls_limit) ;;
        *) printf '%s\n' "X-Asset-Tag: $TOKEN" "Origin: https://app.example" ;;
    esac
}
header_args() {  # tool(-H) peer -> one argument per line
    local line
    while IFS= read -r line; do [ -n "$line" ] && printf '%s\n' -H "$line"; done < <(peer_headers "$1")
}

# --- checks that every peer does the job ---------------------------------------------

fetch() {  # client peer size [extra curl args...] -> "code bytes seconds"
    local client=$1 peer=$2 size=$3
    shift 3
    local args=()
    mapfile -t args < <(header_args "$peer")
    "$client" -sk --http1.1 "${args[@]}" "$@" -o /dev/null -w '%{http_code} %{size_download} %{time_total}\n' \
        "$(peer_url "$peer" "$size")" || true
}
expect() {  # what got wanted peer-description
    [ "${1%% *}" = "$2" ] || die "$3: expected $2, got '${1%% *}' (the peer is misconfigured or failing)"
}
# What is wrong with a proxy's answers, or nothing.
proxy_fault() {  # peer
    local got
    got=$(fetch "$CURL" "$1" small)
    [ "${got%% *}" = 200 ] || { echo "with the token: expected 200, got '${got%% *}'"; return; }
    got=$(fetch "$CURL" "$1" small | cut -d' ' -f2)
    [ "$got" = 100 ] || { echo "the small answer is $got bytes, not 100"; return; }
    got=$("$CURL" -sk -o /dev/null -w '%{http_code}' "$(peer_url "$1" small)" || true)
    [ "$got" = 403 ] || { echo "without the token: expected 403, got '$got'"; return; }
    got=$("$CURL" -sk -H "X-Asset-Tag: x$TOKEN" -o /dev/null -w '%{http_code}' "$(peer_url "$1" small)" || true)
    [ "$got" = 403 ] || { echo "with a wrong token: expected 403, got '$got'"; return; }
}
NOTES=()  # whatever should make a reader doubt a figure
UPSTREAM_SEEN=""
for peer in "${ALL_PROXIES[@]}"; do
    kind=$(peer_kind "$peer")
    logged=0
    [ "$kind" = plain ] || logged=$(wc -l <"$(upstream_log "$kind")")
    fault=$(proxy_fault "$peer")
    if [ -z "$fault" ] && [ "$kind" != plain ]; then
        # Each check that reached the upstream came on a connection this peer
        # opened (nothing else used that upstream meanwhile).
        wanted=HTTP/1.1
        [ "$kind" = h2 ] && wanted=HTTP/2.0
        seen=$(tail -n +$((logged + 1)) "$(upstream_log "$kind")" | awk '{ print $3, $4, $5 }' | sort -u | paste -sd, -)
        [[ $seen =~ ^TLSv[0-9.]+\ [^\ ,]+\ ${wanted//./\\.}$ ]] || fault="it reached the upstream with '$seen', not TLS and $wanted"
        UPSTREAM_SEEN+="$peer: $seen; "
    fi
    [ -z "$fault" ] && continue
    # an earlier build may not reach a TLS upstream at all: left out, not fatal
    if [[ $peer == before/* ]]; then
        NOTES+=("$peer is left out: $fault")
        KIND_PEERS[$kind]=${KIND_PEERS[$kind]/"$peer "/}
        continue
    fi
    die "$peer: $fault (the peer is misconfigured or failing)"
done
expect "$(curl -sk -H "X-Asset-Tag: $TOKEN" -o /dev/null -w '%{http_code}' "$(peer_url relay small)" || true)" 403 \
    "the relay to a client of another name"
expect "$(fetch "$CURL" direct small)" 200 "the upstream with credentials"
expect "$(curl -s -H "X-Forwarded-For: 127.0.0.1" -o /dev/null -w '%{http_code}' "$(peer_url direct small)" || true)" 401 "the upstream without credentials"
expect "$(fetch "$CURL" direct/tls small)" 200 "the TLS upstream with credentials"
expect "$(curl -sk -H "X-Forwarded-For: 127.0.0.1" -o /dev/null -w '%{http_code}' "$(peer_url direct/tls small)" || true)" 401 \
    "the TLS upstream without credentials"
expect "$(fetch "$CURL" tls_limit small)" 200 "nginx serving over TLS"
# What each TLS peer negotiates with OpenSSL's defaults (as wrk and curl use them).
tls_params() {  # port
    openssl s_client -connect "127.0.0.1:$1" -brief </dev/null 2>&1 \
        | awk -F': ' '/^Protocol version/ { p = $2 } /^Ciphersuite/ { c = $2 } END { print (p ? p : "?") " " (c ? c : "?") }'
}
TLS_SEEN=""
for peer in relay nginx haproxy tls_limit; do
    url=$(peer_url "$peer" small)
    port=${url#https://127.0.0.1:}
    TLS_SEEN+="$peer: $(tls_params "${port%%/*}"); "
done
# The peers measured, all upstream kinds chosen together.
PEERS=()
for kind in "${UPSTREAMS[@]}"; do
    read -r -a peers <<<"${KIND_PEERS[$kind]}"
    PEERS+=("${peers[@]}")
done

# --- measuring ---------------------------------------------------------------------

rss_kib() {  # field pids... -> sum in KiB
    local field=$1 pid total=0 value
    shift
    for pid in "$@"; do
        value=$(awk -v f="$field:" '$1 == f { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
        total=$((total + ${value:-0}))
    done
    echo "$total"
}
cpu_ticks() {  # pids... -> utime+stime of every thread, live or ended, in clock ticks
    local pid total=0 value
    for pid in "$@"; do
        value=$(awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat" 2>/dev/null || echo 0)
        total=$((total + value))
    done
    echo "$total"
}
upstream_accepts() {
    curl -s "http://127.0.0.1:$STATUS/status" | awk 'NR == 3 { print $1 }'
}

METHOD=perf
if [ "${BENCH_NO_PERF:-0}" = 1 ] || ! perf stat -e raw_syscalls:sys_enter,task-clock true >/dev/null 2>&1; then
    METHOD=strace
    note "perf cannot count system calls here: CPU from /proc/PID/stat, system calls from strace -c on shorter runs"
fi
STRACE_SECONDS=$((DURATION < 3 ? DURATION : 3))
CLK_TCK=$(getconf CLK_TCK)

DATA="$WORK/data"  # metric peer connections round value
: >"$DATA"
record() { echo "$*" >>"$DATA"; }

to_ms() {  # wrk's 1.23ms / 456.00us / 1.20s
    awk -v v="$1" 'BEGIN {
        n = v + 0
        if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n *= 1; else if (v ~ /m$/) n *= 60000; else if (v ~ /s$/) n *= 1000
        printf "%.3f", n }'
}

run_wrk() {  # peer connections seconds output
    local threads=2 args=()
    [ "$2" -lt 2 ] && threads=1
    mapfile -t args < <(header_args "$1")
    "$WRK" -t"$threads" -c"$2" -d"$3"s --timeout 10s --latency "${args[@]}" "$(peer_url "$1" small)" >"$4" 2>&1 \
        || { cat "$4" >&2; die "wrk failed against $1"; }
}

load_run() {  # peer connections round
    local peer=$1 conns=$2 round=$3 out pids
    out="$WORK/wrk-$(file_name "$1")-$2-$3.txt"
    read -r -a pids <<<"$(peer_pids "$peer")"
    local accepts_before ticks_before up_before counting=0 up_pids kind log="" logged=0
    read -r -a up_pids <<<"$(peer_pids direct)"
    kind=$(peer_kind "$peer")
    if [ "$kind" != plain ]; then
        log=$(upstream_log "$kind")
        logged=$(wc -l <"$log")
    fi
    accepts_before=$(upstream_accepts)
    ticks_before=$(cpu_ticks "${pids[@]}")
    up_before=$(cpu_ticks "${up_pids[@]}")
    if [ "$METHOD" = perf ] && [ "${peer%%/*}" != direct ]; then
        perf_begin "${pids[@]}"
        counting=1
    fi
    run_wrk "$peer" "$conns" "$DURATION" "$out"
    [ $counting = 1 ] && perf_end
    local ticks_after accepts_after up_after
    ticks_after=$(cpu_ticks "${pids[@]}")
    up_after=$(cpu_ticks "${up_pids[@]}")
    accepts_after=$(upstream_accepts)

    local requests rps p50 p99 non2xx sockerr
    requests=$(awk '/ requests in / { print $1 }' "$out")
    rps=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
    p50=$(to_ms "$(awk '$1 == "50%" { print $2 }' "$out")")
    p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' "$out")")
    non2xx=$(awk '/Non-2xx or 3xx responses:/ { print $NF }' "$out")
    sockerr=$(awk '/Socket errors:/ { gsub(/,/, ""); print $4 + $6 + $8 + $10 }' "$out")
    if [ -z "$requests" ] || [ -z "$rps" ]; then cat "$out" >&2; die "no result from wrk against $peer"; fi
    [ "$requests" -gt 0 ] || die "no request completed against $peer at $conns connections"
    record rps "$peer" "$conns" "$round" "$rps"
    record p50 "$peer" "$conns" "$round" "$p50"
    record p99 "$peer" "$conns" "$round" "$p99"
    record non2xx "$peer" "$conns" "$round" "${non2xx:-0}"
    record sockerr "$peer" "$conns" "$round" "${sockerr:-0}"
    # the status request itself is one of the accepted connections
    record upconn "$peer" "$conns" "$round" \
        "$(awk -v a="$accepts_after" -v b="$accepts_before" -v n="$requests" 'BEGIN { printf "%.3f", (a - b - 1) * 1000 / n }')"
    record upcpu "$peer" "$conns" "$round" \
        "$(awk -v t=$((up_after - up_before)) -v hz="$CLK_TCK" -v n="$requests" 'BEGIN { printf "%.2f", t / hz * 1e6 / n }')"
    if [ -n "$log" ]; then
        # the connections the TLS upstream logged in this run, and those of
        # them that resumed a session
        local opened resumed
        read -r opened resumed < <(tail -n +$((logged + 1)) "$log" | awk '{ n++ } $2 == "r" { r++ } END { print n + 0, r + 0 }')
        record tlsnew "$peer" "$conns" "$round" "$opened"
        record tlsresumed "$peer" "$conns" "$round" "$resumed"
    fi
    [ "${peer%%/*}" = direct ] && return 0

    local cpu_us syscalls
    cpu_us=$(awk -v t=$((ticks_after - ticks_before)) -v hz="$CLK_TCK" -v n="$requests" 'BEGIN { printf "%.2f", t / hz * 1e6 / n }')
    if [ "$METHOD" = perf ]; then
        local clock calls
        calls=$(awk -F, '$3 == "raw_syscalls:sys_enter" { print $1 }' "$WORK/perf.txt")
        clock=$(awk -F, '$3 == "task-clock" { print $1 }' "$WORK/perf.txt")
        if ! [[ $calls =~ ^[0-9]+$ ]] || ! [[ $clock =~ ^[0-9.]+$ ]]; then
            cat "$WORK/perf.txt" >&2
            die "perf stat gave no counts for $peer"
        fi
        record taskclock "$peer" "$conns" "$round" "$(awk -v c="$clock" -v n="$requests" 'BEGIN { printf "%.2f", c * 1000 / n }')"
        syscalls=$(awk -v c="$calls" -v n="$requests" 'BEGIN { printf "%.2f", c / n }')
    else
        syscalls=$(strace_run "$peer" "$conns" "${pids[@]}")
    fi
    record cpu "$peer" "$conns" "$round" "$cpu_us"
    record syscalls "$peer" "$conns" "$round" "$syscalls"
}

# perf counts exactly over the wrk run: it attaches with its counters off
# (attaching to every thread takes a while on a loaded machine), and they are
# switched on and off through its control fifo, each switch acknowledged.
perf_begin() {  # pids...
    rm -f "$WORK/perf.ctl" "$WORK/perf.ack" "$WORK/perf.txt"
    mkfifo "$WORK/perf.ctl" "$WORK/perf.ack"
    perf stat -x, -o "$WORK/perf.txt" -D -1 --control "fifo:$WORK/perf.ctl,$WORK/perf.ack" \
        -e raw_syscalls:sys_enter,task-clock -p "$(IFS=,; echo "$*")" 2>"$WORK/perf.err" &
    PERF_PID=$!
    track "$PERF_PID"
    # read-write opens never block, should perf fail before it opens its ends
    exec {PERF_CTL}<>"$WORK/perf.ctl" {PERF_ACK}<>"$WORK/perf.ack"
    perf_switch enable
}
perf_switch() {
    local answer=""
    echo "$1" >&"$PERF_CTL"
    read -r -t 30 -u "$PERF_ACK" answer || true
    [ "$answer" = ack ] || { cat "$WORK/perf.err" >&2; die "perf stat did not acknowledge '$1'"; }
}
perf_end() {
    perf_switch disable
    kill -INT "$PERF_PID"
    wait "$PERF_PID" || true
    untrack "$PERF_PID"
    exec {PERF_CTL}>&- {PERF_ACK}>&-
}

# System calls per request under strace, on a shorter run of its own (strace
# slows the peer down many times; only the count per request is kept).
strace_run() {  # peer connections pids...
    local peer=$1 conns=$2 out="$WORK/wrk-strace.txt" strace_pid pid args=()
    shift 2
    for pid in "$@"; do args+=(-p "$pid"); done
    strace -c -f -o "$WORK/strace.txt" "${args[@]}" 2>/dev/null &
    strace_pid=$!
    track "$strace_pid"
    sleep 1  # strace attaches to each thread in turn
    run_wrk "$peer" "$conns" "$STRACE_SECONDS" "$out"
    kill -INT "$strace_pid" 2>/dev/null || true
    wait "$strace_pid" || true
    untrack "$strace_pid"
    local requests calls
    requests=$(awk '/ requests in / { print $1 }' "$out")
    calls=$(awk '$NF == "total" { print $4 }' "$WORK/strace.txt" 2>/dev/null || true)
    if [[ $calls =~ ^[0-9]+$ ]] && [ "${requests:-0}" -gt 0 ]; then
        awk -v c="$calls" -v n="$requests" 'BEGIN { printf "%.2f", c / n }'
    else
        echo "nan"
    fi
}

download() {  # peer round
    local result code bytes seconds
    result=$(fetch "$CURL" "$1" big)
    read -r code bytes seconds <<<"$result"
    if [ "$code" != 200 ] || [ "$bytes" != "$BIG_BYTES" ]; then
        echo "!! download from $1: status $code, $bytes of $BIG_BYTES bytes" >&2
        record dlerr "$1" - "$2" 1
        return 0
    fi
    record dl "$1" - "$2" "$(awk -v b="$bytes" -v s="$seconds" 'BEGIN { printf "%.1f", b / s / 1e6 }')"
}

startup_round() {  # round
    local i port line
    "$STARTER" keygen "$KEYGENS" >"$WORK/keygen.txt" || die "the key generation benchmark failed"
    while read -r line; do record keygen relay - "$1" "${line#keygen_ms }"; done <"$WORK/keygen.txt"
    for ((i = 0; i < STARTS; i++)); do
        free_port port
        line=$("$STARTER" start "$port" "$TOKEN" "/client/path?size=small" "$PROXY" \
            "http://$USER_NAME:$PASSWORD@$UP_HOST/asset" "$TOKEN" "$port" 2>>"$WORK/startup.log") \
            || { cat "$WORK/startup.log" >&2; die "the start-up benchmark failed"; }
        record startup relay - "$1" "${line#startup_ms }"
    done
}

rotated() {  # round items... -> the items, starting at a different one each round
    local round=$1
    shift
    local items=("$@") n=$# i
    for ((i = 0; i < n; i++)); do echo "${items[$(((i + round) % n))]}"; done
}

for peer in "${PROXIES[@]}"; do
    read -r -a pids <<<"$(peer_pids "$peer")"
    record rss_idle "$peer" - 0 "$(rss_kib VmRSS "${pids[@]}")"
done

# CPU time the whole machine spent, and what of it went to this script and
# the processes it started: the rest is other work sharing the machine.
machine_busy_ticks() {  # user nice system irq softirq steal, all CPUs
    awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9 }' /proc/stat
}
own_ticks() {  # -> OWN: this shell, its ended children, and the peers still running
    local peer pids
    times >"$WORK/times"  # here, not in a subshell: a fork starts its own account
    OWN=$(awk -v hz="$CLK_TCK" '{ for (i = 1; i <= NF; i++) { split($i, t, /[ms]/); s += t[1] * 60 + t[2] } }
        END { printf "%d", s * hz }' "$WORK/times")
    for peer in "${ALL_PROXIES[@]}" direct; do
        read -r -a pids <<<"$(peer_pids "$peer")"
        OWN=$((OWN + $(cpu_ticks "${pids[@]}")))
    done
}

LOAD_BEFORE=$(uptime)
START_TIME=$(date +%s)
START_REAL=$EPOCHREALTIME
BUSY_BEFORE=$(machine_busy_ticks)
own_ticks
OWN_BEFORE=$OWN
note "warming up"
for peer in "${PEERS[@]}"; do run_wrk "$peer" 16 1 "$WORK/warmup.txt"; done

for ((round = 1; round <= ROUNDS; round++)); do
    for conns in "${CONNECTIONS[@]}"; do
        for peer in $(rotated "$round" "${PEERS[@]}"); do
            note "round $round/$ROUNDS: $peer, $conns connections"
            load_run "$peer" "$conns" "$round"
        done
    done
    note "round $round/$ROUNDS: downloads, start-up"
    for peer in $(rotated "$round" "${PEERS[@]}" tls_limit); do download "$peer" "$round"; done
    startup_round "$round"
done
BUSY_AFTER=$(machine_busy_ticks)
own_ticks
OWN_AFTER=$OWN
OTHERS_SHARE=$(awk -v b=$((BUSY_AFTER - BUSY_BEFORE)) -v o=$((OWN_AFTER - OWN_BEFORE)) -v t0="$START_REAL" \
    -v t1="$EPOCHREALTIME" -v hz="$CLK_TCK" -v n="$(nproc)" 'BEGIN { v = (b - o) / ((t1 - t0) * hz * n); printf "%.0f", (v < 0 ? 0 : v) * 100 }')
LOAD_AFTER=$(uptime)
ELAPSED=$(($(date +%s) - START_TIME))

for peer in "${PROXIES[@]}"; do
    read -r -a pids <<<"$(peer_pids "$peer")"
    record rss_peak "$peer" - 0 "$(rss_kib VmHWM "${pids[@]}")"
    record rss_after "$peer" - 0 "$(rss_kib VmRSS "${pids[@]}")"
done
# Memory after a burst: 1,000 connections at once for a few seconds, then
# 30 s without any. The relay gives back what the burst freed a few seconds
# after connections end; each peer's RSS is taken right after its burst and
# once more after 30 s idle.
note "memory after a burst of 1000 connections"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
for peer in "${PROXIES[@]}"; do
    run_wrk "$peer" 1000 3 "$WORK/wrk-burst-$peer.txt"
    read -r -a pids <<<"$(peer_pids "$peer")"
    record rss_burst "$peer" - 0 "$(rss_kib VmRSS "${pids[@]}")"
done
sleep 30
for peer in "${PROXIES[@]}"; do
    read -r -a pids <<<"$(peer_pids "$peer")"
    record rss_quiet "$peer" - 0 "$(rss_kib VmRSS "${pids[@]}")"
done

# What each process logged, without time stamps, addresses and ports, counted.
log_summary() {  # file
    sed -E 's/^[0-9]{4}\/[0-9]{2}\/[0-9]{2} [0-9:]{8} //; s/[0-9]+#[0-9]+: \*[0-9]+ //; s/127\.0\.0\.1:[0-9]+/127.0.0.1:PORT/g' "$1" \
        | sort | uniq -c | sort -rn | head -n 8
}

# --- the report ----------------------------------------------------------------------

values() { awk -v m="$1" -v p="$2" -v c="$3" '$1 == m && $2 == p && $3 == c && $5 != "nan" { print $5 }' "$DATA"; }
median() {
    sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "n/a"; exit }
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        print m }'
}
med() { values "$@" | median; }
sum() { values "$@" | awk '{ s += $1 } END { print s + 0 }'; }
fmt() {  # format value
    [ "$2" = n/a ] && { echo n/a; return; }
    awk -v f="$1" -v v="$2" 'BEGIN { printf f, v }'
}
# The median over rounds of the ratio of two peers within each round.
ratio() {  # metric peer1 peer2 connections
    awk -v m="$1" -v a="$2" -v b="$3" -v c="$4" '
        $1 == m && $3 == c && $5 != "nan" && ($2 == a || $2 == b) { v[$2, $4] = $5; r[$4] = 1 }
        END { for (k in r) if ((a, k) in v && (b, k) in v && v[b, k] > 0) print v[a, k] / v[b, k] }' "$DATA" \
        | median
}

for peer in "${PEERS[@]}"; do
    for conns in "${CONNECTIONS[@]}"; do
        n=$(sum non2xx "$peer" "$conns") e=$(sum sockerr "$peer" "$conns")
        [ "$n" = 0 ] || NOTES+=("$peer at $conns connections: $n answers were not 2xx or 3xx (misconfigured or failing)")
        [ "$e" = 0 ] || NOTES+=("$peer at $conns connections: $e socket errors (connect, read, write, timeout)")
    done
done
for peer in "${PEERS[@]}" tls_limit; do
    n=$(sum dlerr "$peer" -)
    [ "$n" = 0 ] || NOTES+=("$peer: $n of $ROUNDS downloads failed or came back short")
done

# The small requests' table and ratios for one upstream kind.
small_requests() {  # kind
    local kind=$1 peers peer other relay conns cpu clock calls tls=""
    read -r -a peers <<<"${KIND_PEERS[$kind]}"
    relay=$(peer_name relay "$kind")
    case $kind in
        plain) echo "## Small requests (100-byte answer), plain-HTTP upstream" ;;
        tls) echo "## Small requests (100-byte answer), HTTP/1.1 over TLS upstream" ;;
        h2) echo "## Small requests (100-byte answer), HTTP/2 over TLS upstream" ;;
    esac
    echo
    if [ "$kind" != plain ]; then
        if [ "$kind" = tls ]; then
            echo "The same upstream nginx over TLS on a port of its own; direct/tls = wrk over TLS straight to it."
        else
            echo "The same upstream nginx over TLS with HTTP/2 on a port of its own, chosen by ALPN." \
                 "nginx is not in this table: its proxy speaks HTTP/1.0 and 1.1 alone to an upstream;" \
                 "no direct row either: wrk speaks no HTTP/2."
        fi
        echo "New TLS connections and resumed: the connections the upstream logged during the load runs" \
             "(each connection's first request), summed over the rounds, and how many of them resumed a TLS session."
        echo
        tls=" new TLS connections (all rounds) | resumed |"
    fi
    echo "| conns | peer | req/s | p50 ms | p99 ms | CPU µs/req | task-clock µs/req | syscalls/req | upstream CPU µs/req | upstream conns per 1k req |$tls non-2xx | socket errors |"
    echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|${tls:+---:|---:|}---:|---:|"
    for conns in "${CONNECTIONS[@]}"; do
        for peer in "${peers[@]}"; do
            cpu=- clock=- calls=- tls=""
            if [ "${peer%%/*}" != direct ]; then
                cpu=$(fmt %.1f "$(med cpu "$peer" "$conns")")
                clock=$(fmt %.1f "$(med taskclock "$peer" "$conns")")
                calls=$(fmt %.1f "$(med syscalls "$peer" "$conns")")
            fi
            [ "$kind" = plain ] || tls=" $(sum tlsnew "$peer" "$conns") | $(sum tlsresumed "$peer" "$conns") |"
            echo "| $conns | $peer | $(fmt %.0f "$(med rps "$peer" "$conns")") | $(fmt %.3f "$(med p50 "$peer" "$conns")")" \
                 "| $(fmt %.3f "$(med p99 "$peer" "$conns")") | $cpu | $clock | $calls | $(fmt %.1f "$(med upcpu "$peer" "$conns")")" \
                 "| $(fmt %.2f "$(med upconn "$peer" "$conns")") |$tls" \
                 "$(sum non2xx "$peer" "$conns") | $(sum sockerr "$peer" "$conns") |"
        done
    done
    echo
    echo "Same-run ratios, $relay / other (req/s: above 1 is better for the relay; latency and cost: below 1 is better):"
    echo
    echo "| conns | vs | req/s | p50 | p99 | CPU/req | task-clock/req | syscalls/req |"
    echo "|---:|---|---:|---:|---:|---:|---:|---:|"
    for conns in "${CONNECTIONS[@]}"; do
        for other in "${peers[@]}"; do
            case ${other%%/*} in relay | before) continue ;; esac
            cpu=- clock=- calls=-
            if [ "${other%%/*}" != direct ]; then
                cpu=$(fmt %.2f "$(ratio cpu "$relay" "$other" "$conns")")
                clock=$(fmt %.2f "$(ratio taskclock "$relay" "$other" "$conns")")
                calls=$(fmt %.2f "$(ratio syscalls "$relay" "$other" "$conns")")
            fi
            echo "| $conns | $other | $(fmt %.2f "$(ratio rps "$relay" "$other" "$conns")") | $(fmt %.2f "$(ratio p50 "$relay" "$other" "$conns")")" \
                 "| $(fmt %.2f "$(ratio p99 "$relay" "$other" "$conns")") | $cpu | $clock | $calls |"
        done
    done
    echo
}

CPU_MODEL=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
{
    echo "# The relay beside nginx and HAProxy"
    echo
    echo "Made by \`bench/compare.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)."
    echo
    echo "- Machine: $(nproc) CPUs, ${CPU_MODEL:-unknown model}, Linux $(uname -r)"
    echo "- Load before: \`${LOAD_BEFORE# }\`"
    echo "- Load after:  \`${LOAD_AFTER# }\` (the benchmark itself loads the CPUs)"
    echo "- Other work on the machine used about ${OTHERS_SHARE}% of its CPU time during the run" \
         "(all CPU time spent, less that of this script and the processes it started)."
    echo "- $ROUNDS rounds of ${DURATION} s runs, $ELAPSED s in all; each round measures every peer once, in a rotating order"
    echo "- Peers: the relay (this build, Release); $(nginx -v 2>&1 | sed 's/^nginx version: //') with 1 worker;" \
         "HAProxy $(haproxy -v | awk 'NR == 1 { print $3 }') with 1 thread; direct = wrk straight to the upstream" \
         "(plain HTTP, no hop: the limit). nginx and HAProxy keep $IDLE_POOL idle upstream connections, as the relay does." \
         "${KINDS[1]:+Each upstream kind has instances of its own (relay/tls, haproxy/h2...).}"
    if [ "$UPSTREAM_AUTH" = apr1 ]; then
        auth_text="password file made with \`openssl passwd -apr1\` (a thousand rounds of MD5 on every request)"
    else
        auth_text="password file with a {SHA} entry (one SHA-1 on every request)"
    fi
    echo "- Upstream: nginx with 1 worker, plain HTTP on 127.0.0.1, auth_basic with a $auth_text; a 100-byte answer for the load runs." \
         "Its CPU per request is counted from /proc/PID/stat (master and worker)."
    if [ "${UPSTREAMS[*]}" != plain ]; then
        echo "- TLS upstreams: the same nginx on two more ports, HTTP/1.1 over TLS and HTTP/2 over TLS, with an RSA-2048" \
             "certificate for 127.0.0.1 from a private CA made for the run, which every peer is given to trust" \
             "(the relay through SSL_CERT_FILE); every peer verifies the chain and the name; no SNI (an address)." \
             "Sessions stay valid for 1 h (ssl_session_timeout), tickets on (nginx's default)." \
             "nginx and HAProxy resume sessions (proxy_ssl_session_reuse on; HAProxy's default)."
        echo "- Upstream TLS as each peer's first connection negotiated it: ${UPSTREAM_SEEN%; }."
    fi
    echo "- TLS negotiated with OpenSSL's defaults: ${TLS_SEEN%; }; every server has an RSA-2048 certificate."
    echo "- Clients: copies of wrk $(wrk -v 2>&1 | awk 'NR == 1 { print $2 }') and curl renamed \`quorvantelix-*\` for every peer;" \
         "wrk threads: 1 at 1 connection, 2 otherwise."
    echo "- Per request, over all processes of a peer (nginx: master and worker), divided by wrk's request count:" \
         "CPU is the kernel's account of the peers' CPU time (/proc/PID/stat, every thread) over each wrk run."
    if [ "$METHOD" = perf ]; then
        echo "  System calls and task-clock come from \`perf stat -e raw_syscalls:sys_enter,task-clock -p PIDS\`," \
             "switched on and off around each wrk run. (task-clock leaves out part of each context switch that the" \
             "kernel's account includes, so it can read lower.)"
    else
        echo "  perf was not usable: system calls come from \`strace -c -f\` over a separate ${STRACE_SECONDS} s run" \
             "(strace slows the peer, only the count per request is kept); no task-clock."
    fi
    echo "- Figures are medians over the rounds; ratios are the median of the ratios within each round."
    echo
    for kind in "${UPSTREAMS[@]}"; do small_requests "$kind"; done
    echo "## Download of $BIG_MIB MiB (one curl, HTTP/1.1)"
    echo
    if [ "${UPSTREAMS[*]}" != plain ]; then
        echo "Through each upstream kind chosen (x/tls, x/h2: the TLS upstreams); from the client, HTTP/1.1 over TLS alike."
        echo
    fi
    echo "| peer | MB/s (10⁶ B/s) | share of the TLS limit | failed |"
    echo "|---|---:|---:|---:|"
    for peer in "${PEERS[@]}" tls_limit; do
        label=$peer
        [ "$peer" = tls_limit ] && label="TLS limit (nginx serves the file over TLS)"
        echo "| $label | $(fmt %.0f "$(med dl "$peer" -)") | $(fmt %.2f "$(ratio dl "$peer" tls_limit -)") | $(sum dlerr "$peer" -) |"
    done
    echo
    echo "## Memory (KiB; nginx: master and worker summed)"
    echo
    echo "| peer | idle RSS (after start and a few requests) | peak RSS (VmHWM, whole run) | RSS at the end of the load runs | right after 1,000 connections at once | then 30 s idle |"
    echo "|---|---:|---:|---:|---:|---:|"
    for peer in "${PROXIES[@]}"; do
        echo "| $peer | $(med rss_idle "$peer" -) | $(med rss_peak "$peer" -) | $(med rss_after "$peer" -) | $(med rss_burst "$peer" -) | $(med rss_quiet "$peer" -) |"
    done
    echo
    echo "## Start-up of the relay"
    echo
    keygen=$(med keygen relay -)
    startup=$(med startup relay -)
    echo "| | median ms | samples |"
    echo "|---|---:|---:|"
    echo "| exec to the first 200 answer | $(fmt %.1f "$startup") | $(values startup relay - | wc -l) |"
    echo "| RSA-2048 key generation (EVP_PKEY_Q_keygen) | $(fmt %.1f "$keygen") | $(values keygen relay - | wc -l) |"
    echo
    echo "Start-up / key generation: $(awk -v s="$startup" -v k="$keygen" 'BEGIN { printf "%.2f", s / k }');" \
         "start-up beyond the key generation: $(awk -v s="$startup" -v k="$keygen" 'BEGIN { printf "%.1f", s - k }') ms" \
         "(difference of the medians; the key generation's time varies widely from one key to the next)."
    echo
    echo "## Notes"
    echo
    if [ ${#NOTES[@]} -eq 0 ]; then
        echo "- Every answer was 2xx, no socket errors, every download complete."
    else
        printf -- '- %s\n' "${NOTES[@]}"
    fi
    echo
    echo "## What the processes logged"
    echo
    logs=()
    for peer in "${ALL_PROXIES[@]}"; do
        case ${peer%%/*} in
            nginx) logs+=("$peer:$WORK/$(file_name "$peer")/error.log") ;;
            *) logs+=("$peer:$WORK/$(file_name "$peer").log") ;;
        esac
    done
    for entry in "${logs[@]}" "upstream nginx:$WORK/upstream/error.log" "relay start-ups:$WORK/startup.log"; do
        log=${entry#*:}
        if [ -s "$log" ]; then
            echo "- ${entry%%:*}, $(wc -l <"$log") lines:"
            echo '  ```'
            log_summary "$log" | sed 's/^/  /'
            echo '  ```'
        else
            echo "- ${entry%%:*}: nothing"
        fi
    done
} >"$WORK/report.md"

mkdir -p "$(dirname "$OUT")"
cp "$WORK/report.md" "$OUT"
cat "$OUT"
echo >&2
echo "written to $OUT" >&2
