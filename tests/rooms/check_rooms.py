"""Each library of the command calls only the libraries it links.

Given, for every library, its archive and the libraries CMake links it to,
every symbol a library takes from another of the set must be defined by one
it links, directly or through them: a call from a room into a room above it
(or beside it) fails here although the program, which links them all, would
still link.

    check_rooms.py NAME=ARCHIVE=DEP,DEP... ...
"""
import subprocess
import sys


def symbols(archive):
    """(defined, undefined) names of the archive's objects."""
    out = subprocess.run(["nm", "-P", "-C", "--no-sort", archive], check=True,
                         capture_output=True, text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        fields = line.rsplit(" ", 3)
        if len(fields) < 2 or line.endswith(":"):
            continue
        # "name type [value size]"; demangled names hold spaces.
        parts = line.split(" ")
        for i in range(len(parts) - 1, 0, -1):
            if len(parts[i]) == 1 and parts[i].isalpha():
                name, kind = " ".join(parts[:i]), parts[i]
                break
        else:
            continue
        if kind == "U":
            undefined.add(name)
        elif kind not in "wv":
            defined.add(name)
    return defined, undefined


def main(args):
    rooms = {}
    for arg in args:
        name, archive, deps = arg.split("=", 2)
        rooms[name] = (archive, [d for d in deps.split(",") if d])
    defined = {}
    undefined = {}
    for name, (archive, _) in rooms.items():
        defined[name], undefined[name] = symbols(archive)

    def reach(name, seen):
        for dep in rooms[name][1]:
            if dep in rooms and dep not in seen:
                seen.add(dep)
                reach(dep, seen)
        return seen

    owner = {}
    for name, names in defined.items():
        for symbol in names:
            owner.setdefault(symbol, set()).add(name)
    faults = []
    for name in rooms:
        allowed = reach(name, {name})
        for symbol in sorted(undefined[name] - defined[name]):
            owners = owner.get(symbol)
            if owners and not owners & allowed:
                faults.append(f"{name} calls {symbol}, defined in {', '.join(sorted(owners))}, "
                              f"which it does not link")
    for fault in faults:
        print(fault)
    print(f"{len(rooms)} libraries, {len(faults)} calls outside their links")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
