"""dietlibc's own test programs, on the targets whose dietlibc code is our port: those of its
test/ that exercise what the program links (start-up, exit, write, read, signals, select and the
stack protector), built with the port's dietlibc as dietlibc's own test Makefile builds them, and
run under the target's emulator."""

import os
import subprocess
import time

import pytest

from trees import TABLE, TARGETS, make

PORTS = [arch for arch in TARGETS if TABLE[arch]["port"]]

# program, what it exercises, its arguments, its input, and what it must do: its output (None
# for any), an error output it must hold, its status (None for any but 0), and the least
# seconds it takes.
PROGRAMS = [
    ("empty", "start-up and exit", [], b"", b"", b"", 0, 0),
    ("argv", "start-up: the arguments and the environment", ["one", "two"], b"",
     b'[0]: "./argv"\n[1]: "one"\n[2]: "two"\n[3]: "(null)"\n\nEnvironment:\nA=b\n', b"", 0, 0),
    ("hello", "write", [], b"", b"Hello, world!\n", b"", 0, 0),
    ("atexit", "exit and its handlers", [], b"", b"atexit\n", b"", 0, 0),
    ("read1", "read", [], b"foobar\n", b"", b"", 0, 0),
    ("alarm", "a signal handler (signal, that is sigaction) and alarm", [], b"", b"", b"", 0, 2),
    ("select", "select's timeout", [], b"", b"", b"", 0, 3),
    # A stack smash, built with the protector on every function: the check must end it.
    ("checkssp", "the stack protector", [], b"", b"", b"smashed stack detected", None, 0),
]


@pytest.fixture(scope="module")
def built(tree):
    """Each port's dietlibc, made in the fresh tree as a cross build makes it."""
    def build(arch):
        make(tree, arch, f"build/dietlibc/{arch}/diet")
        return os.path.join(tree, "build", "dietlibc")
    return build


@pytest.mark.skipif(not PORTS, reason="no target with a port of dietlibc is built here")
@pytest.mark.parametrize("arch", PORTS)
@pytest.mark.parametrize("name, exercises, argv, stdin, stdout, stderr, status, least",
                         PROGRAMS, ids=[program[0] for program in PROGRAMS])
def test_dietlibcs_own_test_programs_pass_on_our_ports(built, tmp_path, arch, name, exercises,
                                                       argv, stdin, stdout, stderr, status,
                                                       least):
    dietlibc = built(arch)
    source = os.path.join(dietlibc, "tree", "test", f"{name}.c")
    protector = ["-fstack-protector-all"] if name == "checkssp" else []
    subprocess.run([os.path.join(dietlibc, arch, "diet"), f"{TABLE[arch]['triplet']}-gcc",
                    "-Wall", *protector, "-o", tmp_path / name, source],
                   check=True, capture_output=True)
    started = time.monotonic()
    done = subprocess.run([f"/usr/bin/{TABLE[arch]['emulator']}", f"./{name}", *argv],
                          cwd=tmp_path, input=stdin, capture_output=True, env={"A": "b"},
                          timeout=60)
    took = time.monotonic() - started
    assert (done.returncode != 0) if status is None else (done.returncode == status), \
        f"{name} ({exercises}) exited {done.returncode}: {done.stderr!r}"
    assert stdout is None or done.stdout == stdout
    assert stderr in done.stderr
    assert took >= least, f"{name} ended after {took:.2f} s"
