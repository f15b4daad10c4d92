"""logrelay's image and the container examples under real engines, as a user runs them: podman,
and docker with a daemon of this run's own.

Each engine has a configuration, storage, state and events of this run's own under a temporary
directory, so that nothing of the machine's changes and two runs at once keep apart. No image
registry is reachable, so the debian:trixie-slim base that the files name is made here from the
machine's apt mirror, once, and kept under build/. try-it.sh runs as it is written, from the top
of the tree, with the `podman` of try-it/ first on PATH: it hands each command to the engine
under test (docker for podman, which stops the script at the pod's part, podman's own), builds
on the host's network, as a private one would add a bridge to the machine, gives containers
and the pod none, and notes what each command printed. Run with make check-containers.
"""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import tarfile
import tempfile
import time
from dataclasses import dataclass

import pytest

from lib import procfs
from lib.cgroups import below
from lib.debian import root_tarball
from lib.examples import entrypoint, example, report
from lib.paths import EXAMPLES_DIR, REPO, TESTS
from lib.processes import SHARED_DAEMON_PIDS, needs
from lib.relay import FINISH, START
from lib.timing import DRAIN_SECONDS, STOPPED_WITHIN, wait_until

SUITE = "trixie"
BASE = f"docker.io/library/debian:{SUITE}-slim"
BASE_TARBALL = os.path.join(REPO, "build", "containers", f"debian-{SUITE}-slim.tar")
# debian:trixie-slim as it is made: the minimal base, no documentation but the copyright
# files, and an apt that keeps neither the packages it fetched nor its caches.
SLIM = [
    "--variant=minbase", "--hook-dir=/usr/share/mmdebstrap/hooks/merged-usr",
    *(f"--dpkgopt=path-exclude=/usr/share/{d}/*" for d in ("doc", "man", "info", "locale")),
    "--dpkgopt=path-include=/usr/share/doc/*/copyright",
    "--customize-hook=printf '%s\\n' 'APT::Keep-Downloaded-Packages \"false\";'"
    " 'Dir::Cache::pkgcache \"\";' 'Dir::Cache::srcpkgcache \"\";'"
    " >\"$1\"/etc/apt/apt.conf.d/docker-clean; rm -f \"$1\"/var/cache/apt/*.bin",
]

# What the stand-in service of the examples writes, and its status when stopped.
UP = b"my-service: up\n"
SHUTDOWN = b"my-service: stopping\nmy-service: flushing\nmy-service: bye\n"
SHUTDOWN_SECONDS = 1.0
STATUS = 3

TINI = "container/tini.Dockerfile"
DUMB_INIT = "container/dumb-init.Dockerfile"
NGINX = "container/nginx.Dockerfile"
DOCKER_INIT = "container/docker-init.Dockerfile"
COMPOSE = "container/compose.yaml"
POD = "container/my-service.yaml"
TRY_IT = "container/try-it.sh"
CONTEXT = ("container/my-service.sh",)  # what the example files copy into their images
# The podman that try-it.sh finds first.
SHIM = os.path.join(TESTS, "e2e", "try-it")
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
    return logged == START + UP + SHUTDOWN + FINISH and status == STATUS


def nginx_kept_everything(logged, status):
    """Whether the log is nginx's whole output, up to its master's exit, and the status is its
    graceful stop's."""
    last = nginx_master_exit(logged)
    return (logged.startswith(START) and last is not None and logged.endswith(last + FINISH)
            and b"gracefully shutting down\n" in logged and status == 0)


# What a build as root writes whatever its configuration, a cache of layers' digests; and the
# parent of the containers' cgroups. Each is removed if this run made it, and if it is empty:
# a run beside this one may be using it.
IMAGE_CACHE = "/var/lib/containers"
# What podman 5 makes at its start whatever its configuration, for its network's state: removed
# in the same way, deepest first.
RUN_DIRS = ("/run/containers/networks", "/run/containers")
CGROUP_PARENTS = ("/sys/fs/cgroup/libpod_parent", "/sys/fs/cgroup/*/libpod_parent")


def machine_wide(engine):
    """The network links, and what the engine keeps in its places of the machine's own."""
    return {"links": sorted(os.listdir("/sys/class/net")),
            "paths": {p: sorted(os.listdir(p)) if os.path.isdir(p) else None
                      for p in engine.MACHINE_PATHS if os.path.exists(p)}}


