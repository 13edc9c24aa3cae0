"""Fails if the object built with -mfma defines a symbol the linker could share with code
built for the baseline instruction set: every global or weak name it defines must be its own
(in morvantic::with_fma, or one of the entry points declared in rk/orbit_solvers.h)."""
import subprocess
import sys

OWN_ENTRY_POINTS = ("morvantic::solve_orbit_with_fma(", "morvantic::advance_orbit_with_fma(",
                    "morvantic::fourth_power_with_fma(")


def foreign_symbols(archive):
    listing = subprocess.run(["nm", "-C", "--defined-only", "-A", archive], check=True, capture_output=True, text=True)
    members, foreign = 0, []
    for line in listing.stdout.splitlines():
        location, _, rest = line.partition(" ")  # archive:member:address, then kind and name
        if not location.rsplit(":", 1)[0].endswith("orbit_with_fma.cpp.o"):
            continue
        members += 1
        kind, _, name = rest.partition(" ")
        local = kind.islower() and kind != "u"
        if not local and "morvantic::with_fma::" not in name and not name.startswith(OWN_ENTRY_POINTS):
            foreign.append(f"{kind} {name}")
    return members, foreign


def main(archives):
    failed = False
    for archive in archives:
        members, foreign = foreign_symbols(archive)
        if members == 0:
            print(f"{archive}: no symbols of orbit_with_fma.cpp.o found")
            failed = True
        for symbol in foreign:
            print(f"{archive}: shared symbol {symbol}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
