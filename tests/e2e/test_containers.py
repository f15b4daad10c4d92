"""logrelay's image and the container examples under real engines, as a user runs them: podman,
and docker with a daemon of this run's own (tests/lib/engines.py, which says how each is kept
apart from the machine), each example built and run by try-it.sh as it is written
(tests/lib/try_it.py), stopped, and checked by its whole log and its exit status; and the forms
that doc/containers.md says fail, failing. The cases' fixtures, `engine` and `try_it`, are those
modules'. Run with make check-containers.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from lib.engines import Docker, Podman
from lib.examples import (MY_SERVICE, MY_SERVICE_SHUTDOWN, MY_SERVICE_SHUTDOWN_SECONDS,
                          MY_SERVICE_STATUS, MY_SERVICE_UP, entrypoint, report)
from lib.paths import EXAMPLES_DIR, REPO
from lib.processes import needs
from lib.relay import FINISH, START
from lib.timing import DRAIN_SECONDS, STOPPED_WITHIN
from lib.try_it import POD, TRY_IT

TINI = "container/tini.Dockerfile"
DUMB_INIT = "container/dumb-init.Dockerfile"
NGINX = "container/nginx.Dockerfile"
DOCKER_INIT = "container/docker-init.Dockerfile"
COMPOSE = "container/compose.yaml"
CONTEXT = ("container/my-service.sh",)  # what the example files copy into their images
# A service whose shutdown takes $STEPS half seconds, with a line each, as my-service.sh idles.
SLOW = """trap 'n=0; while [ $n -lt "$STEPS" ]; do echo "my-service: stopping"; sleep 0.5
      n=$((n + 1)); done; echo "my-service: bye"; exit 3' TERM INT
echo "my-service: up"
while :; do (trap '' TERM INT; exec sleep 1) & wait $!; done
"""
# docker's and podman's stop timeout unless a run or a stop sets one; and how much a shutdown
# is made shorter or longer than a budget, so that a loaded machine cannot move it across.
DEFAULT_STOP_TIMEOUT = 10
BUDGET_MARGIN = 1.5
# nginx, run by its example: up once its master process has started the workers; stopped,
# each worker shuts down gracefully, and the master's own "exit" is its last line.
NGINX_UP = b"start worker processes\n"


def nginx_master_exit(logged):
    master = re.search(rb"\] (\d+)#\d+: start worker processes\n", logged)
    return master and b"] %s#%s: exit\n" % (master.group(1), master.group(1))


def kept_everything(logged, status):
    """Whether the log is the service's whole output between the banners, and the container's
    status is the service's own."""
    return (logged == START + MY_SERVICE_UP + MY_SERVICE_SHUTDOWN + FINISH
            and status == MY_SERVICE_STATUS)


def nginx_kept_everything(logged, status):
    """Whether the log is nginx's whole output, up to its master's exit, and the status is its
    graceful stop's."""
    last = nginx_master_exit(logged)
    return (logged.startswith(START) and last is not None and logged.endswith(last + FINISH)
            and b"gracefully shutting down\n" in logged and status == 0)


def make_image(engine):
    """Builds logrelay's image with make image, checks the labels it adds, and returns the
    image's id and digest."""
    git = shutil.which("git") and subprocess.run(
        ["git", "rev-parse", "--show-toplevel", "HEAD"], cwd=REPO, capture_output=True,
        text=True)
    if not git or git.returncode != 0 or git.stdout.split()[0] != REPO:
        pytest.skip("make image takes the commit from git, and this is no clone")
    changed = subprocess.run(["git", "diff", "--quiet", "HEAD"], cwd=REPO).returncode != 0
    revision = git.stdout.split()[1] + ("-dirty" if changed else "")
    engine.shell(["make", "--no-print-directory", "image", f"ENGINE={engine.program}",
                  "IMAGE_FLAGS=--network=host"])
    with open(os.path.join(REPO, "VERSION")) as f:
        version = f.read().strip()
    labels = engine.labels("logrelay")
    assert labels["org.opencontainers.image.version"] == version
    assert labels["org.opencontainers.image.revision"] == revision
    assert labels["org.opencontainers.image.licenses"] == "MIT AND GPL-2.0-only"
    return engine.run("image", "inspect", "-f", "{{.Id}} {{.RepoDigests}}", "logrelay").stdout


