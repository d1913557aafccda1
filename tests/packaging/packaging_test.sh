#!/usr/bin/env bash
# The node as a lab installs it: `cmake --install` into a staging root, the
# systemd unit checked by systemd-analyze, the installed daemon started on the
# installed example configuration and tool manifest, then the Debian package
# built with cpack, inspected with dpkg-deb, checked by lintian, installed
# into a throwaway root with dpkg --root, removed and purged again.
#
#   packaging_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d /tmp/zavik-packaging-XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
check() { local what=$1; shift; "$@" || fail "$what"; }

# 0. What scripts/package.sh builds in a fresh clone before cpack makes
# every file the install rules take from the build tree: each file the
# build makes and the install copies is written by a command of the
# targets the script names (ninja lists them without building anything).
targets=$(sed -n 's/^cmake --build build .*--target \(.*\)$/\1/p' "$src/scripts/package.sh")
check "scripts/package.sh names no targets to build" test -n "$targets"
# shellcheck disable=SC2086
commands=$(ninja -C "$build" -t commands $targets) || fail "ninja knows no targets $targets"
taken=$(grep -rhoE "\"$build/[^\"\$]+\"" "$build" --include=cmake_install.cmake | tr -d '"' | sort -u)
for f in $taken; do
  rel=${f#"$build"/}
  ninja -C "$build" -t query "$rel" >/dev/null 2>&1 || continue  # made by cmake, not the build
  grep -qF -- "$rel" <<<"$commands" ||
    fail "scripts/package.sh builds $targets, which does not make $rel that the install takes"
done

# 1. The installed tree.
stage="$work/stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null
for f in usr/bin/zavik-server usr/bin/zavikctl usr/bin/zavik-backend-dev; do
  check "$f is not an installed program" test -x "$stage/$f"
done
for f in usr/share/doc/zavik-server/config.example.json usr/share/doc/zavik-server/README.md \
         etc/zavik-server/tools.json usr/lib/systemd/system/zavik-server.service; do
  check "$f is not installed" test -s "$stage/$f"
done
unit="$stage/usr/lib/systemd/system/zavik-server.service"
check "the unit does not start the installed daemon" \
  grep -qx 'ExecStart=/usr/bin/zavik-server -config /etc/zavik-server/config.json' "$unit"
for line in Type=notify NotifyAccess=main ReadWritePaths=/etc/zavik-server Restart=on-failure KillSignal=SIGTERM StateDirectory=zavik-server \
            ConfigurationDirectory=zavik-server RuntimeDirectory=zavik-server; do
  check "the unit lacks $line" grep -qx "$line" "$unit"
done
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$unit")
check "the stop timeout ($stop) is not above the daemon's 5-second grace" test "${stop:-0}" -gt 5

# systemd-analyze wants the program of ExecStart to exist: check a copy that
# names the staged daemon.
sed "s|^ExecStart=/usr/bin/|ExecStart=$stage/usr/bin/|" "$unit" > "$work/zavik-server.service"
if ! out=$(systemd-analyze verify "$work/zavik-server.service" 2>&1); then
  fail "systemd-analyze verify: $out"
fi
[ -z "$out" ] || fail "systemd-analyze verify warns: $out"

# The installed daemon on the installed example configuration and manifest,
# with the API open on the listen address: this machine need not have the
# group zavik or /run/zavik-server.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 - "$stage/usr/share/doc/zavik-server/config.example.json" "$work/config.json" \
  "127.0.0.1:$port" "$work/data" "$stage/etc/zavik-server/tools.json" <<'PY'
import json, sys
src, dst, listen, data, manifest = sys.argv[1:]
c = json.load(open(src))
assert c["tools_manifest"] == "/etc/zavik-server/tools.json", c["tools_manifest"]
for key in ("api_socket", "api_group", "api_token_file"):
    del c[key]
c.update(listen_address=listen, data_dir=data, tools_manifest=manifest)
json.dump(c, open(dst, "w"))
PY
export ZAVIK_CONFIG="$work/config.json"
"$stage/usr/bin/zavik-server" 2> "$work/server.log" &
pid=$!
for _ in $(seq 1 100); do
  curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || fail "the installed daemon ended: $(cat "$work/server.log")"
  sleep 0.1
done
catalog=$("$stage/usr/bin/zavikctl" catalog) || fail "zavikctl catalog: $catalog"
grep -q '^fastp  *fastp  *qc  *biocontainers/fastp' <<<"$catalog" || fail "catalog without fastp: $catalog"
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
check "the daemon did not make its data directory 0750" test "$(stat -c %a "$work/data")" = 750

# 2. The Debian package.
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null)
version=$(sed -n 's/.*kVersion\[\] = "\(.*\)";/\1/p' "$src/src/base/version.h")
deb="$work/pkg/zavik-server_${version}_amd64.deb"
check "cpack made no $deb" test -s "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
check "wrong package name" test "$(field Package)" = zavik-server
check "wrong version" test "$(field Version)" = "$version"
check "wrong architecture" test "$(field Architecture)" = amd64
depends=$(field Depends)
for lib in libc6 libcurl4 libssl3 libfmt9 libstdc++6 libsystemd0 passwd; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
check "fastp is not recommended" test "$(field Recommends)" = fastp
contents=$(dpkg-deb -c "$deb" | awk '{print $1, $6}')
for f in ./usr/bin/zavik-server ./usr/bin/zavikctl ./usr/bin/zavik-backend-dev; do
  grep -q "^-rwxr-xr-x $f$" <<<"$contents" || fail "$f missing or not executable in the package"
