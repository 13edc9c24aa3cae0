"""The command line: ``morvantic propagate`` and ``morvantic propagate-many``.

``main(argv)`` returns the exit status: 0 on success, 2 for a usage error (a bad option or
argument, or anything the Python API refuses as a TypeError or ValueError), 1 when a
propagation fails or an output cannot be written. Each error is one line on standard error,
with the traceback only under ``--debug``.
"""

import argparse
import csv
import importlib.util
import math
import os
import re
import sys
import traceback
from dataclasses import replace

from .constants import EARTH_RADIUS
from .elements import state_from_elements
from .formats import FORMATS, Ephemeris, Metadata, open_atomically
from .errors import PropagationError
from .methods import METHODS, describe_methods
from .propagation import propagate, propagate_many
from .spacecraft import Spacecraft

__all__ = ["main"]

DEFAULT_ELEMENTS = (6778137.0, 0.0005, 51.6, 0.0, 0.0, 0.0)  # an ISS-like orbit: m and degrees
DEFAULT_START = 2451545.0  # J2000
TIME_SYSTEMS = ("UTC", "TAI", "TT", "GPS", "TDB", "TCB", "TCG", "UT1", "GMST", "MET", "MRT", "SCLK")
_SATELLITE_ID = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*\Z")  # a file name on every system
# the words a format's check uses for what it refuses: the options behind them
_OPTION_NAMES = {"start": "--start", "end": "the end epoch", "every": "argument --every", "frame": "--frame",
                 "time_system": "--time-system", "object_name": "--object-name", "object_id": "--object-id"}


class UsageError(Exception):
    """A command line that cannot run: exit status 2."""


class _Parser(argparse.ArgumentParser):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        # argparse takes "-6.7e6" for an option unless it matches this; values of --state need it
        self._negative_number_matcher = re.compile(r"-(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$|-(inf|nan)$", re.IGNORECASE)

    def error(self, message):
        raise UsageError(message)


def _finite_at_least_zero(unit):
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a number of {unit}, got {text!r}") from None
        if not 0.0 <= value < math.inf:
            raise argparse.ArgumentTypeError(f"must be a finite number of {unit} >= 0, got {text!r}")
        return value

    return parse


def _add_propagation_options(parser):
    run = parser.add_argument_group("propagation")
    run.add_argument("--start", type=float, default=DEFAULT_START, metavar="JD",
                     help="start epoch, a Julian date in days (default: %(default)r, J2000)")
    span = run.add_mutually_exclusive_group()
    span.add_argument("--end", type=float, metavar="JD", help="end epoch, a Julian date in days (default: start + --days)")
    span.add_argument("--days", type=_finite_at_least_zero("days"), default=1.0, metavar="N",
                      help="length of the propagation in days (default: %(default)r)")
    run.add_argument("--method", choices=METHODS, default="rk1012",
                     help="integrator (default: %(default)s): " + describe_methods().replace("%", "%%"))
    run.add_argument("--step", type=float, metavar="SECONDS",
                     help="the fixed step, or the first step of an adaptive method, in s (default: the method's "
                          "own: " + ", ".join(f"{m.name} {m.default_step:g}" for m in METHODS.values()) + ")")
    adaptive = " and ".join(m.name for m in METHODS.values() if m.adaptive)
    run.add_argument("--tol", type=float, default=1e-9,
                     help=f"error tolerance of {adaptive}, unused by the others (default: %(default)r)")
    run.add_argument("--mass", type=float, default=1000.0, metavar="KG",
                     help="spacecraft mass in kg (default: %(default)r)")
    return run


def _listed(names):
    names = list(names)
    return " or ".join([", ".join(names[:-1]), names[-1]] if len(names) > 1 else names)


