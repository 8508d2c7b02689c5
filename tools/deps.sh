# Installs the Debian packages the build and the tests need, when missing.
# Sourced by tools/demo and tools/check; takes the package names as arguments.
pelmor_install_missing() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages: ${missing[*]}" >&2
        echo "Install them (as root: apt-get install ${missing[*]}) and run this again." >&2
        return 1
    fi
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    for pkg in "${missing[@]}"; do
        case "$pkg" in
            *:i386)
                dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386 ;;
        esac
    done
    apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

PELMOR_BUILD_PACKAGES=(cmake g++ make pkg-config libcurl4-openssl-dev libssl-dev zlib1g-dev)
PELMOR_TEST_PACKAGES=(googletest libgtest-dev python3-pytest python3-pytest-xdist python3-pyftpdlib
                      vsftpd clang libclang-rt-14-dev mandoc groff-base dpkg-dev file time)
PELMOR_WINDOWS_PACKAGES=(g++-mingw-w64-i686 wine wine32:i386 icoutils)
