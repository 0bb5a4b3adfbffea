#!/usr/bin/env bash
# The layering check (scripts/check-layers.sh) against small trees made
# here, with this tree's layers.txt: a tree that keeps the rules passes, and
# each kind of wrong include fails with the file and the include named, and
# nothing else reported. Then this tree itself must pass.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check=$here/check-layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A tree that keeps the rules: each layer includes its own headers and the
# layers on its line, and libraries' headers in both forms.
tree=$work/tree
mkdir -p "$tree"
cp "$here/../layers.txt" "$tree/"
add() {  # file lines...
    mkdir -p "$(dirname "$tree/$1")"
    printf '%s\n' "${@:2}" >"$tree/$1"
}
add io/text.hpp '#pragma once' '#include <boost/asio/buffer.hpp>'
add log/log.cpp '#include "log/log.hpp"' '#include "io/clock.hpp"' '#include <sys/types.h>'
add http/head.hpp '#pragma once' '#include "io/text.hpp"'
add server/wire.cpp '// server' '#include "server/wire.hpp"' '#include "http/head.hpp"' '#  include <log/log.hpp>'
add transport/tls.cpp '#include "transport/tls.hpp"' '#include "http/head.hpp"' '#include <openssl/ssl.h>'
add relay/reply.hpp '#pragma once' '#include "server/exchange.hpp"' '#include "transport/connector.hpp"'
add procid/linux/sock_diag.cpp '#include "procid/linux/sock_diag.hpp"' '#include <linux/sock_diag.h>'
add procid/lowercase.cpp '#include "lowercase_table.inc"'
add identity/cert.cpp '#include "identity/cert.hpp"'
add front/gate.cpp '#include "front/gate.hpp"' '#include "procid/check.hpp"' '#include "relay/reply.hpp"'
add app/main.cpp '#include "front/gate.hpp"' '#include "identity/cert.hpp"' '#include "server/listener.hpp"'
add tests/relay_test.cpp '#include "relay/reply.hpp"' '#include "support/files.hpp"'
add tests/support/files.hpp '#pragma once'

run() {  # what expected-status expected-output
    local what=$1 want_status=$2 want=$3 status=0 output
    output=$("$check" "$tree" 2>&1) || status=$?
    if [ "$status" -ne "$want_status" ] || [[ $output != *"$want"* ]]; then
        echo "FAIL: $what: exit status $status (expected $want_status), output:"
        sed 's/^/    /' <<<"$output"
        echo "    expected it to contain: $want"
        failures=$((failures + 1))
    else
        echo "ok: $what"
    fi
}

# A wrong include: the check fails, names the file, the line and the
# include, and reports that fault alone.
wrong() {  # what file line
    local what=$1 file=$2 line=$3 want=$4
    add "$file" '// a file with one wrong include' "$line"
    run "$what" 1 "$file:2: $line: $want"
    run "$what (that fault alone)" 1 "check-layers: 1 fault(s)"
    rm "$tree/$file"
}

run "a tree that keeps the rules" 0 "every include follows layers.txt"
wrong "an upward include" server/bad.cpp '#include "relay/reply.hpp"' \
    "server may not use relay (layers.txt: server uses http io log)"
wrong "a sideways include" transport/bad.hpp '#include "server/wire.hpp"' "transport may not use server"
wrong "the shared HTTP layer reaching up" http/bad.cpp '#include "server/wire.hpp"' "http may not use server"
wrong "a stand-alone layer using the relay" procid/linux/bad.cpp '#include <front/gate.hpp>' \
    "procid may not use front"
wrong "the bottom layer using the logger" io/bad.cpp '#include "log/log.hpp"' \
    "io may not use log (layers.txt: io uses nothing)"
wrong "a layer using the tests" relay/bad.cpp '#include "tests/support/files.hpp"' "tests/ is no layer"
wrong "a relative path out of the folder" server/bad.cpp '#include "../relay/reply.hpp"' \
    "a relative path out of its folder"

# The table itself: an arrow that points up is refused.
cp "$tree/layers.txt" "$work/layers.txt"
sed -i 's/^io$/io log/' "$tree/layers.txt"
run "a layer that names one below it" 1 "io uses log, which is no layer above it"
cp "$work/layers.txt" "$tree/layers.txt"

status=0
output=$("$check" 2>&1) || status=$?
if [ "$status" -ne 0 ]; then
    echo "FAIL: this tree breaks its layers:"
    sed 's/^/    /' <<<"$output"
    failures=$((failures + 1))
else
    echo "ok: this tree"
fi

[ "$failures" -eq 0 ] || { echo "check-layers-test: $failures failure(s)"; exit 1; }
echo "check-layers-test: all passed"
