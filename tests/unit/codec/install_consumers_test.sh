#!/usr/bin/env bash
# Installs the brevmark component into a temporary prefix, then builds and
# runs, against that prefix only: a plain C test through pkg-config, the C
# example through find_package(brevmark), and the installed brevmark-cli.
#   install_consumers_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

cmake --install "$build" --prefix "$prefix" --component brevmark >/dev/null
pc=$(find "$prefix" -name brevmark.pc)
libdir=$(dirname "$(find "$prefix" -name 'libbrevmark.so' | head -n 1)")
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")

# pkg-config: cflags and libs point into the prefix.
flags=$(pkg-config --cflags --libs brevmark)
case "$flags" in *"$prefix"*) ;; *) echo "pkg-config flags miss the prefix: $flags" >&2; exit 1 ;; esac
cc -std=c11 -Wall -Wextra -Werror -o "$tmp/c_abi_test" "$src/tests/unit/codec/c_abi_test.c" $flags
LD_LIBRARY_PATH=$libdir "$tmp/c_abi_test"

# find_package: the example built by CMake against the installed package.
cmake -S "$src/examples/find-package" -B "$tmp/example" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/example" >/dev/null
out=$(LD_LIBRARY_PATH=$libdir "$tmp/example/encode_decode")
echo "$out"
grep -q '"name":"line1/motor7/running","alias":2,"datatype":11,"value":true' <<<"$out"

# The installed tool finds its library beside it.
code=$(printf '2.5' | "$prefix/bin/brevmark-cli" infer)
[ "$code" = 10 ]
echo "install consumers: ok"
