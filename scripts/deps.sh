# Sourced by the scripts: installs the Debian packages a step needs when they
# are missing. Usage: ensure_packages pkg...
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    if ! $sudo apt-get install -y --no-install-recommends "${missing[@]}"; then
        $sudo apt-get update && $sudo apt-get install -y --no-install-recommends "${missing[@]}"
    fi
}

# Packages every native build and test run needs (umockdev and gphoto2: the
# emulated USB bus and the independent PTP client checked on it; libjpeg: an
# independent decoder for the emulated thumbnails; python3: the example client
# of docs/examples, run by a test; bsdutils: script(1), a terminal for the
# client's progress test).
BASE_PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libusb-1.0-0-dev libsodium-dev signify-openbsd umockdev
               libumockdev-dev gphoto2 libjpeg62-turbo-dev python3 bsdutils)
# The big-endian MIPS cross build and its test run under qemu user emulation
# (GoogleTest is built from the sources the googletest package ships).
MIPS_PACKAGES=(g++-mips-linux-gnu libc6-dev-mips-cross qemu-user googletest)
# The libFuzzer targets (clang with its fuzzer and sanitizer runtimes).
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# The benchmarks of scripts/bench: libswscale is the yardstick of the live-view
# YUV conversion (linked by that benchmark only).
BENCH_PACKAGES=(libswscale-dev)
# Static checks of the router package's shell scripts.
CHECK_PACKAGES=(shellcheck)
