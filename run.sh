#!/usr/bin/env bash
# ./run.sh TARGET_URL TOKEN [PORT]   build if needed, then run the relay
# ./run.sh                           a demo: a local echo upstream behind the relay
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh build
scripts/build.sh >/dev/null

if [ $# -gt 0 ]; then
    exec build/proxy "$@"
fi

# --- demo -------------------------------------------------------------------
port_is_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 30000))
        port_is_free "$port" && { echo "$port"; return; }
    done
}

demo=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$demo"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

upstream_port=$(free_port)
relay_port=34567
port_is_free "$relay_port" || relay_port=$(free_port)
token=$(openssl rand -hex 16)

# The upstream: nginx answering every request with what it received.
cat > "$demo/nginx.conf" <<CONF
daemon off;
master_process off;
pid $demo/nginx.pid;
error_log $demo/nginx-error.log;
events {}
http {
    access_log off;
    client_body_temp_path $demo; proxy_temp_path $demo; fastcgi_temp_path $demo;
    uwsgi_temp_path $demo; scgi_temp_path $demo;
    server {
        listen 127.0.0.1:$upstream_port;
        location / {
            default_type text/plain;
            return 200 "upstream received: \$request\nHost: \$http_host\nAuthorization: \$http_authorization\nX-Forwarded-For: \$http_x_forwarded_for\n";
        }
    }
}
CONF
nginx -p "$demo" -c "$demo/nginx.conf" 2>>"$demo/nginx-error.log" &
pids+=($!)

build/proxy "http://demo:secret@127.0.0.1:$upstream_port/api/echo" "$token" "$relay_port" &
pids+=($!)
# Ready once it answers a request over TLS (403, without the token): a probe
# that connected and left would make the log's first line a handshake error.
relay_answers() { curl -sk -o /dev/null --max-time 2 "https://127.0.0.1:$relay_port/"; }
for _ in $(seq 100); do relay_answers && break; sleep 0.1; done

# Only a client whose executable's file name contains "quorvantelix" is
# admitted: a copy of curl under such a name stands in for the application.
client="$demo/QuorvanTelix-client"
cp "$(command -v curl)" "$client"

echo
echo "Relay on https://127.0.0.1:$relay_port -> http://127.0.0.1:$upstream_port/api/echo"
echo "Access token: $token"
echo
echo "A request from the recognised client:"
echo "  $client -sk -H 'X-Asset-Tag: $token' 'https://127.0.0.1:$relay_port/any/path?q=1'"
"$client" -sk -H "X-Asset-Tag: $token" "https://127.0.0.1:$relay_port/any/path?q=1" | sed 's/^/    /'
echo
echo "The same request from plain curl is refused:"
curl -sk -H "X-Asset-Tag: $token" "https://127.0.0.1:$relay_port/any/path?q=1" | sed 's/^/    /'
echo
echo "Paste the first command into another terminal to try it yourself. Ctrl-C stops the demo."
wait
