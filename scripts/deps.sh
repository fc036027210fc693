# Sourced by the run and test scripts: installs the Debian packages named in
# $@ that are missing. As root it runs apt-get; otherwise it says what to run.
ensure_packages() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "brimlet needs these Debian packages: ${missing[*]}" >&2
        echo "install them with:  sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq </dev/null
    apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
}

BUILD_PACKAGES=(g++ cmake make libboost-dev libboost-context-dev libssl-dev libqrencode-dev)
# The fuzz targets: clang with libFuzzer and the sanitizer runtimes, and the
# symbolizer and coverage tools.
FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev llvm-14)
# The arm64 stage: the cross compiler, qemu-user and the arm64 libraries
# (with the arm64 architecture added to dpkg).
ARM64_PACKAGES=(g++-aarch64-linux-gnu qemu-user-static libboost-dev:arm64 libboost-context-dev:arm64 libssl-dev:arm64 libqrencode-dev:arm64
    libgtest-dev:arm64)