def _add_output_options(parser):
    # choices and help come from the registry as it stands now, so a registered format is offered and described
    described = _listed(f"{entry.name} ({entry.description})" for entry in FORMATS.values()).replace("%", "%%")
    recorded = " and ".join(name for name, entry in FORMATS.items() if entry.carries_metadata) or "no"
    out = parser.add_argument_group("output")
    out.add_argument("--every", type=_finite_at_least_zero("seconds"), default=60.0, metavar="SECONDS",
                     help="cadence of the written ephemeris in s, from the start, with the end always included; 0 "
                          "writes the integrator's own points (default: %(default)r)")
    out.add_argument("--format", choices=tuple(FORMATS), default="csv", help=f"{described} (default: %(default)s)")
    out.add_argument("--frame", default="EME2000",
                     help=f"reference frame of the states, recorded in {recorded} files as REF_FRAME "
                          f"(default: %(default)s)")
    out.add_argument("--time-system", default="UTC", choices=TIME_SYSTEMS, metavar="SYSTEM",
                     help=f"time scale of the Julian dates, recorded in {recorded} files as TIME_SYSTEM: one of "
                          f"{', '.join(TIME_SYSTEMS)} (default: %(default)s)")
    return out


def _parser():
    parser = _Parser(prog="morvantic", description="Propagate Earth orbits under point-mass and J2 gravity.")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    single = commands.add_parser(
        "propagate", help="propagate one orbit and write its ephemeris",
        description="Propagate one orbit (by default an ISS-like LEO: a = 6778.137 km, e = 0.0005, i = 51.6 deg, "
                    "the other angles 0) for one day from J2000 and write its ephemeris, a CSV on standard output "
                    "unless told otherwise. A one-line summary goes to standard error.")
    initial = single.add_argument_group("initial state").add_mutually_exclusive_group()
    initial.add_argument("--state", nargs=6, type=float, metavar=("X", "Y", "Z", "VX", "VY", "VZ"),
                         help="Earth-centred state, z along the polar axis: position in m, velocity in m/s "
                              "(default: the orbit of --elements)")
    initial.add_argument("--elements", nargs=6, type=float, metavar=("A", "E", "I", "RAAN", "ARGP", "NU"),
                         help="classical elements: semi-major axis in m, eccentricity, inclination, right ascension "
                              "of the ascending node, argument of perigee and true anomaly in degrees (default: "
                              + " ".join(repr(v) for v in DEFAULT_ELEMENTS) + ", an ISS-like orbit)")
    _add_propagation_options(single)
    out = _add_output_options(single)
    out.add_argument("--output", default="-", metavar="FILE", help="ephemeris file (default: standard output)")
    out.add_argument("--plot", metavar="FILE.png",
                     help="also write a PNG figure: the orbit in 3D, the altitude and the osculating elements "
                          "against time; needs matplotlib: pip install 'morvantic[plot]' (default: no plot)")
    out.add_argument("--object-name", default="SATELLITE", help="OEM OBJECT_NAME (default: %(default)s)")
    out.add_argument("--object-id", default="UNKNOWN", help="OEM OBJECT_ID (default: %(default)s)")

    many = commands.add_parser(
        "propagate-many", help="propagate every satellite of a CSV file on all cores",
        description="Propagate every satellite of STATES.csv on all cores and write one ephemeris per satellite, "
                    "named after its id, into --output-dir. A progress bar shows on standard error when it is a "
                    "terminal and tqdm is installed.")
    many.add_argument("states", metavar="STATES.csv",
                      help="one satellite a row: an id (letters, digits, '.', '_', '-') and six numbers, a state in m "
                           "and m/s or with --elements the elements a (m), e, i, raan, argp, nu (degrees); a first "
                           "row that is not numeric is a header, and lines starting with '#' are comments")
    many.add_argument("--elements", action="store_true", help="the rows hold elements instead of states")
    run = _add_propagation_options(many)
    run.add_argument("--workers", type=int, metavar="N", help="threads to propagate on (default: every core)")
    out = _add_output_options(many)
    out.add_argument("--output-dir", required=True, metavar="DIR", help="directory for the files (created if missing)")
    for command in (single, many):
        command.add_argument("--debug", action="store_true", help="show the traceback of an error")
    return parser


