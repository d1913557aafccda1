#!/usr/bin/env bash
# Builds the Debian package zavik-server_<version>_amd64.deb in build/, then
# shows that it installs: dpkg puts it into a throwaway root (no chroot
# needed, the maintainer scripts honour DPKG_ROOT), and the installed files
# and the first configuration are listed. Nothing on this machine changes.
#
#   bash scripts/package.sh        then, to install for real:
#   sudo apt-get install ./build/zavik-server_<version>_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# What the install rules take from the build tree (packaging/CMakeLists.txt).
cmake --build build -j"$(nproc)" --target zavik_package_inputs
(cd build && cpack -G DEB >/dev/null)
deb=$(ls -t build/zavik-server_*_amd64.deb | head -n1)
echo "== $deb"
dpkg-deb -I "$deb" | sed -n '/Package:/,$p'

root=$(mktemp -d /tmp/zavik-root-XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
# --force-depends: the throwaway root has no libraries; the package's
# dependencies are those listed above.
dpkg --root="$root" --log=/dev/null --force-depends --force-script-chrootless -i "$deb"
echo; echo "== installed into $root"
(cd "$root" && find etc usr/bin usr/lib/systemd usr/share/man var/lib/zavik-server -printf '%M %p\n' | sort -k2)
echo; echo "== $root/etc/zavik-server/config.json (made by the package from the example)"
cat "$root/etc/zavik-server/config.json"