def cgroup_parents():
    return {path for pattern in CGROUP_PARENTS for path in glob.glob(pattern)}


def remove_cgroup(top):
    """Removes what of the cgroup and those below it no process holds."""
    for d in below(top):
        try:
            os.rmdir(d)
        except OSError:
            pass


@dataclass
class Call:
    """One command of try-it.sh, as the podman shim noted it."""
    at: float     # when it started, in seconds of the clock
    argv: list    # its arguments after `podman`, as the script wrote them
    output: bytes


class Session:
    """What one run of try-it.sh did, command by command; and the images it left, by id, which
    later builds cannot change."""

    def __init__(self, record, key):
        self.key = key
        self.calls = []
        for n in range(1, len(glob.glob(os.path.join(record, "*.call"))) + 1):
            with open(os.path.join(record, f"{n}.call")) as f:
                at, *argv = f.read().splitlines()
            with open(os.path.join(record, f"{n}.out"), "rb") as f:
                self.calls.append(Call(float(at), argv, f.read()))
        self.images = {}

    def index(self, command, target):
        """Which call was `command` (one word, or two as in "pod stop") of `target`."""
        words = command.split()
        [found] = [i for i, call in enumerate(self.calls)
                   if call.argv[:len(words)] == words and call.argv[-1] == target]
        return found

    def output(self, command, target):
        return self.calls[self.index(command, target)].output

    def took(self, command, target):
        """The seconds from the start of that call to the start of the next."""
        i = self.index(command, target)
        return self.calls[i + 1].at - self.calls[i].at

    def logs(self, container):
        return self.output("logs", container)

    def status(self, container):
        return int(self.output("inspect", container))