def _end(args):
    return args.end if args.end is not None else args.start + args.days


def _check_output_path(option, path):
    directory = os.path.dirname(os.path.realpath(path))
    if os.path.isdir(path):
        raise UsageError(f"argument {option}: {path!r} is a directory")
    if not os.path.isdir(directory):
        raise UsageError(f"argument {option}: the directory {directory!r} does not exist")


def _metadata(args, object_name, object_id):
    return Metadata(object_name=object_name, object_id=object_id, frame=args.frame, time_system=args.time_system,
                    comment=f"propagated by morvantic with {args.method} under point-mass and J2 gravity")


def _check_format(entry, metadata, args, end):
    """Refuse, before any propagation, a file the format would refuse to write."""
    if entry.check is not None:
        entry.check(metadata, args.start, end, args.every, _OPTION_NAMES)


def _options(args, state, end, trajectory):
    return {"method": args.method, "start": args.start, "end": end, "step": args.step, "tol": args.tol,
            "mass": args.mass, "every": args.every, "state": [float(v) for v in state],
            "step_used": trajectory.step, "steps": trajectory.steps}


def _altitude_km(trajectory):
    x, y, z = trajectory.y[-1, :3].tolist()
    return (math.sqrt(x * x + y * y + z * z) - EARTH_RADIUS) / 1000.0


def _propagate(args):
    end = _end(args)
    entry = FORMATS[args.format]
    metadata = _metadata(args, args.object_name, args.object_id)
    _check_format(entry, metadata, args, end)
    if args.output != "-":
        _check_output_path("--output", args.output)
    if args.plot is not None:
        _check_output_path("--plot", args.plot)
        from .plotting import require_matplotlib
        try:
            require_matplotlib()
        except ImportError:
            raise UsageError("--plot needs matplotlib: pip install 'morvantic[plot]'") from None
    if args.state is not None:
        state = args.state
    else:
        state = state_from_elements(*(args.elements or DEFAULT_ELEMENTS), degrees=True)
    trajectory = propagate(state, args.start, end, method=args.method, step=args.step, tol=args.tol,
                           spacecraft=Spacecraft(mass=args.mass))
    ephemeris = Ephemeris(trajectory, args.every)
    metadata = replace(metadata, options=_options(args, state, end, trajectory))
    if args.output == "-":
        entry.write(sys.stdout, ephemeris, metadata)
        sys.stdout.flush()
        where = "to standard output"
    else:
        with open_atomically(args.output) as stream:
            entry.write(stream, ephemeris, metadata)
        where = f"to {args.output}"
    if args.plot is not None:
        from .plotting import save_plot
        with open_atomically(args.plot, binary=True) as stream:
            save_plot(trajectory, stream)
        where += f", plot in {args.plot}"
    points = f"{len(ephemeris)} point" + ("" if len(ephemeris) == 1 else "s")
    print(f"morvantic: {points} {where}; method {args.method} ({trajectory.steps} steps), "
          f"final altitude {_altitude_km(trajectory):.3f} km", file=sys.stderr)
    return 0


def _read_satellites(path, elements):
    """(line number, id, state) of every satellite in the CSV file ``path``."""
    satellites, seen = [], {}
    try:
        with open(path, newline="", encoding="utf-8") as source:
            rows = list(enumerate(csv.reader(source), 1))
    except (OSError, UnicodeDecodeError) as exc:
        raise UsageError(f"cannot read {path}: {exc}") from None
    header_allowed = True
    for line, row in rows:
        cells = [cell.strip() for cell in row]
        if not any(cells) or cells[0].startswith("#"):
            continue
        where = f"{path}:{line}"
        if len(cells) != 7:
            raise UsageError(f"{where}: expected an id and six numbers, got {len(cells)} fields")
        try:
            values = [float(cell) for cell in cells[1:]]
        except ValueError:
            if header_allowed:
                header_allowed = False
                continue
            raise UsageError(f"{where}: expected six numbers after the id, got {', '.join(cells[1:])}") from None
        header_allowed = False
        name = cells[0]
        if not _SATELLITE_ID.match(name):
            raise UsageError(f"{where}: the id {name!r} must be letters, digits, '.', '_' or '-', "
                             f"starting with a letter or digit (it names the output file)")
        if name.lower() in seen:
            raise UsageError(f"{where}: the id {name!r} repeats line {seen[name.lower()]}")
        seen[name.lower()] = line
        if elements:
            try:
                values = state_from_elements(*values, degrees=True).tolist()
            except ValueError as exc:
                raise UsageError(f"{where} ({name}): {exc}") from None
        satellites.append((line, name, values))
    if not satellites:
        raise UsageError(f"{path} holds no satellite")
    return satellites