def compose_stop(engine, try_it, example_run, tmp_path, edit):
    """Brings up compose.yaml, as `edit` changes it, with the logrelay image of try-it.sh's run,
    and stops it with compose; returns the container's log and status and how long the stop
    took."""
    # What compose builds the service from; its COPY --from takes the image tagged logrelay.
    for built in (DOCKER_INIT, *CONTEXT):
        example_run.as_it_stands(built)
    engine.run("tag", try_it(TINI).images["logrelay"], "logrelay")
    return engine.compose_stop(edit(example_run.as_it_stands(COMPOSE)),
                               os.path.join(EXAMPLES_DIR, "container"), str(tmp_path))


class CasesUnderEveryEngine:
    """What each engine is shown to do with the examples; the class's ENGINE is the `engine`
    of its cases."""

    ENGINE = None

    @pytest.mark.examples(TRY_IT, NGINX)
    def test_nginx_stopped_with_sigquit_keeps_its_whole_graceful_shutdown(self, engine, try_it):
        tried = try_it(NGINX, up=NGINX_UP)
        logged, status = tried.logs("my-service"), tried.status("my-service")
        assert nginx_kept_everything(logged, status), (logged, status)
        report(f"{engine.name} stop, nginx.Dockerfile", tried.took("stop", "my-service"))

    @pytest.mark.examples(TRY_IT, NGINX)
    def test_nginx_kills_a_logger_that_does_not_ignore_sigquit(self, engine, try_it,
                                                               example_run):
        tried = try_it(NGINX, up=NGINX_UP)
        argv = entrypoint(example_run.as_it_stands(NGINX))
        argv[-1] = argv[-1].replace("(trap '' QUIT; exec logrelay)", "logrelay")
        logged, status, _ = engine.run_and_stop(tried.images["my-service"], argv, up=NGINX_UP,
                                                stop_options=["-t", "10"])
        assert not nginx_kept_everything(logged, status)
        # It copies what comes before the signal reaches it, and nothing after.
        last = nginx_master_exit(logged)
        assert last is not None and last not in logged
        assert FINISH not in logged
        assert status == 128 + signal.SIGQUIT

    # A stale build in the clone, newer than its sources: without the ignore file it reaches
    # the build stage, and make installs it as it is. The image is built as the Dockerfile says,
    # in a copy of the clone: try-it.sh would go on to build its service with what it holds.
    @pytest.mark.parametrize("ignored", [True, False],
                             ids=["with-the-ignore-file", "without-the-ignore-file"])
    def test_the_image_holds_the_program_built_in_its_own_stage_not_the_hosts(
            self, engine, tmp_path, ignored):
        # The repository's files as a clone has them, but its builds, its release and git's.
        context = tmp_path / "logrelay"
        shutil.copytree(REPO, context, symlinks=True,
                        ignore=lambda top, names: {"build", "dist", ".git"} & set(names)
                        if top == REPO else set())
        stale = b"a build of the host's, left in the clone\n"
        (context / "build").mkdir()
        for name in ("logrelay", "logrelay.stripped"):
            path = context / "build" / name
            path.write_bytes(stale)
            path.chmod(0o755)
            os.utime(path, (time.time() + 3600,) * 2)
        if not ignored:
            (context / ".dockerignore").unlink()
        engine.run("build", "--network=host", "-t", "logrelay", ".", cwd=str(context))
        program = engine.files("logrelay", tmp_path)["logrelay"]
        assert (program == stale) == (not ignored)
        if ignored:
            ran = engine.run("run", "-i", "--rm", "--network", "none", "logrelay", input=b"x\n")
            assert ran.stdout == START + b"x\n" + FINISH

    @pytest.mark.parametrize("dockerfile", [
        pytest.param(DUMB_INIT, id="dumb-init",
                     marks=pytest.mark.examples(TRY_IT, DUMB_INIT, *CONTEXT)),
        pytest.param(TINI, id="tini", marks=pytest.mark.examples(TRY_IT, TINI, *CONTEXT))])
    def test_keeps_every_shutdown_line_and_the_exit_status(self, engine, try_it, dockerfile):
        tried = try_it(dockerfile)
        logged, status = tried.logs("my-service"), tried.status("my-service")
        assert kept_everything(logged, status), (logged, status)
        # The stop waited for the service's shutdown, and no longer: not for the kill.
        stop_took = tried.took("stop", "my-service")
        assert MY_SERVICE_SHUTDOWN_SECONDS <= stop_took < \
            MY_SERVICE_SHUTDOWN_SECONDS + STOPPED_WITHIN
        report(f"{engine.name} stop, {os.path.basename(dockerfile)}", stop_took)

    @pytest.mark.examples(TRY_IT, TINI, *CONTEXT)
    def test_the_logrelay_image_holds_the_program_and_its_licences_alone(self, engine, try_it,
                                                                         tmp_path):
        image = try_it(TINI).images["logrelay"]
        with open(os.path.join(REPO, "LICENSE"), "rb") as f:
            licence = f.read()
        held = engine.files(image, tmp_path)
        # dietlibc's terms, named by the source package of the one built with.
        [dietlibc] = [name for name in held if name.endswith(".copyright")]
        assert re.match(r"^usr/share/doc/logrelay/dietlibc_\d[\w.+~-]*\.copyright$", dietlibc)
        assert sorted(held) == sorted(["logrelay", "usr/share/doc/logrelay/LICENSE", dietlibc])
        assert held["usr/share/doc/logrelay/LICENSE"] == licence
        # The build stage's dietlibc's terms, which the licences label follows.
        assert re.search(rb"General\s+Public\s+License, version 2 only", held[dietlibc])
        ran = engine.run("run", "-i", "--rm", "--network", "none", image, input=b"x\n")
        assert ran.stdout == START + b"x\n" + FINISH
        size = int(engine.run("image", "inspect", "-f", "{{.Size}}", image).stdout)
        assert size < 24 * 1024
        labels = engine.labels(image)
        assert {k.removeprefix("org.opencontainers.image."): v
                for k, v in labels.items() if k.startswith("org.opencontainers.")} == \
            {"title": "logrelay", "licenses": "MIT AND GPL-2.0-only",
             "description": labels.get("org.opencontainers.image.description")}

    @pytest.mark.parametrize("init, status", [
        # Under tini -g the shell dies of the SIGTERM at once, tini follows it, and the kernel
        # kills the rest.
        pytest.param(["tini", "-g", "--"], 128 + signal.SIGTERM, id="under-tini-g"),
        # As PID 1 the shell ignores the SIGTERM, which reaches nothing else: the engine kills
        # everything when its stop timeout is up.
        pytest.param([], 128 + signal.SIGKILL, id="as-pid-1")])
    @pytest.mark.examples(TRY_IT, TINI, *CONTEXT)
    def test_a_plain_sh_entrypoint_loses_the_shutdown(self, engine, try_it, init, status):
        image = try_it(TINI).images["my-service"]
        logged, got, _ = engine.run_and_stop(
            image, [*init, "/bin/sh", "-c", "my-service 2>&1 | logrelay"],
            stop_options=["-t", "3"])
        assert not kept_everything(logged, got)
        assert MY_SERVICE.says("bye") not in logged
        assert got == status

    @pytest.mark.examples(TRY_IT, TINI, *CONTEXT)
    def test_without_g_tini_signals_the_shell_alone_and_the_engine_kills_it(
            self, engine, try_it, example_run):
        image = try_it(TINI).images["my-service"]
        argv = entrypoint(example_run.as_it_stands(TINI))
        argv.remove("-g")
        logged, status, took = engine.run_and_stop(image, argv, stop_options=["-t", "2"])
        assert logged == START + MY_SERVICE_UP
        assert status == 128 + signal.SIGKILL
        assert took >= 2

    # The engine's stop budget: 10 s unless the run or the stop sets another. The service
    # writes all through its shutdown, so logrelay copies it to the end.
    @pytest.mark.parametrize("seconds, run_options, kept", [
        pytest.param(DEFAULT_STOP_TIMEOUT - DRAIN_SECONDS - BUDGET_MARGIN, (), True,
                     id="the-default-10-s-fit-a-shutdown-of-6.5-s"),
        pytest.param(DEFAULT_STOP_TIMEOUT + BUDGET_MARGIN, (), False,
                     id="they-kill-one-of-11.5-s"),
        pytest.param(DEFAULT_STOP_TIMEOUT + BUDGET_MARGIN, ("--stop-timeout", "15"), True,
                     id="run-stop-timeout-15-fits-it")])
    @pytest.mark.examples(TRY_IT, TINI, *CONTEXT)
    def test_the_service_must_shut_down_within_the_stop_timeout(
            self, engine, try_it, example_run, seconds, run_options, kept):
        image = try_it(TINI).images["my-service"]
        argv = entrypoint(example_run.as_it_stands(TINI))
        argv[-1] = argv[-1].replace("my-service 2>&1", 'sh -c "$SLOW" 2>&1')
        logged, status, took = engine.run_and_stop(
            image, argv, run_options=["-e", f"SLOW={SLOW}", "-e", f"STEPS={int(seconds / 0.5)}",
                                      *run_options])

        assert logged.startswith(START + MY_SERVICE_UP + MY_SERVICE.says("stopping"))
        assert (logged.endswith(MY_SERVICE.says("bye") + FINISH)
                and status == MY_SERVICE_STATUS) == kept, (logged, status)
        if kept:
            assert seconds <= took < seconds + STOPPED_WITHIN
        else:
            assert status == 128 + signal.SIGKILL
            assert DEFAULT_STOP_TIMEOUT <= took < DEFAULT_STOP_TIMEOUT + STOPPED_WITHIN


