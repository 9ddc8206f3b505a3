#!/usr/bin/env bash
# Builds the Debian package the Debian way (dpkg-buildpackage -us -uc -b over debian/) in a copy
# of the tree under build-deb/, so the tree itself gets no build products, and copies the result
# into dist/: attendance-bot_<version>_amd64.deb and its -dbgsym package.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
project=$(sed -n 's/^project(attendance_bot VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ "$version" != "$project" ]; then
  echo "build-deb: debian/changelog says $version, CMakeLists.txt says $project: make them agree" >&2
  exit 1
fi

stage=build-deb
src="$stage/attendance-bot-$version"
rm -rf "$stage"
mkdir -p "$src" dist
# Everything but build trees, earlier packages and the repository itself.
find . -mindepth 1 -maxdepth 1 ! -name '.git' ! -name 'build*' ! -name 'dist' ! -name 'obj-*' \
  -exec cp -a {} "$src/" \;

(cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b) \
  >"$stage/build.log" 2>&1 || {
  tail -n 60 "$stage/build.log"
  echo "build-deb: dpkg-buildpackage failed (whole log: $stage/build.log)" >&2
  exit 1
}

arch=$(dpkg-architecture -q DEB_HOST_ARCH)
rm -f dist/attendance-bot_*.deb dist/attendance-bot-dbgsym_*.deb dist/attendance-bot_*.buildinfo \
  dist/attendance-bot_*.changes
cp "$stage"/attendance-bot_"${version}"_"$arch".deb "$stage"/attendance-bot-dbgsym_"${version}"_"$arch".*deb \
  "$stage"/attendance-bot_"${version}"_"$arch".buildinfo "$stage"/attendance-bot_"${version}"_"$arch".changes dist/
echo "build-deb: dist/attendance-bot_${version}_${arch}.deb"