def _propagate_many(args):
    end = _end(args)
    entry = FORMATS[args.format]
    satellites = _read_satellites(args.states, args.elements)
    metadata = [_metadata(args, name, name) for _, name, _ in satellites]
    for each in metadata:  # every file's own metadata, before hours of propagation
        _check_format(entry, each, args, end)
    if os.path.exists(args.output_dir) and not os.path.isdir(args.output_dir):
        raise UsageError(f"argument --output-dir: {args.output_dir!r} is not a directory")
    states = [state for _, _, state in satellites]
    progress = sys.stderr.isatty() and importlib.util.find_spec("tqdm") is not None
    try:
        trajectories = propagate_many(states, args.start, end, workers=args.workers, progress=progress,
                                      method=args.method, step=args.step, tol=args.tol,
                                      spacecraft=Spacecraft(mass=args.mass))
    except (TypeError, ValueError, PropagationError, MemoryError) as exc:
        index = getattr(exc, "index", None)
        if index is None:
            raise
        line, name, _ = satellites[index]
        message = f"{args.states}:{line} ({name}): {str(exc).removeprefix(f'states[{index}]: ')}"
        if isinstance(exc, PropagationError):
            raise PropagationError(message, exc.epoch, index) from None
        raise type(exc)(message) from None
    os.makedirs(args.output_dir, exist_ok=True)
    points = 0
    for (_, name, state), each, trajectory in zip(satellites, metadata, trajectories):
        ephemeris = Ephemeris(trajectory, args.every)
        points += len(ephemeris)
        with open_atomically(os.path.join(args.output_dir, name + entry.extension)) as stream:
            entry.write(stream, ephemeris, replace(each, options=_options(args, state, end, trajectory)))
    print(f"morvantic: {len(satellites)} satellites, {points} points in {args.format} files in {args.output_dir}; "
          f"method {args.method}", file=sys.stderr)
    return 0


def _error(message):
    print(f"morvantic: error: {message}", file=sys.stderr)


def main(argv=None):
    """Run the command line with ``argv`` (default: ``sys.argv[1:]``); return the exit status."""
    debug = False
    try:
        try:
            args = _parser().parse_args(argv)
        except SystemExit as exc:  # --help
            return exc.code if isinstance(exc.code, int) else 0
        debug = args.debug
        if args.step is None:
            args.step = METHODS[args.method].default_step
        return _propagate(args) if args.command == "propagate" else _propagate_many(args)
    except BrokenPipeError:
        # The reader went away (`| head`): stop quietly, and keep the interpreter's final
        # flush of standard output from failing again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        _error("interrupted")
        return 130
    except Exception as exc:
        if debug:
            traceback.print_exc()
        if isinstance(exc, (UsageError, TypeError, ValueError)):
            _error(str(exc))
            return 2
        if isinstance(exc, (PropagationError, MemoryError)):
            _error(str(exc))
            return 1
        if isinstance(exc, OSError):
            _error(f"cannot write {exc.filename or 'the output'}: {exc.strerror or exc}")
            return 1
        _error(f"{type(exc).__name__}: {exc}" + ("" if debug else " (run with --debug for the traceback)"))
        return 1
