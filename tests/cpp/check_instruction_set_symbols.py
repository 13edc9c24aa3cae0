"""Fails if an object built for a wider instruction set defines a symbol the linker could share
with code built for the baseline: every global or weak name it defines must be its own (in the
namespace of its instruction set, or one of its declared entry points).

    check_instruction_set_symbols.py MEMBER NAMESPACE ENTRY[,ENTRY...] ARCHIVE...

MEMBER is the object's file name (orbit_with_fma.cpp.o), NAMESPACE the instruction set's
(with_fma), each ENTRY the start of an entry point's demangled name."""
import subprocess
import sys


def foreign_symbols(archive, member, namespace, entry_points):
    listing = subprocess.run(["nm", "-C", "--defined-only", "-A", archive], check=True, capture_output=True, text=True)
    members, foreign = 0, []
    for line in listing.stdout.splitlines():
        location, _, rest = line.partition(" ")  # archive:member:address, then kind and name
        if not location.rsplit(":", 1)[0].endswith(member):
            continue
        members += 1
        kind, _, name = rest.partition(" ")
        local = kind.islower() and kind != "u"
        # DW.ref.* is data (the exception personality's address), the same in every object.
        own = f"::{namespace}::" in name or name.startswith(entry_points) or name.startswith("DW.ref.")
        if not local and not own:
            foreign.append(f"{kind} {name}")
    return members, foreign


def main(member, namespace, entries, archives):
    failed = False
    for archive in archives:
        members, foreign = foreign_symbols(archive, member, namespace, tuple(entries.split(",")))
        if members == 0:
            print(f"{archive}: no symbols of {member} found")
            failed = True
        for symbol in foreign:
            print(f"{archive}: shared symbol {symbol}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]))
