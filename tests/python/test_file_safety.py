"""Safe replacement of output files, tried as the users it protects.

The command line and ``open_atomically`` run in a forked child that has given up root for an
ordinary user (no capabilities, no supplementary groups unless given), in a scratch directory
under /tmp that the test makes: permission checks that root bypasses apply there as they
apply to everyone else. Where the test process is no root, the child runs as that user, and
the cases that need a second user's files are skipped.
"""

import codecs
import io
import os
import pickle
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import traceback

import pytest

from morvantic.cli import main
from morvantic.formats import open_atomically

ROOT = os.geteuid() == 0
USER = 61001 if ROOT else os.geteuid()  # the one who runs the command
GROUP = 61001 if ROOT else os.getegid()
OTHER = 61002  # another user, who plants links and owns files
SHARED = 61003  # a group the user may be given
PROPAGATE = ["propagate", "--days", "0.01", "--every", "300"]
needs_root = pytest.mark.skipif(not ROOT, reason="making files owned by another user needs root")


def as_user(function, *args, groups=(), uid=None, gid=None):
    """``function(*args)`` in a forked child running as USER (or ``uid``), its result sent back by
    pickle; an exception in the child is re-raised here as an AssertionError with its traceback."""
    uid, gid = USER if uid is None else uid, GROUP if gid is None else gid
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never returns into pytest
        try:
            os.close(read)
            try:
                if ROOT:
                    os.setgroups(list(groups))
                    os.setgid(gid)
                    os.setuid(uid)
                outcome = ("ok", function(*args))
            except BaseException as exc:
                outcome = ("error", f"{type(exc).__name__}: {exc}\n{traceback.format_exc()}")
            with os.fdopen(write, "wb") as pipe:
                pickle.dump(outcome, pipe)
        finally:
            os._exit(0)
    os.close(write)
    data = b""
    deadline = time.monotonic() + 300
    with os.fdopen(read, "rb", buffering=0) as pipe:
        while True:
            ready, _, _ = select.select([pipe], [], [], max(deadline - time.monotonic(), 0))
            if not ready:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                raise AssertionError("the child did not finish within 300 s")
            chunk = pipe.read(65536)
            if not chunk:
                break
            data += chunk
    os.waitpid(pid, 0)
    kind, value = pickle.loads(data)
    if kind == "error":
        raise AssertionError(f"in the child: {value}")
    return value


def run_cli(argv):
    """main(argv) with standard error captured: (exit status, what it said)."""
    import sys
    saved = sys.stderr
    sys.stderr = io.StringIO()
    try:
        status = main(argv)
        return status, sys.stderr.getvalue()
    finally:
        sys.stderr = saved


def privileges_are_dropped(path):
    """Whether the child is bound by permissions: it cannot write a file mode 444 of root's."""
    try:
        os.open(path, os.O_WRONLY)
    except PermissionError:
        return True
    return False


@pytest.fixture(scope="module", autouse=True)
def warm(tmp_path_factory):
    """Both commands once as root, so that whatever they import or look up lazily (codecs,
    modules) is loaded before a child that may not read the interpreter's files needs it."""
    directory = tmp_path_factory.mktemp("warm")
    states = directory / "states.csv"
    states.write_text("A,7e6,0,0,0,7.5e3,0\n")
    codecs.lookup("utf-8-sig")
    assert run_cli(PROPAGATE + ["--output", str(directory / "out.csv")])[0] == 0
    assert run_cli(["propagate-many", str(states), "--output-dir", str(directory / "many"), "--days", "0.01"])[0] == 0
    assert run_cli(PROPAGATE + ["--state", "7e6", "0", "0", "0", "0", "1e-3", "--days", "0.1", "--no-impact"])[0] == 1
    subprocess.run(["true"], check=True)


@pytest.fixture
def scratch():
    """A directory under /tmp of the user's own (mode 755), removed afterwards, and the check
    that permissions bind the child there."""
    top = tempfile.mkdtemp(prefix="morvantic-safety-", dir="/tmp")
    os.chmod(top, 0o755)
    home = os.path.join(top, "home")
    os.mkdir(home, 0o755)
    probe = os.path.join(top, "probe")
    with open(probe, "w") as stream:
        stream.write("root's\n")
    os.chmod(probe, 0o444)
    if ROOT:
        os.chown(home, USER, GROUP)
    try:
        if not as_user(privileges_are_dropped, probe):
            pytest.skip("the child keeps the capability to override file permissions; cannot test as a user")
        yield top, home
    finally:
        shutil.rmtree(top, ignore_errors=True)


def owned(path, uid, gid, mode, text="old\n"):
    with open(path, "w") as stream:
        stream.write(text)
    if ROOT:
        os.chown(path, uid, gid)
    os.chmod(path, mode)
    return path


def read(path):
    with open(path) as stream:
        return stream.read()