class Engine:
    """A container engine's client, with everything it keeps under `root`."""

    name = program = None
    PODS = False  # whether it runs try-it.sh's pod part
    # Where the engine keeps state of the machine's own, none of which a run of its own
    # without a network makes: namespaces, the network plugins' state, the default places.
    MACHINE_PATHS = ("/run/netns",)

    def __init__(self, root):
        self.root = root
        # Debian's own clients: /usr/bin comes before any other in /usr/local.
        self.env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": root}
        self.tried = None  # the last Session, while the images are as it left them

    def run(self, *args, check=True, **options):
        return self.shell([self.program, *args], check=check, **options)

    def shell(self, argv, check=True, timeout=600, cwd=REPO, env=None, **options):
        """Runs argv with this engine, in the repository unless told otherwise."""
        if "input" not in options:
            options.setdefault("stdin", subprocess.DEVNULL)
        done = subprocess.run(argv, cwd=cwd, env=env or self.env, capture_output=True,
                              timeout=timeout, **options)
        if check and done.returncode != 0:
            raise AssertionError(f"{argv} exited {done.returncode}: {done.stderr.decode()}")
        return done

    def try_it(self, record, dockerfile=TINI, up=UP, run=""):
        """Runs try-it.sh as it is written, from the top of the tree, its image built from
        `dockerfile` and its run given `run`'s options; returns what it did. A session is
        run again only when the last one was another or the images changed since."""
        key = (dockerfile, up, run)
        if self.tried is not None and self.tried.key == key:
            return self.tried
        self.tried = None
        env = {**self.env, "PATH": f"{SHIM}:{self.env['PATH']}",
               "TRY_IT_ENGINE": shutil.which(self.program, path=self.env["PATH"]),
               "TRY_IT_RECORD": record, "TRY_IT_UP": up.decode().strip(), "TRY_IT_RUN": run,
               "TRY_IT_DOCKERFILE": os.path.basename(dockerfile)}
        # Run as a user runs it, by its run bit and its #! line: a command that fails ends it.
        done = self.shell([os.path.join(EXAMPLES_DIR, TRY_IT)], env=env, check=False)
        session = Session(record, key)
        stopped_at = session.calls[-1].argv[:2] if session.calls else None
        if self.PODS and done.returncode != 0 or not self.PODS and (
                done.returncode == 0 or stopped_at != ["kube", "play"]):
            raise AssertionError(f"try-it.sh under {self.name} exited {done.returncode} after "
                                 f"{stopped_at}: {done.stderr.decode()}")
        session.images = {image: self.image_id(image) for image in ("logrelay", "my-service")}
        self.tried = session
        return session

    def image_id(self, image):
        return self.run("image", "inspect", "-f", "{{.Id}}", image).stdout.decode().strip()

    def logs(self, container):
        return self.run("logs", container).stdout

    def exit_code(self, container):
        return int(self.run("inspect", "-f", "{{.State.ExitCode}}", container).stdout)

    def remove(self, container):
        self.run("rm", "-f", container, check=False)

    def remove_containers(self):
        """What a test may leave: the containers the cases name."""
        for name in ("my-service", "my-service-altered"):
            self.remove(name)

    def labels(self, image):
        return json.loads(self.run("image", "inspect", "-f", "{{json .Config.Labels}}",
                                   image).stdout)

    def files(self, image, there):
        """What the image holds but directories, each path with its bytes, from its layers."""
        saved = os.path.join(there, "image.tar")
        self.run("save", "-o", saved, image)
        held = {}
        with tarfile.open(saved) as image_tar:
            [manifest] = json.load(image_tar.extractfile("manifest.json"))
            for layer in manifest["Layers"]:
                with tarfile.open(fileobj=image_tar.extractfile(layer)) as layer_tar:
                    for member in layer_tar:
                        if not member.isdir():
                            held[member.name] = layer_tar.extractfile(member).read()
        os.remove(saved)
        return held

    def import_base(self):
        self.run("import", "--change",
                 "ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                 "--change", 'CMD ["bash"]', BASE_TARBALL, BASE)

    def unmount_below_root(self):
        for target in sorted(procfs.mounts_under(self.root), reverse=True):
            subprocess.run(["umount", target], check=False)


class Podman(Engine):
    """podman with a configuration and storage of its own."""

    name = program = "podman"
    PODS = True
    MACHINE_PATHS = ("/run/netns", "/var/lib/cni", "/run/containers", "/run/libpod")

    def __init__(self, root):
        super().__init__(root)
        conf = {
            "containers.conf": f"""\
[containers]
netns = "none"
# At or below the machine's hard limits, which root may not raise here.
default_ulimits = ["nofile=1024:1024", "nproc=1000:1000"]
# conmon stays in the caller's cgroup, so that it makes none of its own.
cgroups = "no-conmon"
[network]
network_config_dir = "{root}/networks"
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "{root}/events.log"
lock_type = "file"
tmp_dir = "{root}/tmp"
""",
            "storage.conf": f"""\
[storage]
driver = "overlay"
graphroot = "{root}/storage"
runroot = "{root}/run"
""",
            "registries.conf": """\
unqualified-search-registries = ["docker.io"]
short-name-mode = "permissive"
""",
        }
        for name, text in conf.items():
            with open(os.path.join(root, name), "w") as f:
                f.write(text)
        self.env.update({"CONTAINERS_CONF": os.path.join(root, "containers.conf"),
                         "CONTAINERS_STORAGE_CONF": os.path.join(root, "storage.conf"),
                         "CONTAINERS_REGISTRIES_CONF": os.path.join(root, "registries.conf")})
        self.image_cache_was_there = os.path.exists(IMAGE_CACHE)
        self.run_dirs_before = [d for d in RUN_DIRS if os.path.exists(d)]
        self.parents_before = cgroup_parents()

    def start(self):
        probe = self.run("info", check=False)
        if probe.returncode != 0:
            pytest.skip(f"podman cannot run here: {probe.stderr.decode().strip()}")

    def remove_containers(self):
        super().remove_containers()
        self.run("pod", "rm", "-f", "--ignore", "my-service", check=False)

    def pods(self):
        """The ids of the pods this podman made, from its events."""
        try:
            with open(os.path.join(self.root, "events.log")) as f:
                events = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return {e["ID"] for e in events if e.get("Type") == "pod" and e.get("Status") == "create"}

    def pod_cgroups(self):
        """The cgroups of this podman's pods, which podman leaves behind."""
        return [top for pod in self.pods() for pattern in CGROUP_PARENTS
                for top in glob.glob(f"{pattern}/{pod}")]

    def left_behind(self):
        return self.pod_cgroups()

    def remove_everything(self):
        """Removes what this podman made: its pods, containers, images and storage, and the
        cgroups that podman leaves behind for a pod."""
        self.run("system", "reset", "-f", check=False)
        for top in self.pod_cgroups():
            remove_cgroup(top)
        self.unmount_below_root()
        shutil.rmtree(self.root, ignore_errors=True)
        # What podman makes machine-wide, if this run made it: another run may be using it.
        if not self.image_cache_was_there:
            shutil.rmtree(IMAGE_CACHE, ignore_errors=True)
        for made in [d for d in RUN_DIRS if d not in self.run_dirs_before] + sorted(
                cgroup_parents() - self.parents_before):
            try:
                os.rmdir(made)
            except OSError:
                pass


class Docker(Engine):
    """Debian's docker, with a daemon of its own: its data, state, socket and configuration
    under root, no iptables, no bridge, and its containers' cgroups under a parent of its own.
    The legacy builder is docker 20.10's default; BuildKit would need buildx here."""

    name, program = "docker", "/usr/bin/docker"
    MACHINE_PATHS = ("/run/netns", "/run/docker", "/run/docker.sock", "/run/containerd",
                     "/var/lib/docker", "/var/lib/containerd", "/etc/docker", "/root/.docker")

    def __init__(self, root):
        super().__init__(root)
        self.socket = os.path.join(root, "docker.sock")
        self.cgroup_parent = f"logrelay-docker-{os.getpid()}"
        self.env.update({"DOCKER_HOST": f"unix://{self.socket}",
                         "DOCKER_CONFIG": os.path.join(root, "client"),
                         "DOCKER_BUILDKIT": "0"})
        # Its identity key, else written to /etc/docker.
        with open(os.path.join(root, "daemon.json"), "w") as f:
            json.dump({"deprecated-key-path": os.path.join(root, "key.json")}, f)
        self.daemon = None

    def start(self):
        # In a mount namespace of its own, with a /run of its own: containerd's shims and the
        # plugins have their places there whatever the daemon is told, and the containers'
        # mounts stay in it.
        self.daemon = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount -t tmpfs -o mode=755 logrelay-docker /run && exec "$@"', "sh",
             "/usr/sbin/dockerd", "--config-file", os.path.join(self.root, "daemon.json"),
             "--data-root", os.path.join(self.root, "data"),
             "--exec-root", os.path.join(self.root, "exec"),
             "--pidfile", os.path.join(self.root, "docker.pid"),
             "-H", f"unix://{self.socket}", "--iptables=false", "--ip-forward=false",
             "--ip-masq=false", "--bridge=none", "--cgroup-parent", f"/{self.cgroup_parent}",
             "--exec-opt", "native.cgroupdriver=cgroupfs", "--default-ulimit", "nofile=1024:1024"],
            env=self.env, stdin=subprocess.DEVNULL, start_new_session=True,
            stdout=open(os.path.join(self.root, "dockerd.log"), "wb"), stderr=subprocess.STDOUT)
        # It serves every test of the class: the end of a test leaves it running.
        SHARED_DAEMON_PIDS.add(self.daemon.pid)
        deadline = time.monotonic() + 60
        while self.run("version", check=False).returncode != 0:
            if self.daemon.poll() is not None or time.monotonic() > deadline:
                with open(os.path.join(self.root, "dockerd.log")) as f:
                    pytest.skip(f"dockerd cannot run here: {f.read()[-2000:]}")
            time.sleep(0.2)

    def import_base(self):
        super().import_base()
        # docker names the image as the files do, without the registry.
        self.run("tag", BASE, BASE.removeprefix("docker.io/library/"))

    def cgroups(self):
        return glob.glob(f"/sys/fs/cgroup/{self.cgroup_parent}") + \
            glob.glob(f"/sys/fs/cgroup/*/{self.cgroup_parent}")

    def processes(self):
        """What the daemon started that mentions its root: containerd and the shims."""
        root = self.root.encode()
        return [pid for pid in procfs.other_processes()
                if any(root in arg for arg in procfs.argv(pid))]

    def left_behind(self):
        return self.cgroups() + self.processes()

    def remove_everything(self):
        """Removes the daemon's containers and images, stops it, and removes what it made: its
        mounts, cgroups, processes and files."""
        if self.daemon is not None:
            if self.daemon.poll() is None:
                ids = self.run("ps", "-aq", check=False).stdout.split()
                if ids:
                    self.run("rm", "-f", *ids, check=False)
                self.run("system", "prune", "-af", check=False)
                self.daemon.terminate()
                try:
                    self.daemon.wait(30)
                except subprocess.TimeoutExpired:
                    self.daemon.kill()
                    self.daemon.wait()
            SHARED_DAEMON_PIDS.discard(self.daemon.pid)
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_until(lambda: not self.processes(), what="the daemon's processes to end")
        self.unmount_below_root()
        for top in self.cgroups():
            remove_cgroup(top)
        shutil.rmtree(self.root, ignore_errors=True)


