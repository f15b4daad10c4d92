"""try-it.sh, the container examples' script, run as it is written under a class's engine, and
what each of its commands did.

It runs from the top of the tree with the `podman` of tests/e2e/try-it/ first on PATH, which
hands each command to the engine (docker for podman, which stops the script at the pod's part,
podman's own), builds on the host's network and gives containers and the pod none, waits for
the service to be up before a stop, and notes each command and what it printed. A run is told
which image's file to build, the line that shows its service up, and the options its `run`
adds; its record is read once, when the script has ended, into a Transcript.

Each such variant runs once under a class's engine, when a case first asks for it, and its
transcript serves every case of the class that asks for it again, whatever ran between: it
names its images by id, which later builds cannot change, and no case removes an image. The
tags can change (a case builds another logrelay): a case that builds on one tags it from its
transcript first.
"""

import glob
import os
import re
import shutil
from dataclasses import dataclass

import pytest

from lib.examples import MY_SERVICE_UP, example
from lib.paths import EXAMPLES_DIR, TESTS

TRY_IT = "container/try-it.sh"
POD = "container/my-service.yaml"  # what the pod's part plays
SHIM = os.path.join(TESTS, "e2e", "try-it")  # the directory of the podman that it finds first
IMAGES = ("logrelay", "my-service")  # what it tags


@dataclass(frozen=True)
class Command:
    """One command of try-it.sh, as the shim noted it."""
    started: float  # in seconds of the clock
    argv: tuple     # its arguments after `podman`, as the script wrote them
    output: bytes


@dataclass(frozen=True)
class Transcript:
    """What one run of try-it.sh did, command by command, and the images it left, by id."""
    commands: tuple
    images: dict

    def index(self, command, target):
        """Which command was `command` (one word, or two as in "pod stop") of `target`."""
        words = tuple(command.split())
        [found] = [i for i, done in enumerate(self.commands)
                   if done.argv[:len(words)] == words and done.argv[-1] == target]
        return found

    def output(self, command, target):
        return self.commands[self.index(command, target)].output

    def took(self, command, target):
        """The seconds from the start of that command to the start of the next."""
        i = self.index(command, target)
        return self.commands[i + 1].started - self.commands[i].started

    def logs(self, container):
        return self.output("logs", container)

    def status(self, container):
        return int(self.output("inspect", container))


def read_record(record):
    """The commands that the shim noted in `record`: command N's start and arguments, one a
    line, in N.call, and what it printed in N.out."""
    commands = []
    for n in range(1, len(glob.glob(os.path.join(record, "*.call"))) + 1):
        with open(os.path.join(record, f"{n}.call")) as f:
            started, *argv = f.read().splitlines()
        with open(os.path.join(record, f"{n}.out"), "rb") as f:
            commands.append(Command(float(started), tuple(argv), f.read()))
    return tuple(commands)


def run_try_it(engine, record, dockerfile, up, run):
    """Runs try-it.sh as it is written, from the top of the tree, with its image built from
    `dockerfile`, a stop once the service's log holds `up`, and `run`'s options for its run;
    returns its transcript."""
    env = {**engine.env, "PATH": f"{SHIM}:{engine.env['PATH']}",
           "TRY_IT_ENGINE": shutil.which(engine.program, path=engine.env["PATH"]),
           "TRY_IT_RECORD": record, "TRY_IT_UP": up.decode().strip(), "TRY_IT_RUN": run,
           "TRY_IT_DOCKERFILE": os.path.basename(dockerfile)}
    # Run as a user runs it, by its run bit and its #! line: a command that fails ends it.
    done = engine.shell([os.path.join(EXAMPLES_DIR, TRY_IT)], env=env, check=False)
    commands = read_record(record)
    stopped_at = commands[-1].argv[:2] if commands else None
    if engine.PODS and done.returncode != 0 or not engine.PODS and (
            done.returncode == 0 or stopped_at != ("kube", "play")):
        raise AssertionError(f"try-it.sh under {engine.name} exited {done.returncode} after "
                             f"{stopped_at}: {done.stderr.decode()}")
    return Transcript(commands, {image: engine.image_id(image) for image in IMAGES})


def read_by_try_it(engine, dockerfile):
    """The examples that a run of try-it.sh reads with its image built from `dockerfile`: the
    script, the image's file and what that copies from the examples, and the pod's file where
    the engine gets that far."""
    copied = re.findall(r"^COPY (?!--)(\S+)", example(dockerfile), re.M)
    return [TRY_IT, dockerfile, *(os.path.join("container", c) for c in copied),
            *([POD] if engine.PODS else [])]


@pytest.fixture(scope="class")
def try_it_once(engine, tmp_path_factory):
    """try-it.sh under the class's engine, each variant run once, when a case first asks for it
    (run_try_it's arguments); its transcript then serves each case that asks again."""
    transcripts = {}

    def transcript(dockerfile, up, run):
        variant = (dockerfile, up, run)
        if variant not in transcripts:
            record = str(tmp_path_factory.mktemp("try-it"))
            transcripts[variant] = run_try_it(engine, record, *variant)
        return transcripts[variant]
    return transcript


@pytest.fixture
def try_it(engine, try_it_once, example_run):
    """try-it.sh's transcript under the class's engine, with its image built from `dockerfile`
    (an example's path), a stop once the service's log holds `up`, and `run`'s options for its
    run. The examples it reads are noted for the case; the containers it or the case leaves go
    at the end of the case."""
    def transcript(dockerfile, up=MY_SERVICE_UP, run=""):
        for name in read_by_try_it(engine, dockerfile):
            example_run.as_it_stands(name)
        return try_it_once(dockerfile, up, run)
    yield transcript
    engine.remove_containers()