def listing(directory):
    return sorted(os.listdir(directory))


# --- 7: a replaced file keeps its mode and owner; a file the user may not write is refused ---

@pytest.mark.parametrize("mode", [0o600, 0o640, 0o664, 0o604])
def test_a_replaced_output_keeps_its_mode(scratch, mode):
    _, home = scratch
    path = owned(os.path.join(home, "out.csv"), USER, GROUP, mode)
    status, err = as_user(run_cli, PROPAGATE + ["--output", path])
    assert status == 0, err
    info = os.stat(path)
    assert stat.S_IMODE(info.st_mode) == mode and (info.st_uid, info.st_gid) == (USER, GROUP)
    assert read(path).startswith("t_s,jd,") and listing(home) == ["out.csv"]


def test_open_atomically_keeps_the_mode_and_a_new_file_follows_the_umask(scratch):
    _, home = scratch
    path = owned(os.path.join(home, "secret.csv"), USER, GROUP, 0o600)

    def write_both():
        with open_atomically(path) as stream:
            stream.write("new\n")
        old = os.umask(0o027)
        try:
            with open_atomically(os.path.join(home, "fresh.csv")) as stream:
                stream.write("fresh\n")
        finally:
            os.umask(old)

    as_user(write_both)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600 and read(path) == "new\n"
    assert stat.S_IMODE(os.stat(os.path.join(home, "fresh.csv")).st_mode) == 0o640


def shell_redirect(path):
    return subprocess.run(["sh", "-c", 'echo new > "$1"', "sh", path], capture_output=True, text=True).returncode


@pytest.mark.parametrize("owner, mode", [("user", 0o444), ("user", 0o400), ("other", 0o644)])
def test_a_file_the_user_could_not_open_for_writing_is_refused(scratch, owner, mode):
    if owner == "other" and not ROOT:
        pytest.skip("making files owned by another user needs root")
    _, home = scratch
    uid = USER if owner == "user" else OTHER
    path = owned(os.path.join(home, "out.csv"), uid, uid if owner == "other" else GROUP, mode)
    assert as_user(shell_redirect, path) != 0  # what a shell's redirection does
    status, err = as_user(run_cli, PROPAGATE + ["--output", path])
    assert (status, err) == (1, f"morvantic: error: cannot write {path}: Permission denied\n")
    assert read(path) == "old\n" and stat.S_IMODE(os.stat(path).st_mode) == mode and listing(home) == ["out.csv"]

    def through_the_api():
        with pytest.raises(PermissionError):
            with open_atomically(path) as stream:
                stream.write("new\n")

    as_user(through_the_api)
    assert read(path) == "old\n" and listing(home) == ["out.csv"]


def test_propagate_many_refuses_a_read_only_file_before_propagating(scratch):
    _, home = scratch
    states = owned(os.path.join(home, "fleet.csv"), USER, GROUP, 0o644,
                   "A,7e6,0,0,0,7.5e3,0\nB,7.1e6,0,0,0,7.4e3,0\n")
    many = os.path.join(home, "many")
    os.mkdir(many)
    if ROOT:
        os.chown(many, USER, GROUP)
    owned(os.path.join(many, "B.csv"), USER, GROUP, 0o444)
    status, err = as_user(run_cli, ["propagate-many", states, "--output-dir", many, "--days", "0.01"])
    assert (status, err) == (1, f"morvantic: error: cannot write {many}/B.csv: Permission denied\n")
    assert listing(many) == ["B.csv"] and read(os.path.join(many, "B.csv")) == "old\n"


@needs_root
def test_the_owner_and_group_are_kept_where_the_process_may(scratch):
    _, home = scratch
    # root may give the new file the old one's owner
    path = owned(os.path.join(home, "theirs.csv"), OTHER, OTHER, 0o640)
    assert main(PROPAGATE + ["--output", path]) == 0
    info = os.stat(path)
    assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (OTHER, OTHER, 0o640)
    assert read(path).startswith("t_s,jd,")
    # a user may give it a group of theirs
    shared = owned(os.path.join(home, "shared.csv"), USER, SHARED, 0o660)
    status, err = as_user(run_cli, PROPAGATE + ["--output", shared], groups=[SHARED])
    assert status == 0, err
    info = os.stat(shared)
    assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (USER, SHARED, 0o660)


def test_a_hard_link_keeps_seeing_the_file(scratch):
    _, home = scratch
    path = owned(os.path.join(home, "out.csv"), USER, GROUP, 0o640)
    backup = os.path.join(home, "linked.csv")
    os.link(path, backup)
    inode = os.stat(path).st_ino
    falling = ["--state", "7e6", "0", "0", "0", "0", "1e-3", "--days", "0.1", "--no-impact"]
    status, err = as_user(run_cli, PROPAGATE + ["--output", path] + falling)
    assert status == 1 and "propagation stopped" in err  # a failure changes neither name
    assert read(path) == read(backup) == "old\n"
    status, err = as_user(run_cli, PROPAGATE + ["--output", path])
    assert status == 0, err
    assert read(path).startswith("t_s,jd,") and read(backup) == read(path)
    info = os.stat(path)
    assert info.st_ino == inode and info.st_nlink == 2 and stat.S_IMODE(info.st_mode) == 0o640
    assert listing(home) == ["linked.csv", "out.csv"]