@needs("podman", "runc", "catatonit", "mmdebstrap", deps="containers")
@pytest.mark.xdist_group("podman")
class TestUnderPodman(CasesUnderEveryEngine):
    """Each example built from its file and run as a user runs it, stopped by podman. Every
    run of try-it.sh goes on to its pod's part, and so reads the pod's file too (the stale
    build's cases run none)."""

    ENGINE = Podman
    pytestmark = [pytest.mark.examples(POD)]

    @pytest.mark.examples(TRY_IT, TINI, *CONTEXT)
    def test_a_pod_stopped_as_the_kubelet_stops_it_keeps_every_line(self, engine, try_it):
        tried = try_it(TINI)
        logged = tried.logs("my-service-my-service")
        status = tried.status("my-service-my-service")
        assert kept_everything(logged, status), (logged, status)
        stop_took = tried.took("pod stop", "my-service")
        assert MY_SERVICE_SHUTDOWN_SECONDS <= stop_took < \
            MY_SERVICE_SHUTDOWN_SECONDS + STOPPED_WITHIN
        report("podman pod stop, my-service.yaml", stop_took)
        assert engine.run("pod", "exists", "my-service", check=False).returncode == 1


@needs("podman", "runc", "catatonit", "mmdebstrap", deps="containers")
@pytest.mark.xdist_group("podman-make-image")
class TestMakeImageUnderPodman:
    """make image under a podman of its own: its two builds take no cache, and take as long as
    the other podman's cases together, beside which they run."""

    ENGINE = Podman
    pytestmark = [pytest.mark.examples(POD)]

    @pytest.mark.examples(TRY_IT, TINI, *CONTEXT)
    def test_make_image_labels_it_and_two_builds_of_one_commit_are_one_image(self, engine,
                                                                             try_it):
        # After a plain build, whose layers podman would reuse for either.
        try_it(TINI)
        built = [make_image(engine) for _ in range(2)]
        assert built[0] == built[1]


