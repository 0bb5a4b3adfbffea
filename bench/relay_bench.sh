#!/bin/sh
# Relay benchmark: a large body streamed through the relay (throughput and
# the relay's peak memory), the same body downloaded over TLS straight from
# a server on loopback (the TLS limit of this machine, measured in the same
# run), and the delay the relay adds to event-stream events.
#
# Usage: bench/relay_bench.sh <proxy binary> [size in MiB, default 1024]
# Needs nginx, openssl, curl and python3. Everything runs on 127.0.0.1 and
# stops by itself.
set -eu

PROXY=$(realpath "$1")
SIZE_MIB=${2:-1024}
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

# The client runs under a name the relay's client check accepts.
CLIENT="$WORK/quorvantelix-curl"
cp "$(command -v curl)" "$CLIENT"
PYCLIENT="$WORK/quorvantelix-python3"
cp "$(python3 -c "import sys; print(sys.executable)")" "$PYCLIENT"

mkdir -p "$WORK/www"
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom > "$WORK/www/body.bin"
chmod -R a+rX "$WORK"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null

PLAIN=$(free_port)
TLS=$(free_port)
cat > "$WORK/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/nginx.err;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $WORK/t1; proxy_temp_path $WORK/t2; fastcgi_temp_path $WORK/t3;
  uwsgi_temp_path $WORK/t4; scgi_temp_path $WORK/t5;
  sendfile on;
  server { listen 127.0.0.1:$PLAIN; root $WORK/www; }
  server {
    listen 127.0.0.1:$TLS ssl http2; root $WORK/www;
    ssl_certificate $WORK/cert.pem; ssl_certificate_key $WORK/key.pem;
  }
}
CONF
nginx -p "$WORK" -c "$WORK/nginx.conf" & PIDS="$PIDS $!"
wait_port "$PLAIN"; wait_port "$TLS"

TOKEN=bench-token
start_relay() { # target -> sets RELAY_PID, RELAY_PORT
    RELAY_PORT=$(free_port)
    SSL_CERT_FILE="$WORK/cert.pem" "$PROXY" "$1" "$TOKEN" "$RELAY_PORT" 2>>"$WORK/relay.log" &
    RELAY_PID=$!
    PIDS="$PIDS $RELAY_PID"
    wait_port "$RELAY_PORT"
}
peak_rss_kib() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
fetch() { # url -> "bytes seconds"
    "$CLIENT" -sk --http1.1 -H "X-Asset-Tag: $TOKEN" -o /dev/null -w '%{size_download} %{time_total}\n' "$1"
}
mib_per_s() { echo "$1" | awk '{printf "%.0f", $1 / $2 / 1048576}'; }

echo "body: $SIZE_MIB MiB"
DIRECT=$(fetch "https://127.0.0.1:$TLS/body.bin")
echo "direct TLS download (nginx, no hop):  $(mib_per_s "$DIRECT") MiB/s"

start_relay "http://127.0.0.1:$PLAIN/body.bin"
VIA=$(fetch "https://127.0.0.1:$RELAY_PORT/anything")
echo "through the relay (HTTP/1.1 upstream): $(mib_per_s "$VIA") MiB/s, ratio $(echo "$VIA $DIRECT" | awk '{printf "%.2f", ($1/$2)/($3/$4)}'), relay peak RSS $(peak_rss_kib "$RELAY_PID") KiB"
PLAIN_RELAY=$RELAY_PID

start_relay "https://127.0.0.1:$TLS/body.bin"
VIA2=$(fetch "https://127.0.0.1:$RELAY_PORT/anything")
echo "through the relay (HTTP/2 TLS upstream): $(mib_per_s "$VIA2") MiB/s, ratio $(echo "$VIA2 $DIRECT" | awk '{printf "%.2f", ($1/$2)/($3/$4)}'), relay peak RSS $(peak_rss_kib "$RELAY_PID") KiB"

# Event stream: an upstream that stamps each event with its send time, and
# a client that compares it with the arrival time (one clock, one machine).
SSE=$(free_port)
python3 - "$SSE" <<'PY' & PIDS="$PIDS $!"
import socket, sys, threading, time
srv = socket.create_server(("127.0.0.1", int(sys.argv[1])))
def serve(conn):
    conn.recv(65536)
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n")
    for i in range(200):
        time.sleep(0.01)
        conn.sendall(b"data: %d\n\n" % time.monotonic_ns())
    conn.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
wait_port "$SSE"
start_relay "http://127.0.0.1:$SSE/events"
"$PYCLIENT" - "$RELAY_PORT" "$TOKEN" <<'PY'
import socket, ssl, sys, time
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1]))))
s.sendall(b"GET /e HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Asset-Tag: " + sys.argv[2].encode() + b"\r\n\r\n")
buf, delays = b"", []
while True:
    chunk = s.recv(65536)
    now = time.monotonic_ns()
    if not chunk: break
    buf += chunk
    while b"data: " in buf and b"\n\n" in buf[buf.index(b"data: "):]:
        start = buf.index(b"data: ") + 6
        end = buf.index(b"\n\n", start)
        delays.append((now - int(buf[start:end].split(b"\r")[0])) / 1e6)
        buf = buf[end + 2:]
    if len(delays) >= 200: break
delays.sort()
print("event stream: %d events, delay median %.2f ms, p99 %.2f ms, max %.2f ms (includes the upstream's own send and the client's TLS)"
      % (len(delays), delays[len(delays) // 2], delays[int(len(delays) * 0.99) - 1], delays[-1]))
PY
