#!/usr/bin/env bash
# Builds the Debian packages from a Release build configured for /usr and
# checks them: each package's files, its Depends against the libraries its
# binaries load (and apt able to satisfy it), the shlibs and conffiles, the
# maintainer scripts, the unit and the environment file; then installs
# the three into a scratch root with dpkg (maintainer scripts included), runs
# the daemon and builds a C program against the library from there, removes
# and purges the daemon's package; last `make install DESTDIR=...`, the
# service files of `cmake --install --prefix` and, where
# systemd-analyze exists, `systemd-analyze verify` of the installed unit.
#   package_test.sh BUILD_DIR SOURCE_DIR
# Needs dpkg-dev (dpkg-shlibdeps, dpkg-architecture) and a C compiler.
set -Eeuo pipefail
trap 'echo "package test: failed at line $LINENO: $BASH_COMMAND" >&2' ERR
# No reader in a pipeline here stops early: with pipefail, a writer killed by
# SIGPIPE would fail the test.
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "package test: $*" >&2; exit 1; }
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[ "$prefix" = /usr ] || fail "$build is configured for $prefix; packages want -DCMAKE_INSTALL_PREFIX=/usr"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=usr/lib/$multiarch
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
# The library's file carries its own version, which grows with its exports.
libversion=$(sed -n 's/^set(BREVMARK_VERSION \([0-9.]*\))$/\1/p' "$src/codec/CMakeLists.txt")
[ -n "$libversion" ] || fail "no BREVMARK_VERSION in codec/CMakeLists.txt"

