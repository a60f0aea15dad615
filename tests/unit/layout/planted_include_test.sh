#!/usr/bin/env bash
# The include check finds includes that run the wrong way: planted into a
# copy of the tree, each must be reported, and the untouched copy passes.
set -euo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$root/gateway" "$root/codec" "$root/edge" "$work/"
"$root/scripts/check-includes" "$work" > /dev/null

plant() {  # file, include, expected report
    echo "#include \"$2\"" >> "$work/$1"
    if out=$("$root/scripts/check-includes" "$work"); then
        echo "not found: $1 including $2"
        exit 1
    fi
    grep -qF "$3" <<< "$out" || { echo "unexpected report for $1 including $2:"; echo "$out"; exit 1; }
    sed -i '$d' "$work/$1"
}
plant gateway/core/driver.h http/server.h "gateway/core/driver.h:"
plant gateway/transport/link.h core/driver.h "from a layer to its right (core)"
plant gateway/protocols/modbus/execute.h protocols/s7/s7.h "from another protocol (protocols/s7)"
plant gateway/pool/pool.h protocols/s7/s7.h "from a folder of the same layer (protocols/s7)"
plant gateway/api/handlers.cpp config/options.h "from a layer to its right (config)"
plant gateway/app.cpp brevmark.h "the gateway includes the codec library: brevmark.h"
plant codec/src/exports.cpp core/driver.h "the codec library includes the gateway: core/driver.h"
plant edge/node/edge_node.cpp gateway/core/driver.h "the edge node includes the gateway: gateway/core/driver.h"
plant edge/sparkplug/payload_codec.cpp core/session/encode.h "the edge node includes the codec library's insides"
plant edge/config/load_config.cpp edge/node/edge_node.h "edge/config includes edge/node/edge_node.h"
plant edge/sparkplug/topics.cpp edge/gateway/gateway_client.h "edge/sparkplug includes edge/gateway/gateway_client.h"
plant gateway/app.cpp edge/node/edge_node.h "gateway/ includes the edge node"
echo "every planted include was reported"