done
for f in ./usr/lib/systemd/system/zavik-server.service ./etc/zavik-server/tools.json \
         ./usr/share/doc/zavik-server/config.example.json ./usr/share/doc/zavik-server/copyright \
         ./usr/share/doc/zavik-server/changelog.gz ./usr/share/man/man8/zavik-server.8.gz \
         ./usr/share/man/man8/zavikctl.8.gz ./usr/share/man/man1/zavik-backend-dev.1.gz; do
  grep -q " $f$" <<<"$contents" || fail "$f missing from the package"
done
# lintian (copyright, changelog, dependencies, description, maintainer
# scripts, manual pages and their groff warnings, and the rest) reports
# nothing at error or warning level.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps.sh installs it)"
lint_status=0
lint=$(lintian --fail-on error,warning "$deb" 2>&1) || lint_status=$?
bad=$(grep -E '^[EW]: ' <<<"$lint" || true)
[ -z "$bad" ] || fail "lintian reports errors or warnings:"$'\n'"$bad"
[ "$lint_status" = 0 ] || fail "lintian ended with status $lint_status: $lint"
control="$work/control"
dpkg-deb -e "$deb" "$control"
for s in postinst prerm postrm; do
  check "$s is not an executable script" test -x "$control/$s"
  check "$s is not valid sh" sh -n "$control/$s"
done
check "tools.json is not a conffile" grep -qx /etc/zavik-server/tools.json "$control/conffiles"
dpkg-deb -x "$deb" "$work/extracted"
check "the packaged unit differs from the installed one" \
  cmp -s "$work/extracted/usr/lib/systemd/system/zavik-server.service" "$unit"

# 3. Installed into a throwaway root, then removed.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_root() {
  dpkg --root="$root" --log=/dev/null --force-depends --force-script-chrootless "$@"
}
dpkg_root -i "$deb" >"$work/dpkg.out" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.out")"
check "the package is not installed" \
  grep -q "^Status: install ok installed" "$root/var/lib/dpkg/status"
check "the data directory is not 0750" test "$(stat -c %a "$root/var/lib/zavik-server")" = 750
conf="$root/etc/zavik-server/config.json"
check "no first configuration" test -s "$conf"
check "the first configuration is not 0640" test "$(stat -c %a "$conf")" = 640
python3 - "$conf" "$(hostname)" <<'PY' || fail "the first configuration is wrong"
import json, sys
c = json.load(open(sys.argv[1]))
assert c["server_name"] == sys.argv[2], c
assert c["data_dir"] == "/var/lib/zavik-server", c
assert c["tools_manifest"] == "/etc/zavik-server/tools.json", c
assert c["api_socket"] == "/run/zavik-server/api.sock", c
assert c["api_group"] == "zavik", c
assert c["api_token_file"] == "/etc/zavik-server/api.token", c
PY
# The throwaway root has no /etc/group, so no group zavik: the token is made
# all the same, for root alone.
token="$root/etc/zavik-server/api.token"
check "no API token" test -f "$token"
check "the API token is not 0640" test "$(stat -c %a "$token")" = 640
check "the API token is not 64 hex characters" grep -Eqx '[0-9a-f]{64}' "$token"
check "dpkg printed the API token" test -z "$(grep -F "$(cat "$token")" "$work/dpkg.out")"
# An edited configuration and token survive a reinstall and a removal.
echo '{"edited": true}' > "$conf"
echo edited-token > "$token"
dpkg_root -i "$deb" >"$work/dpkg.out" 2>&1 || fail "dpkg -i again: $(cat "$work/dpkg.out")"
check "a reinstall replaced the configuration" grep -q edited "$conf"
check "a reinstall replaced the API token" grep -qx edited-token "$token"
# Removal and purge keep the edited configuration and token and the data
# directory.
kept() {
  check "$1 took the configuration" grep -q edited "$conf"
  check "$1 took the API token" grep -qx edited-token "$token"
  check "$1 took the data directory" test -d "$root/var/lib/zavik-server"
}
# The unit enabled the way systemctl enable does it: removal disables it.
wants="$root/etc/systemd/system/multi-user.target.wants"
mkdir -p "$wants"
ln -s /usr/lib/systemd/system/zavik-server.service "$wants/zavik-server.service"
dpkg_root -r zavik-server >"$work/dpkg.out" 2>&1 || fail "dpkg -r: $(cat "$work/dpkg.out")"
check "removal left the daemon" test ! -e "$root/usr/bin/zavik-server"
check "removal left the unit enabled" test ! -L "$wants/zavik-server.service"
kept removal
dpkg_root --purge zavik-server >"$work/dpkg.out" 2>&1 || fail "dpkg --purge: $(cat "$work/dpkg.out")"
kept purge
check "purge left deb-systemd-helper's record of the unit" \
  test -z "$(find "$root/var/lib/systemd" -name 'zavik-server.service*' 2>/dev/null)"
echo "packaging: all checks passed"
