#!/usr/bin/env bash
# Runs the README's pytest example as written, in a scratch folder: the Python block that
# holds the tests saved as test_rig.py, then the shell block after it.
#   readme_example.sh README BINDIR [PYTHONPATH]
# BINDIR holds the quennet tool; python3 is Debian's /usr/bin/python3, which finds the
# package on PYTHONPATH (a build folder's python/) or where the package installed it.
set -euo pipefail
readme=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
bindir=$(cd "$2" && pwd)
pythonpath=${3:+$(cd "$3" && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk '
  /^```/ && !inside { inside = 1; lang = substr($0, 4); text = ""; next }
  /^```/ && inside {
    inside = 0
    if (lang == "python" && text ~ /\ndef test_/) { print text > "'"$work"'/test_rig.py"; found = 1 }
    else if (lang == "sh" && found) { print text > "'"$work"'/run.sh"; exit }
    next
  }
  inside { text = text "\n" $0 }' "$readme"
[ -s "$work/test_rig.py" ] && [ -s "$work/run.sh" ] || { echo "FAIL: no pytest example in $readme" >&2; exit 1; }

mkdir "$work/bin"
ln -s /usr/bin/python3 "$work/bin/python3"
ln -s "$bindir/quennet" "$work/bin/quennet"
cd "$work"
unset QUENNET_BANK QUENNET_LABELS QUENNET_CONFIG
export PATH=$work/bin:$PATH PYTHONDONTWRITEBYTECODE=1
if [ -n "$pythonpath" ]; then export PYTHONPATH=$pythonpath; fi
bash -euo pipefail run.sh