# --- build ---------------------------------------------------------------
(cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
mapfile -t debs < <(cd "$tmp/out" && ls -- *.deb)
# tarnel-edge, the fourth, has its own test (tests/integration/package_edge.test.mjs).
[ "${#debs[@]}" -eq 4 ] || fail "want four packages, got: ${debs[*]}"
ls "$tmp/out"/tarnel-edge_*.deb >/dev/null 2>&1 || fail "no tarnel-edge in ${debs[*]}"
gateway=$(ls "$tmp/out"/tarnel-gateway_*.deb 2>/dev/null) || fail "no tarnel-gateway in ${debs[*]}"
runtime=$(ls "$tmp/out"/libbrevmark0_*.deb 2>/dev/null) || fail "no libbrevmark0 in ${debs[*]}"
dev=$(ls "$tmp/out"/libbrevmark-dev_*.deb 2>/dev/null) || fail "no libbrevmark-dev in ${debs[*]}"

# --- files: every file and link of each package, nothing more ----------------
# `dpkg-deb -c` lines: mode owner size date time path [-> target]
listing() {
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ { out = $1; for (i = 6; i <= NF; i++) out = out " " $i; print out }' |
        sed 's| \./| /|' | sort
}
expect_files() {
    local deb=$1
    shift
    local want
    want=$(printf '%s\n' "$@" | sort)
    local got
    got=$(listing "$deb")
    [ "$got" = "$want" ] || fail "$(basename "$deb") holds:
$got
want:
$want"
}
expect_files "$gateway" \
    "-rwxr-xr-x /usr/bin/tarnel_gateway" \
    "-rw-r--r-- /usr/lib/systemd/system/tarnel-gateway.service" \
    "-rw-r--r-- /etc/default/tarnel-gateway"
expect_files "$runtime" \
    "-rw-r--r-- /$libdir/libbrevmark.so.$libversion" \
    "lrwxrwxrwx /$libdir/libbrevmark.so.0 -> libbrevmark.so.$libversion"
expect_files "$dev" \
    "-rw-r--r-- /usr/include/brevmark.h" \
    "lrwxrwxrwx /$libdir/libbrevmark.so -> libbrevmark.so.0" \
    "-rw-r--r-- /$libdir/pkgconfig/brevmark.pc" \
    "-rw-r--r-- /$libdir/cmake/brevmark/brevmarkConfig.cmake" \
    "-rw-r--r-- /$libdir/cmake/brevmark/brevmarkConfigVersion.cmake" \
    "-rw-r--r-- /$libdir/cmake/brevmark/brevmarkTargets.cmake" \
    "-rw-r--r-- /$libdir/cmake/brevmark/brevmarkTargets-release.cmake"
for deb in "$gateway" "$runtime" "$dev"; do
    dpkg-deb -c "$deb" | awk '$2 != "root/root" { print; bad = 1 } END { exit bad }' ||
        fail "$(basename "$deb"): files not owned by root"
done

# --- control fields ------------------------------------------------------------
field() { dpkg-deb -f "$1" "$2"; }
for deb in "$gateway" "$runtime" "$dev"; do
    [ "$(field "$deb" Version)" = "$version" ] || fail "$(basename "$deb"): Version $(field "$deb" Version), want $version"
    [ "$(field "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "$(basename "$deb"): Architecture"
done
# The packages named in Depends.
depends_names() { field "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | sort -u; }
# Each library a binary loads must come from a package named in Depends, by
# its name or one it provides (as found on this machine); libc6 with a version.
check_shlib_depends() {
    local deb=$1 binary=$2 lib path pkg
    local names
    names=$(depends_names "$deb")
    while read -r lib; do
        path=$(ldconfig -p | awk -v l="$lib" -v m="/$multiarch/" '$1 == l && index($NF, m) && !p { p = $NF } END { print p }')
        [ -n "$path" ] || fail "$lib, loaded by $(basename "$binary"), not found"
        # dpkg knows a file by the name its package gave it, /lib or /usr/lib.
        pkg=
        for name in "$path" "$(readlink -f "$path")" "${path#/usr}" "/usr$path"; do
            pkg=$(dpkg -S "$name" 2>/dev/null | awk -F: 'NR == 1 { print $1 }') && [ -n "$pkg" ] && break
        done
        [ -n "$pkg" ] || fail "no package holds $path"
        # The package itself, or a name it provides (shlibs may name that).
        provided=$(dpkg-query -W -f='${Provides}' "$pkg" | tr ',' '\n' | sed 's/^ *//; s/[ (].*//')
        printf '%s\n%s\n' "$pkg" "$provided" | grep -qxFf - <(printf '%s\n' "$names") ||
            fail "$(basename "$deb"): Depends names neither $pkg nor what it provides (for $lib): $(field "$deb" Depends)"
    done < <(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    grep -Eq '(^|, )libc6 \(>= [0-9.]+\)' <<<"$(field "$deb" Depends)" || fail "$(basename "$deb"): no versioned libc6 in Depends"
}
dpkg-deb -x "$gateway" "$tmp/x-gateway"
dpkg-deb -x "$runtime" "$tmp/x-runtime"
check_shlib_depends "$gateway" "$tmp/x-gateway/usr/bin/tarnel_gateway"
check_shlib_depends "$runtime" "$tmp/x-runtime/$libdir/libbrevmark.so.$libversion"
# apt finds every dependency of the three satisfiable here (a dry run).
apt-get install -s -q "$gateway" "$runtime" "$dev" >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log" >&2; fail "apt cannot satisfy the packages' dependencies"; }
grep -q '^Conf tarnel-gateway ' "$tmp/apt.log" || { cat "$tmp/apt.log" >&2; fail "apt would not configure tarnel-gateway"; }
grep -qx passwd <<<"$(depends_names "$gateway")" || fail "tarnel-gateway: Depends lacks passwd (useradd)"
[ "$(field "$dev" Depends)" = "libbrevmark0 (= $version)" ] || fail "libbrevmark-dev: Depends $(field "$dev" Depends)"
[ "$(field "$gateway" Section)" = net ] && [ "$(field "$runtime" Section)" = libs ] &&
    [ "$(field "$dev" Section)" = libdevel ] || fail "sections"

# Control members: the gateway's conffile and maintainer scripts, the
# library's shlibs entry and ldconfig trigger.
dpkg-deb -e "$gateway" "$tmp/c-gateway"
dpkg-deb -e "$runtime" "$tmp/c-runtime"
dpkg-deb -e "$dev" "$tmp/c-dev"
[ "$(cat "$tmp/c-gateway/conffiles")" = /etc/default/tarnel-gateway ] || fail "conffiles: $(cat "$tmp/c-gateway/conffiles")"
for s in postinst prerm postrm; do
    [ -x "$tmp/c-gateway/$s" ] || fail "tarnel-gateway: no executable $s"
    cmp -s "$tmp/c-gateway/$s" "$src/packaging/deb/$s" || fail "tarnel-gateway: $s differs from packaging/deb/$s"
    sh -n "$tmp/c-gateway/$s" || fail "tarnel-gateway: $s is not valid sh"
done
# The library's postinst and postrm run ldconfig; the dev package has none.
for s in postinst postrm; do
    grep -Eqx '[[:space:]]*ldconfig' "$tmp/c-runtime/$s" || fail "libbrevmark0: $s does not run ldconfig"
done
for s in preinst postinst prerm postrm; do
    [ ! -e "$tmp/c-dev/$s" ] || fail "libbrevmark-dev wants no $s"
done
[ "$(cat "$tmp/c-runtime/shlibs")" = "libbrevmark 0 libbrevmark0 (>= $version)" ] ||
    fail "libbrevmark0 shlibs: $(cat "$tmp/c-runtime/shlibs" 2>&1)"
# Synopses: the components' own first lines.
for deb in "$gateway" "$runtime" "$dev"; do
    case "$(field "$deb" Description | sed -n 1p)" in
        *"built using CMake"* | "") fail "$(basename "$deb"): no synopsis of its own" ;;
    esac
done

# --- the unit and the environment file --------------------------------------
unit=$tmp/x-gateway/usr/lib/systemd/system/tarnel-gateway.service
envfile=$tmp/x-gateway/etc/default/tarnel-gateway
grep -qx 'ExecStart=/usr/bin/tarnel_gateway' "$unit" || fail "unit: ExecStart"
grep -qx 'EnvironmentFile=-/etc/default/tarnel-gateway' "$unit" || fail "unit: EnvironmentFile"
for line in User=tarnel SupplementaryGroups=dialout NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes \
    PrivateTmp=yes CapabilityBoundingSet= KillSignal=SIGTERM Restart=on-failure DevicePolicy=closed \
    'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX'; do
    grep -qx -- "$line" "$unit" || fail "unit lacks $line"
done
! grep -Eq '^(User|Group)=root$' "$unit" || fail "unit runs as root"
if grep -E '^DeviceAllow=' "$unit" | grep -Ev '^DeviceAllow=char-tty(S|USB|ACM|AMA) rw$'; then
    fail "unit allows a device that is no serial port"
fi

# Every TARNEL_* variable the daemon reads stands commented in the file, and
# nothing is set there.
daemon=$tmp/x-gateway/usr/bin/tarnel_gateway
mapfile -t vars < <("$daemon" --help | grep -o '\[TARNEL_[A-Z_]*\]' | tr -d '[]')
[ "${#vars[@]}" -ge 6 ] || fail "--help names only ${vars[*]}"
for v in "${vars[@]}"; do
    [ "$(grep -c "^#$v=" "$envfile")" = 1 ] || fail "environment file: want one commented $v"
done
! grep -Ev '^(#.*)?$' "$envfile" || fail "environment file sets something"
# The examples, uncommented, are values the daemon takes together; with any
# one of them wrong (nonsense, or nothing) it refuses to start, so each is read.
mapfile -t examples < <(sed -n 's/^#\(TARNEL_[A-Z_]*=.*\)$/\1/p' "$envfile")
env -i "${examples[@]}" "$daemon" --help >/dev/null 2>"$tmp/err" || fail "the examples refused: $(cat "$tmp/err")"
for v in "${vars[@]}"; do
    refused=no
    for bad in "not valid" ""; do
        status=0
        env -i "${examples[@]}" "$v=$bad" "$daemon" --help >/dev/null 2>&1 || status=$?
        [ "$status" = 2 ] && refused=yes
    done
    [ "$refused" = yes ] || fail "$v: no wrong value refused; is it read at all?"
done

# --- install into a scratch root ---------------------------------------------
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" "$root/etc"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\ndialout:x:20:\n' >"$root/etc/group"
printf 'root:*:19000:0:99999:7:::\n' >"$root/etc/shadow"
printf 'root:*::\ndialout:*::\n' >"$root/etc/gshadow"
chmod 600 "$root/etc/shadow" "$root/etc/gshadow"
# Scripts run outside a chroot with DPKG_ROOT set; the packages' library
# dependencies are this machine's, not the scratch root's.
rdpkg() { dpkg --root="$root" --log=/dev/null --force-not-root --force-script-chrootless --force-depends "$@"; }
rdpkg -i "$gateway" "$runtime" "$dev" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -i into the scratch root failed"; }
for p in tarnel-gateway libbrevmark0 libbrevmark-dev; do
    [ "$(dpkg-query --root="$root" -W -f='${db:Status-Abbrev}' "$p")" = "ii " ] || fail "$p not installed in the scratch root"
done
[ "$("$root/usr/bin/tarnel_gateway" --version)" = "tarnel_gateway $version" ] || fail "installed daemon: --version"

# The service user: a system account with no login, its own group, in dialout;
# the postinst again changes nothing, and puts a user that left dialout back.
check_user() {
    local entry uid
    [ "$(grep -c '^tarnel:' "$root/etc/passwd")" = 1 ] || fail "want one tarnel user: $(cat "$root/etc/passwd")"
    entry=$(grep '^tarnel:' "$root/etc/passwd")
    uid=$(cut -d: -f3 <<<"$entry")
    [ "$uid" -gt 0 ] && [ "$uid" -lt 1000 ] || fail "tarnel uid $uid is no system uid"
    [ "$(cut -d: -f7 <<<"$entry")" = /usr/sbin/nologin ] || fail "tarnel has a login shell: $entry"
    [ "$(grep -c '^tarnel:' "$root/etc/group")" = 1 ] || fail "want one tarnel group"
    grep -Eq '^dialout:[^:]*:20:(.*,)?tarnel(,.*)?$' "$root/etc/group" || fail "tarnel not in dialout: $(cat "$root/etc/group")"
    [ "$(grep -c '^dialout:' "$root/etc/group")" = 1 ] || fail "dialout duplicated"
    ! grep -q '^dialout:.*tarnel.*tarnel' "$root/etc/group" || fail "tarnel twice in dialout"
}
check_user
postinst=$root/var/lib/dpkg/info/tarnel-gateway.postinst
DPKG_ROOT=$root "$postinst" configure "$version" || fail "postinst run again failed"
check_user
sed -i 's/^dialout:\(.*\):tarnel$/dialout:\1:/' "$root/etc/group"
DPKG_ROOT=$root "$postinst" configure "$version" || fail "postinst with tarnel outside dialout failed"
check_user
# The user gone but its group left: the user is made again in that group.
gid=$(grep '^tarnel:' "$root/etc/group" | cut -d: -f3)
sed -i '/^tarnel:/d' "$root/etc/passwd" "$root/etc/shadow"
sed -i 's/^dialout:\(.*\):tarnel$/dialout:\1:/' "$root/etc/group"
DPKG_ROOT=$root "$postinst" configure "$version" || fail "postinst with a left group tarnel failed"
check_user
[ "$(grep '^tarnel:' "$root/etc/passwd" | cut -d: -f4)" = "$gid" ] || fail "tarnel not made in its left group $gid"

# A local change to the conffile survives a reinstall.
echo 'TARNEL_LISTEN=127.0.0.1:9700' >>"$root/etc/default/tarnel-gateway"
rdpkg -i "$gateway" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "reinstall failed"; }
grep -qx 'TARNEL_LISTEN=127.0.0.1:9700' "$root/etc/default/tarnel-gateway" || fail "reinstall replaced the changed conffile"
check_user

# The split library packages together: a C program built through pkg-config
# against the scratch root, run against its library.
flags=$(PKG_CONFIG_PATH=$root/$libdir/pkgconfig pkg-config --cflags --libs brevmark)
case "$flags" in *"$root"*) ;; *) fail "pkg-config flags miss the scratch root: $flags" ;; esac
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror -o "$tmp/c_abi_test" "$src/tests/unit/codec/c_abi_test.c" $flags
LD_LIBRARY_PATH=$root/$libdir "$tmp/c_abi_test" >/dev/null || fail "C program against the packaged library failed"

# Remove, then purge: the files go, the conffile with the purge, the user stays.
rdpkg -r tarnel-gateway >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -r failed"; }
[ ! -e "$root/usr/bin/tarnel_gateway" ] || fail "removal left the daemon"
[ -e "$root/etc/default/tarnel-gateway" ] || fail "removal took the conffile"
rdpkg -P tarnel-gateway >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -P failed"; }
[ ! -e "$root/etc/default/tarnel-gateway" ] || fail "purge left the conffile"
grep -q '^tarnel:' "$root/etc/passwd" || fail "purge removed the user"
echo "packages: ok (${debs[*]})"

# --- make install DESTDIR=... ----------------------------------------------
dest=$tmp/destdir
# The manifest names files without DESTDIR: those absent here before must be
# absent after, and the DESTDIR tree must hold exactly the manifest's files.
host_absent=()
for f in /usr/bin/tarnel_gateway /usr/lib/systemd/system/tarnel-gateway.service /etc/default/tarnel-gateway \
    "/$libdir/libbrevmark.so.$libversion" /usr/include/brevmark.h; do
    [ -e "$f" ] || host_absent+=("$f")
done
make -C "$src" --no-print-directory install BUILD="$build" DESTDIR="$dest" >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log" >&2; fail "make install failed"; }
for f in "${host_absent[@]}"; do
    [ ! -e "$f" ] || fail "make install DESTDIR=... wrote $f"
done
[ "$(cd "$dest" && find . ! -type d | sed 's|^\.||' | sort)" = "$(sort "$build/install_manifest.txt")" ] ||
    fail "DESTDIR tree and install manifest differ"
for f in usr/bin/tarnel_gateway usr/lib/systemd/system/tarnel-gateway.service etc/default/tarnel-gateway \
    "$libdir/libbrevmark.so.$libversion" usr/include/brevmark.h "$libdir/pkgconfig/brevmark.pc"; do
    [ -e "$dest/$f" ] || fail "make install: no $f"
done
cmp -s "$dest/usr/lib/systemd/system/tarnel-gateway.service" "$unit" || fail "make install: unit differs from the package's"
cmp -s "$dest/etc/default/tarnel-gateway" "$envfile" || fail "make install: environment file differs from the package's"
[ "$("$dest/usr/bin/tarnel_gateway" --version)" = "tarnel_gateway $version" ] || fail "make install: --version"
echo "make install DESTDIR: ok"

# --- the install's prefix, chosen when installing --------------------------
# The unit and the environment file follow `cmake --install --prefix`.
cmake --install "$build" --component gateway --prefix "$tmp/elsewhere" >/dev/null
grep -qx "ExecStart=$tmp/elsewhere/bin/tarnel_gateway" "$tmp/elsewhere/lib/systemd/system/tarnel-gateway.service" ||
    fail "--prefix: unit's ExecStart"
grep -qx "EnvironmentFile=-$tmp/elsewhere/etc/default/tarnel-gateway" "$tmp/elsewhere/lib/systemd/system/tarnel-gateway.service" ||
    fail "--prefix: unit's EnvironmentFile"
[ "$(cd "$tmp/elsewhere" && find . ! -type d | sort | tr '\n' ' ')" = \
    "./bin/tarnel_gateway ./etc/default/tarnel-gateway ./lib/systemd/system/tarnel-gateway.service " ] ||
    fail "--prefix: files: $(cd "$tmp/elsewhere" && find . ! -type d)"
# Where the environment file goes for a prefix.
cat >"$tmp/paths.cmake" <<EOF
include("$src/packaging/service-paths.cmake")
tarnel_service_paths("\${P}")
message("\${TARNEL_ENV_FILE}")
EOF
while read -r p want; do
    got=$(cmake -DP="$p" -P "$tmp/paths.cmake" 2>&1)
    [ "$got" = "$want" ] || fail "environment file for prefix '$p': $got, want $want"
done <<'EOF'
/usr /etc/default/tarnel-gateway
/usr/ /etc/default/tarnel-gateway
/ /etc/default/tarnel-gateway
/usr/local /usr/local/etc/default/tarnel-gateway
/opt/tarnel /etc/opt/tarnel/default/tarnel-gateway
/opt/tarnel/x /opt/tarnel/x/etc/default/tarnel-gateway
/srv/gw /srv/gw/etc/default/tarnel-gateway
EOF
echo "install prefix: ok"

# --- systemd-analyze -------------------------------------------------------
if command -v systemd-analyze >/dev/null 2>&1; then
    # The installed unit with ExecStart pointing into DESTDIR, where the
    # daemon is; the rest is checked as installed, against this system's units.
    mkdir "$tmp/verify"
    sed "s|^ExecStart=/usr/bin/|ExecStart=$dest/usr/bin/|" "$dest/usr/lib/systemd/system/tarnel-gateway.service" \
        >"$tmp/verify/tarnel-gateway.service"
    systemd-analyze verify --man=no "$tmp/verify/tarnel-gateway.service" >"$tmp/verify.log" 2>&1 ||
        { cat "$tmp/verify.log" >&2; fail "systemd-analyze verify failed"; }
    [ ! -s "$tmp/verify.log" ] || { cat "$tmp/verify.log" >&2; fail "systemd-analyze verify warned"; }
    echo "systemd-analyze verify: ok"
    systemd-analyze security --offline=yes "$tmp/verify/tarnel-gateway.service" 2>/dev/null | tail -n 1 || true
else
    echo "systemd-analyze verify: skipped, no systemd-analyze on this machine"
fi
echo "1 passed, 0 failed"
