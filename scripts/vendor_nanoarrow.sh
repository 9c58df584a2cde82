#!/bin/sh
# Regenerates third_party/nanoarrow from the nanoarrow source distribution on the package index:
# scripts/vendor_nanoarrow.sh VERSION. The library's own bundler writes the single-file sources,
# with every exported symbol prefixed by our namespace so that another copy loaded into the
# same process (pyarrow's, say) never clashes with ours.
set -eu
version=${1:?usage: vendor_nanoarrow.sh VERSION}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 -m pip download --no-binary nanoarrow --no-deps -q -d "$work" "nanoarrow==$version"
tar -xzf "$work"/nanoarrow-"$version".tar.gz -C "$work"
src="$work/nanoarrow-$version/subprojects/arrow-nanoarrow"
python3 "$src/ci/scripts/bundle.py" --symbol-namespace QuernArrow --output-dir "$work/out"
dest="$root/third_party/nanoarrow"
cp "$work/out/include/nanoarrow/nanoarrow.h" "$work/out/include/nanoarrow/nanoarrow.hpp" \
    "$dest/include/nanoarrow/"
cp "$work/out/src/nanoarrow.c" "$dest/src/"
sed -i "s/^Version: .*/Version: $version/" "$dest/README.md"