@needs("/usr/bin/docker", "/usr/sbin/dockerd", "containerd", "runc", "unshare", "mount",
       "mmdebstrap", deps="containers")
@pytest.mark.xdist_group("docker")
class TestUnderDocker(CasesUnderEveryEngine):
    """Each example built and run with try-it.sh, docker for podman, stopped by a docker daemon
    of the run's own."""

    ENGINE = Docker

    @pytest.mark.examples(TRY_IT, TINI, *CONTEXT)
    def test_dockers_own_init_never_signals_the_service_of_the_plain_line(self, engine, try_it,
                                                                          example_run):
        # The tini image's line without its tini: docker's init signals the shell alone, which
        # waits for a service that never got the signal, until the engine's kill.
        image = try_it(TINI).images["my-service"]
        argv = entrypoint(example_run.as_it_stands(TINI))
        logged, status, took = engine.run_and_stop(image, argv[argv.index("--") + 1:],
                                                   run_options=["--init"],
                                                   stop_options=["-t", "3"])
        assert logged == START + MY_SERVICE_UP
        assert status == 128 + signal.SIGKILL
        assert took >= 3

    @needs("docker-compose", deps="containers")
    @pytest.mark.parametrize("changes, grace, kept", [
        pytest.param({}, None, True, id="as-it-stands"),
        # The tini image's line, without its tini, under compose's init.
        pytest.param({"dockerfile: docker-init.Dockerfile": "dockerfile: tini.Dockerfile",
                      "    init: true": "    init: true\n    entrypoint: {line}"},
                     "3s", False, id="the-plain-line")])
    @pytest.mark.examples(TRY_IT, COMPOSE, DOCKER_INIT, TINI, *CONTEXT)
    def test_compose_with_init_keeps_every_line_with_the_image_made_for_it_alone(
            self, engine, try_it, example_run, tmp_path, changes, grace, kept):
        line = json.dumps(entrypoint(example_run.as_it_stands(TINI))[-3:])

        def edit(text):
            for old, new in changes.items():
                text = text.replace(old, new.format(line=line))
            if grace:
                text = re.sub(r"stop_grace_period: \S+", f"stop_grace_period: {grace}", text)
            return text
        logged, status, took = compose_stop(engine, try_it, example_run, tmp_path, edit)
        if kept:
            assert kept_everything(logged, status), (logged, status)
            report("docker-compose stop, init: true, compose.yaml", took)
        else:
            assert logged == START + MY_SERVICE_UP
            assert status == 128 + signal.SIGKILL

    # compose's stop budget: 10 s, as the example sets it and without the line.
    @needs("docker-compose", deps="containers")
    @pytest.mark.parametrize("grace, seconds, kept", [
        pytest.param(None, DEFAULT_STOP_TIMEOUT - DRAIN_SECONDS - BUDGET_MARGIN, True,
                     id="the-examples-10s-fit-a-shutdown-of-6.5-s"),
        pytest.param("", DEFAULT_STOP_TIMEOUT + BUDGET_MARGIN, False,
                     id="the-default-10-s-kill-one-of-11.5-s"),
        pytest.param("15s", DEFAULT_STOP_TIMEOUT + BUDGET_MARGIN, True,
                     id="stop-grace-period-15s-fits-it")])
    @pytest.mark.examples(TRY_IT, COMPOSE, DOCKER_INIT, TINI, *CONTEXT)
    def test_compose_kills_at_stop_grace_period(
            self, engine, try_it, example_run, tmp_path, grace, seconds, kept):
        # The image's own line with the slow service for my-service; compose reads $ as its
        # own, and $$ as a $.
        argv = entrypoint(example_run.as_it_stands(DOCKER_INIT))
        argv[-1] = argv[-1].replace("my-service 2>&1", 'sh -c "$SLOW" 2>&1')
        service = (f"    entrypoint: {json.dumps(argv)}\n    environment: "
                   + json.dumps({"SLOW": SLOW, "STEPS": str(int(seconds / 0.5))}))

        def edit(text):
            text = text.replace("    init: true", "    init: true\n" + service.replace("$", "$$"))
            if grace is not None:
                text = re.sub(r"^    stop_grace_period: \S+\n",
                              f"    stop_grace_period: {grace}\n" if grace else "", text,
                              flags=re.M)
            return text
        logged, status, took = compose_stop(engine, try_it, example_run, tmp_path, edit)

        assert logged.startswith(START + MY_SERVICE_UP + MY_SERVICE.says("stopping"))
        assert (logged.endswith(MY_SERVICE.says("bye") + FINISH)
                and status == MY_SERVICE_STATUS) == kept, (logged, status)
        if not kept:
            assert status == 128 + signal.SIGKILL
            assert DEFAULT_STOP_TIMEOUT <= took < DEFAULT_STOP_TIMEOUT + STOPPED_WITHIN

    @pytest.mark.examples(TRY_IT, DOCKER_INIT, *CONTEXT)
    def test_dockers_own_init_stops_the_image_made_for_it_with_every_line(self, engine, try_it):
        tried = try_it(DOCKER_INIT, run="--init")
        logged, status = tried.logs("my-service"), tried.status("my-service")
        assert kept_everything(logged, status), (logged, status)
        stop_took = tried.took("stop", "my-service")
        assert stop_took < MY_SERVICE_SHUTDOWN_SECONDS + STOPPED_WITHIN
        report("docker stop, docker run --init, docker-init.Dockerfile", stop_took)

    def test_make_image_labels_it(self, engine):
        make_image(engine)