def make_base():
    """The base image's tarball, made from the machine's apt mirror unless it is kept."""
    root_tarball(BASE_TARBALL, SUITE, *SLIM)


def copy_of_the_repository(into):
    """The repository's files as a clone has them, but its builds, its release and git's data."""
    shutil.copytree(REPO, into, symlinks=True,
                    ignore=lambda top, names: {"build", "dist", ".git"} & set(names)
                    if top == REPO else set())


@pytest.fixture(scope="class")
def engine(request):
    """The class's ENGINE, with the base image, for all its tests; removed after them, and the
    class fails if it changed the machine."""
    kind = request.cls.ENGINE
    if os.geteuid() != 0:
        pytest.skip(f"{kind.name}'s storage and mmdebstrap need root here")
    before = machine_wide(kind)
    # A short path of its own: under the longer one of pytest's temporary directories, every
    # `podman run --rm` here took 20 s more, waiting on something of its runroot.
    started = kind(tempfile.mkdtemp(prefix=f"logrelay-{kind.name}-"))
    try:
        started.start()
        make_base()
        started.import_base()
        probe = started.run("run", "--rm", "--network", "none", BASE, "true", check=False)
        if probe.returncode != 0:
            pytest.skip(f"{kind.name} cannot run a container here: "
                        f"{probe.stderr.decode().strip()}")
    except BaseException:
        started.remove_everything()
        raise
    yield started
    started.remove_everything()
    left = machine_wide(kind)
    assert left == before and not started.left_behind(), \
        f"{kind.name} changed the machine: {before} -> {left}, left behind " \
        f"{started.left_behind()}"


