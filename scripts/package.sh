#!/usr/bin/env bash
# Builds the Debian packages (corvane_<version>_amd64.deb and, where the
# collector is part of the tree, corvane-collector_<version>_amd64.deb) from a
# build tree: only the packaged programs are built, then CPack packages them.
#   scripts/package.sh [--build-dir DIR] [--output DIR] [--version V]
# DIR defaults to build/ (configured when it is not yet), the output to DIR/packages;
# --version packages the same build under another version (default: the
# project's version in CMakeLists.txt). Prints the paths of the packages.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build
output=
version=
while (($#)); do
  case "$1" in
    --build-dir) build=$2; shift 2 ;;
    --output) output=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--output DIR] [--version V]" >&2; exit 2 ;;
  esac
done
mkdir -p "$build"
build=$(cd "$build" && pwd)
output=${output:-$build/packages}

if [[ ! -f $build/CPackConfig.cmake ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_ARGS:-}
fi
# The packaged programs, and nothing else of the tree.
cmake --build "$build" -j"$(nproc)" --target deb_programs >&2

mkdir -p "$output"
output=$(cd "$output" && pwd)
args=(-G DEB --config "$build/CPackConfig.cmake" -B "$output")
if [[ -n $version ]]; then
  args+=(-D "CPACK_PACKAGE_VERSION=$version")
fi
# CPack stages and packages under its own directory in the output; the
# packages are all that is kept.
(cd "$build" && cpack "${args[@]}") >&2
rm -rf "$output/_CPack_Packages"
ls -1 "$output"/*.deb
