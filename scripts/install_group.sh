#!/bin/sh
# Install dependency group $2 of pyproject.toml into the environment of interpreter $1. When the
# whole group cannot be installed (a package with no build for a new interpreter yet), each of
# its packages is installed on its own from wheels alone, and those that have none are named and
# left out: the tests that need them skip. The test runner itself must install.
set -eu
python=$1 group=$2
flags="--disable-pip-version-check -q"
"$python" -m pip install $flags --group "$group" 2>/dev/null && exit 0
root=$(cd "$(dirname "$0")/.." && pwd)
# The group's requirements, read by an interpreter that has tomllib (3.11 and later).
reader=$("$python" -c 'import tomllib' 2>/dev/null && echo "$python" || sh "$root/scripts/find_python.sh")
"$reader" -c 'import sys, tomllib
for r in tomllib.load(open(sys.argv[1], "rb"))["dependency-groups"][sys.argv[2]]:
    print(r)' "$root/pyproject.toml" "$group" | while read -r requirement; do
    case $requirement in
        pytest*|hypothesis*) "$python" -m pip install $flags "$requirement" ;;
        *) "$python" -m pip install $flags --only-binary :all: "$requirement" 2>/dev/null ||
               echo "install_group.sh: no build of $requirement for $("$python" -V): its tests skip" >&2 ;;
    esac
done
