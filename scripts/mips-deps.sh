#!/usr/bin/env bash
# Cross-builds the two libraries the router's Quorvex links, libusb-1.0 and
# libsodium, for big-endian MIPS from Debian's source packages, the way the
# OpenWrt packages configure them (libusb without udev, libsodium minimal),
# and installs them, shared and static, into a target prefix.
#
# The prefix is a cache shared by every build directory of the source tree:
#   build/mips-deps/<key>/           the prefix (lib/, include/, lib/pkgconfig/)
#   build/mips-deps/current          a link to it: the path builds use
#   build/mips-deps/sources/         the downloaded source packages
#   build/mips-deps/qemu-root/       the root qemu-mips runs the target's
#                                    programs in (see make_qemu_root)
# <key> names both package versions and a digest of this script and the cross
# compiler, so a new Debian release of either library, a changed compiler or a
# changed build recipe makes a new prefix, and everything else reuses the old
# one. It lives outside the per-preset build directories, which scripts/test
# deletes, so a CI run builds the libraries once.
#
# Debian ships no big-endian MIPS binaries of these libraries, but its
# source packages are reachable with apt like its binary packages once the
# sources list has deb-src entries; the script adds them when they are
# missing (to /etc/apt/sources.list.d/debian.sources, or to a classic
# /etc/apt/sources.list).
#
# Usage: scripts/mips-deps.sh
#   Prints the prefix (build/mips-deps/current) on standard output, and
#   nothing else; progress and
#   errors go to standard error, the build logs to build/mips-deps/*.log.
#   The toolchain file cmake/mips-linux-gnu.cmake calls it, so every
#   configure of the mips presets and scripts/footprint get the prefix.
#   QUORVEX_MIPS_DEPS_DIR overrides the cache directory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/deps.sh
source "$here/scripts/deps.sh"

triple=mips-linux-gnu
cache=${QUORVEX_MIPS_DEPS_DIR:-$here/build/mips-deps}
packages=(libusb-1.0 libsodium)

say() { echo "mips-deps: $*" >&2; }
fail() {
    say "error: $*"
    exit 1
}

# Everything the build itself needs: the cross compiler and the target C
# library, dpkg-source to unpack the source packages, make, and autotools:
# libusb's tarball carries its configure script, libsodium's (a snapshot of
# its repository) does not.
ensure_packages "${MIPS_PACKAGES[@]}" dpkg-dev make autoconf automake libtool >&2

