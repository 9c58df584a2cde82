#!/bin/sh
# Print the path of a working CPython interpreter of version $1 (default 3.13), wherever this
# machine keeps it: $PYTHON3X (PYTHON313 for 3.13, say), the PATH, pyenv, or the prefix that
# scripts/get_python.sh keeps under .pythons/. A pyenv shim can exist yet refuse to run when
# that version is not the selected one, so every candidate is actually run before it is accepted.
want=${1:-3.13}
case $want in
    3.[0-9]|3.[0-9][0-9]) ;;
    *) echo "find_python.sh: not a version: $want (give it as 3.X)" >&2; exit 2 ;;
esac
minor=${want#3.}
root=$(cd "$(dirname "$0")/.." && pwd)
ok() { "$1" -c "import sys; sys.exit(sys.version_info[:2] != (3, $minor))" >/dev/null 2>&1; }
eval "override=\${PYTHON3$minor:-}"
for c in "$override" "python$want" "/usr/bin/python$want" "/usr/local/bin/python$want" \
         $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$want".*/bin/python"$want" 2>/dev/null | sort -rV) \
         "$root/.pythons/$want/usr/bin/python$want" python3; do
    [ -n "$c" ] || continue
    p=$(command -v "$c" 2>/dev/null) || continue
    if ok "$p"; then echo "$p"; exit 0; fi
done
if command -v pyenv >/dev/null 2>&1; then
    for v in $(pyenv versions --bare 2>/dev/null | grep "^$want\." | sort -rV); do
        p="$(pyenv root)/versions/$v/bin/python$want"
        if ok "$p"; then echo "$p"; exit 0; fi
    done
fi
echo "no CPython $want interpreter found (set PYTHON3$minor=/path/to/python$want, or run scripts/get_python.sh $want)" >&2
exit 1
