#!/bin/sh
# Holds the daemon to carrying none of the OPC UA test-only code: no
# function the testkit library defines (the server's side of the messages,
# the status codes' names) and none of the accessors only tests ever used
# may show up among the symbols of tarnel_gateway.
#   daemon_symbols_test.sh <tarnel_gateway> <libtarnel_opcua_testkit.a>
set -eu
daemon=$1
testkit=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Names of the functions a file defines, demangled, one a line.
defined() {
    nm -C --defined-only "$1" | awk -v types="$2" '
        NF >= 3 && index(types, $2) { sub(/^[0-9a-fA-F]* *[A-Za-z] /, ""); print }'
}

defined "$daemon" TtWw >"$work/daemon"
defined "$testkit" T >"$work/testkit"

# The check must look at real names: the daemon's own side of the same
# code is there, and the testkit defines something.
for want in \
    'tarnel::opcua::NewClient(' \
    'tarnel::opcua::SecureChannel::open()' \
    'tarnel::opcua::msg::encodeTypeId(' \
    'tarnel::opcua::uatcp::encode(tarnel::opcua::uatcp::Hello const&)' \
    'tarnel::opcua::buildChunks(' \
    'tarnel::opcua::statusText' \
    'tarnel::transport::Link::exchange('; do
    if ! grep -qF "$want" "$work/daemon"; then
        echo "daemon_symbols_test: $daemon lacks $want: is it built with symbols?" >&2
        exit 1
    fi
done
if [ "$(wc -l <"$work/testkit")" -lt 20 ]; then
    echo "daemon_symbols_test: $testkit defines only $(wc -l <"$work/testkit") functions" >&2
    exit 1
fi

# Test-only accessors that have no place in the daemon.
cat >"$work/accessors" <<'NAMES'
::ClientImpl::Namespaces() const
tarnel::transport::Link::stream() const
tarnel::opcua::uatcp::FrameReader::buffered() const
tarnel::opcua::Assembler::partials() const
tarnel::opcua::msg::decodeBody<
NAMES

found=0
if grep -Fx -f "$work/testkit" "$work/daemon" >"$work/hits"; then
    echo "daemon_symbols_test: testkit functions in $daemon:" >&2
    sed 's/^/  /' "$work/hits" >&2
    found=1
fi
if grep -F -f "$work/accessors" "$work/daemon" >"$work/hits"; then
    echo "daemon_symbols_test: test-only accessors in $daemon:" >&2
    sed 's/^/  /' "$work/hits" >&2
    found=1
fi
exit $found
