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

# proftpd (with mod_tls and mod_digest) and pure-ftpd, which the tests run
# beside vsftpd.  Debian's FTP server packages conflict with one another, so
# these are not installed: their packages are fetched and unpacked into
# build/ftpd, and the tests start the servers from there.  The shared
# libraries they need are installed as usual.
PELMOR_FTPD_PACKAGES=(proftpd-core proftpd-mod-crypto pure-ftpd)
PELMOR_FTPD_DIR=build/ftpd
PELMOR_FTPD_FILES=(usr/sbin/proftpd usr/lib/proftpd/mod_tls.so usr/lib/proftpd/mod_digest.so
                   usr/sbin/pure-ftpd usr/bin/pure-pw)

pelmor_unpack_ftpd() {
    local dir=$PELMOR_FTPD_DIR stamp=$PELMOR_FTPD_DIR/unpacked file ready=1
    for file in "${PELMOR_FTPD_FILES[@]}"; do [ -e "$dir/$file" ] || ready=0; done
    if [ $ready -eq 0 ] || [ "$(cat "$stamp" 2>/dev/null)" != "${PELMOR_FTPD_PACKAGES[*]}" ]; then
        echo "Unpacking into $dir: ${PELMOR_FTPD_PACKAGES[*]}"
        local debs
        debs=$(mktemp -d)
        # apt's download user must be able to write where the files go.
        chmod 0777 "$debs"
        if ! (cd "$debs" && apt-get download -qq "${PELMOR_FTPD_PACKAGES[@]}" 2>/dev/null); then
            [ "$(id -u)" -eq 0 ] && apt-get update -qq
            (cd "$debs" && apt-get download -qq "${PELMOR_FTPD_PACKAGES[@]}") || { rm -rf "$debs"; return 1; }
        fi
        rm -rf "$dir" && mkdir -p "$dir" || { rm -rf "$debs"; return 1; }
        local deb
        for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$dir"; done
        # The shared libraries the packages depend on (the first of each set of
        # alternatives, when it is a library package): their other
        # dependencies are the services that an installed server would need.
        local libs
        libs=$(for deb in "$debs"/*.deb; do dpkg-deb -f "$deb" Depends; done | tr ',' '\n' |
               sed 's/|.*//; s/(.*)//; s/:.*//; s/[[:space:]]//g' |
               grep -E '^(lib.*[0-9]|zlib1g)$' | sort -u)
        rm -rf "$debs"
        # shellcheck disable=SC2086
        pelmor_install_missing $libs || return 1
        echo "${PELMOR_FTPD_PACKAGES[*]}" > "$stamp"
    fi
    local missing
    # grep finds nothing when every library is there: that is no failure.
    missing=$(for file in "${PELMOR_FTPD_FILES[@]}"; do ldd "$dir/$file"; done 2>&1 | { grep 'not found' || true; } | sort -u)
    if [ -n "$missing" ]; then
        echo "Libraries the servers in $dir need are missing:" >&2
        echo "$missing" >&2
        return 1
    fi
}