mkdir -p "$cache"
# Two configures at once (mips and ci-mips, say) build the libraries once.
exec 9>"$cache/lock"
flock 9

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# enable_deb_src: gives every Debian binary-package entry a deb-src twin.
# Returns 0 when a sources file was changed.
enable_deb_src() {
    local changed=1 file
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        # deb822: a "Types: deb" line without deb-src gets it appended.
        if grep -Eq '^Types:.*\bdeb\b' "$file" && grep -E '^Types:' "$file" | grep -vq 'deb-src'; then
            grep -q 'debian' "$file" || continue
            say "adding deb-src to the Types: lines of $file"
            $sudo sed -i -E '/^Types:/{/deb-src/!s/$/ deb-src/}' "$file"
            changed=0
        fi
    done
    file=/etc/apt/sources.list
    if [ -f "$file" ]; then
        # Classic format: a "deb [options] URI suite components" line gets a
        # "deb-src" copy unless one is there already.
        local line src missing=()
        while IFS= read -r line; do
            src="deb-src${line#deb}"
            grep -qxF -- "$src" "$file" || missing+=("$src")
        done < <(grep -E '^deb[[:space:]]' "$file" | grep 'debian')
        if [ ${#missing[@]} -gt 0 ]; then
            say "adding deb-src lines to $file"
            printf '%s\n' "${missing[@]}" | $sudo tee -a "$file" >/dev/null
            changed=0
        fi
    fi
    return $changed
}

# source_versions: prints "name_version" of the source package apt would
# fetch for each library (from the .dsc name), or fails.
source_versions() {
    local pkg dsc
    for pkg in "${packages[@]}"; do
        dsc=$(apt-get source --print-uris -qq "$pkg" 2>/dev/null | awk '$2 ~ /\.dsc$/ { print $2; exit }')
        [ -n "$dsc" ] || return 1
        echo "${dsc%.dsc}"
    done
}

updated=0
if enable_deb_src; then
    say "updating the package lists for the new deb-src entries"
    $sudo apt-get update -qq >&2 || fail "apt-get update failed after deb-src was added; run it and retry"
    updated=1
fi
if ! versions=$(source_versions) && [ "$updated" -eq 0 ]; then
    say "no source package index yet: running apt-get update"
    $sudo apt-get update -qq >&2 || true
fi
versions=$(source_versions) || versions=""
if [ -z "$versions" ] && [ -f "$cache/current/.complete" ]; then
    # Offline, say: the libraries built last time still serve.
    say "warning: apt cannot name the source versions; using the libraries built before"
    echo "$cache/current"
    exit 0
fi
[ -n "$versions" ] ||
    fail "apt-get source cannot find ${packages[*]}: the Debian sources list needs deb-src entries
  (Types: deb deb-src in /etc/apt/sources.list.d/debian.sources, or deb-src lines in /etc/apt/sources.list)
  and 'apt-get update' must have run since; then run scripts/mips-deps.sh again"

compiler=$("$triple-gcc" -dumpfullversion)
recipe=$(sha256sum <"${BASH_SOURCE[0]}" | cut -c1-10)
key=$(echo "$versions" | paste -sd -)-gcc$compiler-$recipe
prefix=$cache/$key

# point_current: makes build/mips-deps/current the prefix and prints it.
# Build directories see the libraries only through that link, so a new key
# does not leave stale paths in their CMake caches.
point_current() {
    ln -sfn "$key" "$cache/current.new"
    mv -T "$cache/current.new" "$cache/current"
    echo "$cache/current"
}

# The root qemu-mips runs the target's programs in (its -L directory: an
# absolute path is looked up there first, then on the host). It holds the
# target's libraries and what a router's USB bus looks like to a libusb
# built without udev when no camera is plugged in: a usbfs directory with one
# root hub, and no sysfs (an empty /sys, so libusb reads the usbfs nodes
# instead of the host's sysfs and never sees the build machine's own bus).
# usbfs hands out the device descriptor in the CPU's byte order and the
# configuration as the device sent it, in little-endian.
make_qemu_root() {
    local root=$cache/qemu-root
    [ -f "$root/dev/bus/usb/001/001" ] && return 0
    rm -rf "$root.new"
    mkdir -p "$root.new/dev/bus/usb/001" "$root.new/sys"
    ln -s "/usr/$triple/lib" "$root.new/lib"
    # Linux Foundation 2.0 root hub 1d6b:0002, one interface, one interrupt
    # endpoint.
    local device='\x12\x01\x02\x00\x09\x00\x01\x40\x1d\x6b\x00\x02\x06\x01\x03\x02\x01\x01'
    local config='\x09\x02\x19\x00\x01\x01\x00\xe0\x00'
    local interface='\x09\x04\x00\x00\x01\x09\x00\x00\x00'
    local endpoint='\x07\x05\x81\x03\x04\x00\x0c'
    printf '%b' "$device$config$interface$endpoint" >"$root.new/dev/bus/usb/001/001"
    rm -rf "$root"
    mv "$root.new" "$root"
}
make_qemu_root

if [ -f "$prefix/.complete" ]; then
    point_current
    exit 0
fi

started=$(date +%s)
say "building $(echo "$versions" | tr '\n' ' ')for $triple into $prefix"

sources=$cache/sources
mkdir -p "$sources"
work=$cache/work
rm -rf "$work" "$prefix"
mkdir -p "$work"

# fetch NAME_VERSION: downloads the source package once and unpacks a fresh
# copy (Debian's patches applied) into the work directory; prints its path.
fetch() {
    local nv=$1 name=${1%%_*}
    if [ ! -f "$sources/$nv.dsc" ]; then
        say "downloading the source package $name"
        (cd "$sources" && apt-get source --download-only -qq "$name" >"$cache/$name-fetch.log" 2>&1) ||
            fail "'apt-get source $name' failed (see $cache/$name-fetch.log)"
        [ -f "$sources/$nv.dsc" ] || fail "'apt-get source $name' did not bring $nv.dsc (see $cache/$name-fetch.log)"
    fi
    dpkg-source --no-check -x "$sources/$nv.dsc" "$work/$name" >"$cache/$name-unpack.log" 2>&1 ||
        fail "dpkg-source could not unpack $nv (see $cache/$name-unpack.log)"
    echo "$work/$name"
}

jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4

# build NAME DIR CONFIGURE_ARGS...: configure, make, make install. 64-bit
# file offsets as with musl (libusb scans directories, and glibc's 32-bit
# readdir fails on 64-bit directory cookies, as under qemu on a 64-bit host).
build() {
    local name=$1 dir=$2
    shift 2
    local log=$cache/$name-build.log
    say "building $name"
    if ! (cd "$dir" &&
          { [ -x configure ] || autoreconf -fi; } &&
          ./configure --host="$triple" --prefix="$prefix" --enable-shared --enable-static \
              --disable-dependency-tracking CC="$triple-gcc" CFLAGS="-Os -ffunction-sections -fdata-sections" \
              CPPFLAGS="-D_FILE_OFFSET_BITS=64" \
              "$@" &&
          make -j"$jobs" &&
          make install) >"$log" 2>&1; then
        tail -n 30 "$log" >&2
        fail "building $name failed (full log: $log)"
    fi
}

libusb_dir=$(fetch "$(echo "$versions" | grep '^libusb-1.0_')")
sodium_dir=$(fetch "$(echo "$versions" | grep '^libsodium_')")
# As OpenWrt's libusb-1.0 package: no udev (hot-plug comes from the kernel's
# netlink events instead), no examples or tests.
build libusb "$libusb_dir" --disable-udev --disable-examples-build --disable-tests-build
# As OpenWrt's libsodium package with its default "minimal" option: only the
# high-level API, which has the Ed25519 signature check.
build libsodium "$sodium_dir" --enable-minimal --with-pic

# libtool archives only point back into the work tree; nothing needs them.
rm -f "$prefix"/lib/*.la
# The .pc files name the prefix through the link (see point_current).
sed -i "s|^prefix=.*|prefix=$cache/current|" "$prefix"/lib/pkgconfig/*.pc
rm -rf "$work"
# Prefixes of other versions or recipes (and of failed builds) are stale.
for old in "$cache"/*/; do
    old=${old%/}
    [ "$old" != "$prefix" ] && [ "$old" != "$sources" ] && [ "$old" != "$cache/qemu-root" ] && [ ! -L "$old" ] &&
        rm -rf "$old"
done
echo "$versions" >"$prefix/.complete"
say "done in $(( $(date +%s) - started )) s"
point_current
