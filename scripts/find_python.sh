#!/bin/sh
# Print the path of a working CPython 3.13 interpreter, wherever this machine keeps it.
# A pyenv shim can exist yet refuse to run when 3.13 is not the selected version, so every
# candidate is actually run before it is accepted.
ok() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; }
for c in "${PYTHON313:-}" python3.13 /usr/bin/python3.13 /usr/local/bin/python3.13 \
         $(ls -d "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3.13 2>/dev/null | sort -rV) \
         python3; do
    [ -n "$c" ] || continue
    p=$(command -v "$c" 2>/dev/null) || continue
    if ok "$p"; then echo "$p"; exit 0; fi
done
if command -v pyenv >/dev/null 2>&1; then
    for v in $(pyenv versions --bare 2>/dev/null | grep '^3\.13' | sort -rV); do
        p="$(pyenv root)/versions/$v/bin/python3.13"
        if ok "$p"; then echo "$p"; exit 0; fi
    done
fi
echo "no CPython 3.13 interpreter found (set PYTHON313=/path/to/python3.13)" >&2
exit 1