def read_by_try_it(engine, dockerfile):
    """The examples that a run of try-it.sh reads with its image built from `dockerfile`: the
    script, the image's file and what that copies from the examples, and the pod's file where
    the engine gets that far."""
    copied = re.findall(r"^COPY (?!--)(\S+)", example(dockerfile), re.M)
    return [TRY_IT, dockerfile, *(os.path.join("container", c) for c in copied),
            *([POD] if engine.PODS else [])]


@pytest.fixture
def try_it(engine, example_run, tmp_path):
    """Runs try-it.sh under the engine (Engine.try_it's arguments), noting the examples it
    reads; the containers it leaves go at the end of the test."""
    runs = []

    def run(dockerfile=TINI, **options):
        for name in read_by_try_it(engine, dockerfile):
            example_run.as_it_stands(name)
        record = tmp_path / f"try-it-{len(runs)}"
        record.mkdir()
        runs.append(record)
        return engine.try_it(str(record), dockerfile=dockerfile, **options)
    yield run
    engine.remove_containers()


def run_with_entrypoint(engine, image, argv, timeout, up=UP, options=()):
    """Runs the image with another entrypoint, and stops it with `timeout`."""
    name = "my-service-altered"
    engine.run("run", "-d", "--network", "none", "--name", name, *options,
               "--entrypoint", argv[0], image, *argv[1:])
    wait_until(lambda: up in engine.logs(name), what="the service to be up")
    started = time.monotonic()
    engine.run("stop", "-t", str(timeout), name)
    return engine.logs(name), engine.exit_code(name), time.monotonic() - started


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
    # It tags another image logrelay: a session before it no longer stands.
    engine.tried = None
    engine.shell(["make", "--no-print-directory", "image", f"ENGINE={engine.program}",
                  "IMAGE_FLAGS=--network=host"])
    with open(os.path.join(REPO, "VERSION")) as f:
        version = f.read().strip()
    labels = engine.labels("logrelay")
    assert labels["org.opencontainers.image.version"] == version
    assert labels["org.opencontainers.image.revision"] == revision
    assert labels["org.opencontainers.image.licenses"] == "MIT AND GPL-2.0-only"
    return engine.run("image", "inspect", "-f", "{{.Id}} {{.RepoDigests}}", "logrelay").stdout


