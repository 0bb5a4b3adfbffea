#!/usr/bin/env bash
# The relay in front of a TLS upstream that speaks HTTP/2 (nginx with http2
# on) beside the same upstream limited to HTTP/1.1:
# - a large download through the relay from each (MB/s, median of 3);
# - 200 concurrent clients, each fetching a slow answer: the most upstream
#   connections the relay had open at once, and how many stay open after.
#
# Usage: bench/h2_bench.sh <proxy binary> [size in MiB, default 256]
# Needs nginx, openssl, curl, ss and python3. Everything runs on 127.0.0.1.
set -eu

PROXY=$(realpath "$1")
SIZE_MIB=${2:-256}
CLIENTS=${H2_BENCH_CLIENTS:-200}
WORK=$(mktemp -d)
PIDS=""
cleanup() {
    for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
    i=0
    while ! python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null; do
        i=$((i + 1)); [ $i -lt 200 ] || { echo "port $1 never opened" >&2; exit 1; }
        sleep 0.05
    done
}

CLIENT="$WORK/quorvantelix-curl"
cp "$(command -v curl)" "$CLIENT"
mkdir -p "$WORK/www"
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom > "$WORK/www/big.bin"
head -c 65536 /dev/urandom > "$WORK/www/slow.bin"
chmod -R a+rX "$WORK"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null

H2=$(free_port)
H1=$(free_port)
cat > "$WORK/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/t1; proxy_temp_path $WORK/t2; fastcgi_temp_path $WORK/t3;
  uwsgi_temp_path $WORK/t4; scgi_temp_path $WORK/t5;
  sendfile on;
  ssl_certificate $WORK/cert.pem; ssl_certificate_key $WORK/key.pem;
  keepalive_requests 100000;
  http2_max_concurrent_streams 128;
  # The slow answer: 64 KiB at 32 KiB/s after the first 8 KiB, about 2 s.
  server { listen 127.0.0.1:$H2 ssl http2; root $WORK/www; location /slow.bin { limit_rate_after 8k; limit_rate 32k; } }
  server { listen 127.0.0.1:$H1 ssl; root $WORK/www; location /slow.bin { limit_rate_after 8k; limit_rate 32k; } }
}
CONF
nginx -c "$WORK/nginx.conf" -p "$WORK" &
PIDS="$PIDS $!"
wait_port "$H2"
wait_port "$H1"

TOKEN=bench-token
# The relay sends every request to the one URL it was given.
start_relay() {  # upstream port, file
    port=$(free_port)
    SSL_CERT_FILE="$WORK/cert.pem" "$PROXY" "https://u:p@127.0.0.1:$1/$2" "$TOKEN" "$port" 2>>"$WORK/relay.log" &
    RELAY_PID=$!
    PIDS="$PIDS $RELAY_PID"
    wait_port "$port"
    RELAY_PORT=$port
}

download() {  # relay port -> MB/s
    "$CLIENT" -sk -H "X-Asset-Tag: $TOKEN" -o /dev/null -w '%{http_code} %{size_download} %{time_total}\n' \
        "https://127.0.0.1:$1/" | awk -v want="$((SIZE_MIB * 1024 * 1024))" \
        '$1 != 200 || $2 != want { print "failed"; exit } { printf "%.0f\n", $2 / $3 / 1e6 }'
}

median3() { printf '%s\n' "$@" | sort -n | sed -n 2p; }

# Established connections from the relay to the upstream port.
upstream_conns() {
    ss -Htn state established "( dport = :$1 )" 2>/dev/null | wc -l
}

concurrency() {  # upstream port, relay port -> "peak after"
    local clients=() peak=0 n
    for ((i = 0; i < CLIENTS; i++)); do
        "$CLIENT" -sk -H "X-Asset-Tag: $TOKEN" -o /dev/null "https://127.0.0.1:$2/" &
        clients+=($!)
    done
    while kill -0 "${clients[@]}" 2>/dev/null || [ -n "$(for p in "${clients[@]}"; do kill -0 "$p" 2>/dev/null && echo x; done)" ]; do
        n=$(upstream_conns "$1")
        [ "$n" -le "$peak" ] || peak=$n
        sleep 0.1
    done
    wait "${clients[@]}" 2>/dev/null || true
    sleep 1
    echo "$peak $(upstream_conns "$1")"
}

# Downloads alternate between the two upstreams, so that whatever else loads
# the machine hits both alike.
start_relay "$H2" big.bin
R2_PID=$RELAY_PID R2=$RELAY_PORT
start_relay "$H1" big.bin
R1_PID=$RELAY_PID R1=$RELAY_PORT
d2=() d1=()
for round in 1 2 3; do
    d2+=("$(download "$R2")")
    d1+=("$(download "$R1")")
done
kill "$R2_PID" "$R1_PID" 2>/dev/null || true
for kind in h2 h1; do
    eval upstream=\$$(echo "$kind" | tr a-z A-Z)
    if [ "$kind" = h2 ]; then set -- "${d2[@]}"; else set -- "${d1[@]}"; fi
    downloads="$(median3 "$@") ($*)"
    start_relay "$upstream" slow.bin
    set -- $(concurrency "$upstream" "$RELAY_PORT")
    echo "$kind download_MBps=$downloads clients=$CLIENTS peak_upstream_conns=$1 open_after=$2"
    kill "$RELAY_PID" 2>/dev/null || true
done