# --- 8: links in sticky, world-writable directories ---

def sticky_directory(top, owner=0):
    """A directory like /tmp: world-writable with the sticky bit, owned by ``owner``."""
    directory = os.path.join(top, "public")
    os.mkdir(directory)
    os.chown(directory, owner, owner)
    os.chmod(directory, 0o1777)
    return directory


def planted(link, target, uid):
    os.symlink(target, link)
    os.lchown(link, uid, uid)
    return link


def kernel_protects_symlinks():
    try:
        with open("/proc/sys/fs/protected_symlinks") as setting:
            return setting.read().strip() == "1"
    except OSError:
        return False


def kernel_open(path):
    try:
        with open(path, "a"):
            return "opened"
    except PermissionError:
        return "refused"


@needs_root
def test_a_link_another_user_planted_in_a_sticky_directory_is_not_followed(scratch):
    top, home = scratch
    public = sticky_directory(top)
    victim = owned(os.path.join(home, "precious.csv"), USER, GROUP, 0o644, "precious\n")
    link = planted(os.path.join(public, "out.csv"), victim, OTHER)
    status, err = as_user(run_cli, PROPAGATE + ["--output", link])
    assert (status, err) == (1, f"morvantic: error: cannot write {link}: not following a symbolic link owned by "
                                f"another user in a sticky, world-writable directory\n")
    assert read(victim) == "precious\n" and listing(home) == ["precious.csv"]
    assert os.path.islink(link) and listing(public) == ["out.csv"]
    # through a directory link too, and through the API
    planted(os.path.join(public, "dir"), home, OTHER)
    status, err = as_user(run_cli, PROPAGATE + ["--output", os.path.join(public, "dir", "precious.csv")])
    assert status == 1 and "not following a symbolic link" in err and read(victim) == "precious\n"

    def through_the_api():
        with pytest.raises(PermissionError, match="not following a symbolic link"):
            with open_atomically(link) as stream:
                stream.write("overwritten\n")
        return kernel_open(link)

    kernel = as_user(through_the_api)
    assert read(victim) == "precious\n" and listing(home) == ["precious.csv"]
    if kernel_protects_symlinks():
        assert kernel == "refused"  # as the kernel itself refuses open(link) for this user


@needs_root
@pytest.mark.parametrize("link_owner, directory_owner, sticky", [
    ("user", 0, True),  # the user's own link
    ("other", OTHER, True),  # the directory's owner's link
    ("other", OTHER, False),  # another user's link where no one else may plant one
])
def test_other_links_are_followed_as_open_follows_them(scratch, link_owner, directory_owner, sticky):
    top, home = scratch
    public = sticky_directory(top, directory_owner)
    if not sticky:
        os.chmod(public, 0o755)
    victim = owned(os.path.join(home, "target.csv"), USER, GROUP, 0o640, "old\n")
    link = planted(os.path.join(public, "out.csv"), victim, USER if link_owner == "user" else OTHER)
    status, err = as_user(run_cli, PROPAGATE + ["--output", link])
    assert status == 0, err
    assert os.path.islink(link) and read(victim).startswith("t_s,jd,") and listing(home) == ["target.csv"]
    assert stat.S_IMODE(os.stat(victim).st_mode) == 0o640
    assert as_user(kernel_open, link) == "opened"


def test_links_resolve_as_the_kernel_resolves_them(scratch):
    from morvantic.formats import output_path

    _, home = scratch
    os.makedirs(os.path.join(home, "a", "b"))
    os.symlink("a/b", os.path.join(home, "down"))
    os.symlink("../missing.csv", os.path.join(home, "a", "b", "dangling"))
    os.symlink("loop", os.path.join(home, "loop"))
    assert output_path(os.path.join(home, "down", "..", "x.csv")) == os.path.join(home, "a", "x.csv")
    assert output_path(os.path.join(home, "down", "dangling")) == os.path.join(home, "a", "missing.csv")
    assert output_path(os.path.join(home, "new", "x.csv")) == os.path.join(home, "new", "x.csv")
    with pytest.raises(OSError, match="Too many levels of symbolic links"):
        output_path(os.path.join(home, "loop"))
    with open_atomically(os.path.join(home, "down", "dangling")) as stream:  # creates the target, as open does
        stream.write("made\n")
    assert read(os.path.join(home, "a", "missing.csv")) == "made\n"
    assert os.path.islink(os.path.join(home, "a", "b", "dangling"))
