#!/bin/sh
# Runs the Windows build of pelmor under wine with the arguments given:
#
#   tests/wine/run-pelmor.sh [<program.exe>] [-p<proxy>] <server> <id> <password> [<input> [<output>]]
#
# Standard input, standard output and the exit status are the program's own.
# A first argument that names an existing file ending in ".exe" is the
# program to run (the end-to-end suite's PELMOR_WRAPPER puts it there);
# otherwise the program is
#
#   PELMOR_EXE   (default: build/windows/pelmor.exe in this tree)
#   WINEPREFIX   the wine prefix to run in (default: /tmp/pelmor-wine-<uid>).
#                A prefix that does not exist yet is created first, once;
#                parallel runs share it.  Creating one takes several
#                seconds, later starts about half a second.
#   WINEDEBUG    wine's own diagnostics (default: -all, so stderr is the
#                program's alone)
#   PELMOR_WINESERVER_LINGER
#                seconds the wine server waits for the next program (default 30)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
exe=${PELMOR_EXE:-$here/../../build/windows/pelmor.exe}
case ${1-} in
    *.exe|*.EXE)
        if [ -f "$1" ]; then
            exe=$1
            shift
        fi
        ;;
esac
if [ ! -f "$exe" ]; then
    echo "run-pelmor.sh: no program at $exe (build the windows preset or set PELMOR_EXE)" >&2
    exit 125
fi
if ! command -v wine >/dev/null 2>&1; then
    echo "run-pelmor.sh: wine is not installed" >&2
    exit 125
fi

WINEPREFIX=${WINEPREFIX:-/tmp/pelmor-wine-$(id -u)}
WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installers, no windows: the prefix is made unattended.
WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe=d}
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
unset DISPLAY WAYLAND_DISPLAY

# Under a lock, so parallel runs share one prefix and one server:
# - a prefix that does not exist yet is made;
# - the wine server is started, to stay up for a while after the last
#   program ends, so a run of many starts pays for it once;
# - a server that was not yet running gets wine's background processes
#   started with /dev/null for their output.  Started by the program itself
#   they would inherit its standard output and error and hold them open until
#   the server ends, and whoever reads those to the end would wait as long.
# None of them may keep the lock, fd 9, open.
ready=$WINEPREFIX/.pelmor-ready
mkdir -p "$WINEPREFIX"
(
    flock 9
    fresh=0
    wineserver -p"${PELMOR_WINESERVER_LINGER:-30}" </dev/null >/dev/null 2>&1 9>&- && fresh=1
    if [ ! -f "$ready" ]; then
        wineboot -i </dev/null >/dev/null 2>&1 9>&-
        touch "$ready"
    elif [ "$fresh" = 1 ]; then
        # Without arguments the program prints its usage text and ends.
        wine "$exe" </dev/null >/dev/null 2>&1 9>&- || true
    fi
) 9>"$WINEPREFIX.lock"

exec wine "$exe" "$@"
