#!/bin/sh
# The library exports the four calls and nothing else.
set -eu
actual=$(nm -D --defined-only "$1" | awk '{ print $3 }' | sort | tr '\n' ' ')
expected="GetNumCards QueryCardInfo RelInPortL RelOutPortL "
if [ "$actual" != "$expected" ]; then
  echo "exports: $actual" >&2
  echo "expected: $expected" >&2
  exit 1
fi
# Its threads and SIGBUS handler outlive a dlclose, so it must never be unloaded.
if ! readelf -d "$1" | grep -q 'Flags:.*NODELETE'; then
  echo "exports: $1 is not linked with -z nodelete" >&2
  exit 1
fi