def compose_stop(engine, example_run, tmp_path, edit):
    """Brings up compose.yaml, as `edit` changes it, stops it with compose, and returns the
    container's log and status and how long the stop took."""
    here = os.path.join(EXAMPLES_DIR, "container")
    compose = example_run.as_it_stands(COMPOSE)
    for built in (DOCKER_INIT, *CONTEXT):  # what compose builds the service from
        example_run.as_it_stands(built)
    # As the engine's other runs: the build on the host's network, the service on none.
    text = compose.replace("      context: .", "      context: .\n      network: host")
    text = edit(text.replace("    init: true", "    init: true\n    network_mode: none"))
    path = tmp_path / "compose.yaml"
    path.write_text(text)
    compose_cmd = ["docker-compose", "-f", str(path), "--project-directory", here]
    try:
        engine.shell([*compose_cmd, "up", "-d", "--build"])
        [container] = engine.shell([*compose_cmd, "ps", "-q"]).stdout.split()
        wait_until(lambda: UP in engine.logs(container), what="the service to be up")
        started = time.monotonic()
        engine.shell([*compose_cmd, "stop"])
        took = time.monotonic() - started
        found = engine.logs(container), engine.exit_code(container), took
        engine.shell([*compose_cmd, "down", "--rmi", "local"])
        return found
    finally:
        engine.shell([*compose_cmd, "down", "--rmi", "local"], check=False)


# The cases that run try-it.sh with the same image come one after another: one run serves them
# all, until a case builds another.
class Cases:
    """What each engine is shown to do with the examples; ENGINE is made for the class."""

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
        logged, status, _ = run_with_entrypoint(engine, tried.images["my-service"], argv,
                                                timeout=10, up=NGINX_UP)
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
        context = tmp_path / "logrelay"
        copy_of_the_repository(context)
        stale = b"a build of the host's, left in the clone\n"
        (context / "build").mkdir()
        for name in ("logrelay", "logrelay.stripped"):
            path = context / "build" / name
            path.write_bytes(stale)
            path.chmod(0o755)
            os.utime(path, (time.time() + 3600,) * 2)
        if not ignored:
            (context / ".dockerignore").unlink()
        engine.tried = None  # it tags another image logrelay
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
        assert SHUTDOWN_SECONDS <= stop_took < SHUTDOWN_SECONDS + STOPPED_WITHIN
        report(f"{engine.name} stop, {os.path.basename(dockerfile)}", stop_took)

    @pytest.mark.examples(TRY_IT, TINI, *CONTEXT)
    def test_the_logrelay_image_holds_the_program_and_its_licences_alone(self, engine, try_it,
                                                                         tmp_path):
        image = try_it().images["logrelay"]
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
        image = try_it().images["my-service"]
        logged, got, _ = run_with_entrypoint(
            engine, image, [*init, "/bin/sh", "-c", "my-service 2>&1 | logrelay"], timeout=3)
        assert not kept_everything(logged, got)
        assert b"my-service: bye\n" not in logged
        assert got == status

    @pytest.mark.examples(TRY_IT, TINI, *CONTEXT)
    def test_without_g_tini_signals_the_shell_alone_and_the_engine_kills_it(
            self, engine, try_it, example_run):
        image = try_it().images["my-service"]
        argv = entrypoint(example_run.as_it_stands(TINI))
        argv.remove("-g")
        logged, status, took = run_with_entrypoint(engine, image, argv, timeout=2)
        assert logged == START + UP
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
        image = try_it().images["my-service"]
        argv = entrypoint(example_run.as_it_stands(TINI))
        argv[-1] = argv[-1].replace("my-service 2>&1", 'sh -c "$SLOW" 2>&1')
        name = "my-service-altered"
        engine.run("run", "-d", "--network", "none", "--name", name, "-e", f"SLOW={SLOW}",
                   "-e", f"STEPS={int(seconds / 0.5)}", *run_options,
                   "--entrypoint", argv[0], image, *argv[1:])
        wait_until(lambda: UP in engine.logs(name), what="the service to be up")
        started = time.monotonic()
        engine.run("stop", name)
        took = time.monotonic() - started
        logged, status = engine.logs(name), engine.exit_code(name)

        assert logged.startswith(START + UP + b"my-service: stopping\n")
        assert (logged.endswith(b"my-service: bye\n" + FINISH) and status == STATUS) == kept, \
            (logged, status)
        if kept:
            assert seconds <= took < seconds + STOPPED_WITHIN
        else:
            assert status == 128 + signal.SIGKILL
            assert DEFAULT_STOP_TIMEOUT <= took < DEFAULT_STOP_TIMEOUT + STOPPED_WITHIN


