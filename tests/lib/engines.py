"""The container engines that the container tests run the examples under, as a user runs them:
podman, and docker with a daemon of this run's own; and the `engine` fixture, one for each
class of cases (its ENGINE), for all its cases.

Each engine has a configuration, storage, state and events of this run's own under a temporary
directory, so that nothing of the machine's changes and two runs at once keep apart; what an
engine makes machine-wide whatever it is told is removed after it, if this run made it, and the
class fails if a network link, a namespace, a daemon's file in its default place or a process
is left. No image registry is reachable, so the debian:trixie-slim base that the files name is
made here from the machine's apt mirror, once, by scripts/debian-root. Builds use the host's
network, as a private one would add a bridge to the machine; containers get none.
"""

import glob
import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import time

import pytest

from lib import procfs
from lib.cgroups import remove
from lib.debian import root_tarball
from lib.examples import MY_SERVICE_UP
from lib.paths import REPO
from lib.processes import SHARED_DAEMON_PIDS, kill_all
from lib.timing import wait_until

SUITE = "trixie"
BASE = f"docker.io/library/debian:{SUITE}-slim"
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
# The container a case runs from an image with its entrypoint altered.
ALTERED = "my-service-altered"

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


class Engine:
    """A container engine's client, with everything it keeps under `root`."""

    name = program = None
    PODS = False  # whether it runs pods, as try-it.sh's last part does
    # Where the engine keeps state of the machine's own, none of which a run of its own
    # without a network makes: namespaces, the network plugins' state, the default places.
    MACHINE_PATHS = ("/run/netns",)

    def __init__(self, root):
        self.root = root
        # Debian's own clients: /usr/bin comes before any other in /usr/local.
        self.env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": root}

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

    def image_id(self, image):
        return self.run("image", "inspect", "-f", "{{.Id}}", image).stdout.decode().strip()

    def logs(self, container):
        return self.run("logs", container).stdout

    def exit_code(self, container):
        return int(self.run("inspect", "-f", "{{.State.ExitCode}}", container).stdout)

    def run_and_stop(self, image, argv, up=MY_SERVICE_UP, run_options=(), stop_options=()):
        """Runs the image, with argv for its entrypoint, as ALTERED; stops it once its log holds
        `up`. Returns its log, its exit status and the seconds the stop took."""
        self.run("run", "-d", "--network", "none", "--name", ALTERED, *run_options,
                 "--entrypoint", argv[0], image, *argv[1:])
        wait_until(lambda: up in self.logs(ALTERED), what="the service to be up")
        started = time.monotonic()
        self.run("stop", *stop_options, ALTERED)
        took = time.monotonic() - started
        return self.logs(ALTERED), self.exit_code(ALTERED), took

    def remove_containers(self):
        """What a case may leave: the containers that try-it.sh and the cases name."""
        for name in ("my-service", ALTERED):
            self.run("rm", "-f", name, check=False)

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
                 "--change", 'CMD ["bash"]', make_base(), BASE)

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
            remove(top, shared=True)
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
        # It serves every case of the class: the end of a case leaves it running.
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

    def compose_stop(self, text, project, scratch, up=MY_SERVICE_UP):
        """Brings up a compose file of `text` for the files of `project`, with its build on the
        host's network and its service on none; stops it with compose once the service's log
        holds `up`. Returns the container's log and status, and the seconds the stop took."""
        text = text.replace("      context: .", "      context: .\n      network: host")
        text = text.replace("    init: true", "    init: true\n    network_mode: none")
        path = os.path.join(scratch, "compose.yaml")
        with open(path, "w") as f:
            f.write(text)
        compose = ["docker-compose", "-f", path, "--project-directory", project]
        # Down without removing the image it built: that may be one a try-it.sh run built too,
        # and holds by its id.
        try:
            self.shell([*compose, "up", "-d", "--build"])
            [container] = self.shell([*compose, "ps", "-q"]).stdout.split()
            wait_until(lambda: up in self.logs(container), what="the service to be up")
            started = time.monotonic()
            self.shell([*compose, "stop"])
            took = time.monotonic() - started
            return self.logs(container), self.exit_code(container), took
        finally:
            self.shell([*compose, "down"], check=False)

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
        kill_all(self.processes)
        self.unmount_below_root()
        for top in self.cgroups():
            remove(top, shared=True)
        shutil.rmtree(self.root, ignore_errors=True)


def make_base():
    """The base image's tarball, made from the machine's apt mirror unless it is kept."""
    return root_tarball(SUITE, *SLIM)


@pytest.fixture(scope="class")
def engine(request):
    """The class's ENGINE, started, with the base image, for all its cases; removed after them,
    and the class fails if it changed the machine."""
    kind = request.cls.ENGINE
    if os.geteuid() != 0:
        pytest.skip(f"{kind.name}'s storage and mmdebstrap need root here")
    before = machine_wide(kind)
    # A short path of its own: under the longer one of pytest's temporary directories, every
    # `podman run --rm` here took 20 s more, waiting on something of its runroot.
    started = kind(tempfile.mkdtemp(prefix=f"logrelay-{kind.name}-"))
    try:
        started.start()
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