@needs("podman", "runc", "catatonit", "mmdebstrap", deps="containers")
@pytest.mark.xdist_group("podman")
class TestUnderPodman(Cases):
    """Each example built from its file and run as a user runs it, stopped by podman. Every
    run of try-it.sh goes on to its pod's part, and so reads the pod's file too (the stale
    build's cases run none)."""

    ENGINE = Podman
    pytestmark = [pytest.mark.examples(POD)]

    @pytest.mark.examples(TRY_IT, TINI, *CONTEXT)
    def test_a_pod_stopped_as_the_kubelet_stops_it_keeps_every_line(self, engine, try_it):
        tried = try_it()
        logged = tried.logs("my-service-my-service")
        status = tried.status("my-service-my-service")
        assert kept_everything(logged, status), (logged, status)
        stop_took = tried.took("pod stop", "my-service")
        assert SHUTDOWN_SECONDS <= stop_took < SHUTDOWN_SECONDS + STOPPED_WITHIN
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
        try_it()
        built = [make_image(engine) for _ in range(2)]
        assert built[0] == built[1]


@needs("/usr/bin/docker", "/usr/sbin/dockerd", "containerd", "runc", "unshare", "mount",
       "mmdebstrap", deps="containers")
@pytest.mark.xdist_group("docker")
class TestUnderDocker(Cases):
    """Each example built and run with try-it.sh, docker for podman, stopped by a docker daemon
    of the run's own."""

    ENGINE = Docker

    @pytest.mark.examples(TRY_IT, TINI, *CONTEXT)
    def test_dockers_own_init_never_signals_the_service_of_the_plain_line(self, engine, try_it,
                                                                          example_run):
        # The tini image's line without its tini: docker's init signals the shell alone, which
        # waits for a service that never got the signal, until the engine's kill.
        image = try_it().images["my-service"]
        argv = entrypoint(example_run.as_it_stands(TINI))
        logged, status, took = run_with_entrypoint(engine, image, argv[argv.index("--") + 1:],
                                                   timeout=3, options=["--init"])
        assert logged == START + UP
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
        try_it()
        line = json.dumps(entrypoint(example_run.as_it_stands(TINI))[-3:])

        def edit(text):
            for old, new in changes.items():
                text = text.replace(old, new.format(line=line))
            if grace:
                text = re.sub(r"stop_grace_period: \S+", f"stop_grace_period: {grace}", text)
            return text
        logged, status, took = compose_stop(engine, example_run, tmp_path, edit)
        if kept:
            assert kept_everything(logged, status), (logged, status)
            report("docker-compose stop, init: true, compose.yaml", took)
        else:
            assert logged == START + UP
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
        try_it()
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
        logged, status, took = compose_stop(engine, example_run, tmp_path, edit)

        assert logged.startswith(START + UP + b"my-service: stopping\n")
        assert (logged.endswith(b"my-service: bye\n" + FINISH) and status == STATUS) == kept, \
            (logged, status)
        if not kept:
            assert status == 128 + signal.SIGKILL
            assert DEFAULT_STOP_TIMEOUT <= took < DEFAULT_STOP_TIMEOUT + STOPPED_WITHIN

    @pytest.mark.examples(TRY_IT, DOCKER_INIT, *CONTEXT)
    def test_dockers_own_init_stops_the_image_made_for_it_with_every_line(self, engine, try_it):
        tried = try_it(DOCKER_INIT, run="--init")
        logged, status = tried.logs("my-service"), tried.status("my-service")
        assert kept_everything(logged, status), (logged, status)
        stop_took = tried.took("stop", "my-service")
        assert stop_took < SHUTDOWN_SECONDS + STOPPED_WITHIN
        report("docker stop, docker run --init, docker-init.Dockerfile", stop_took)

    def test_make_image_labels_it(self, engine):
        make_image(engine)
