"""logrelay's image and the container examples under real engines, as a user runs them: podman,
and docker with a daemon of this run's own.

Each engine has a configuration, storage, state and events of this run's own under a temporary
directory, so that nothing of the machine's changes and two runs at once keep apart. No image
registry is reachable, so the debian:trixie-slim base that the files name is made here from the
machine's apt mirror, once, and kept under build/. The README's commands (try-it.sh) run as they
stand, under docker with `docker` for `podman`, with two additions: builds use the host's network,
as a private one would add a bridge to the machine, and containers and the pod get none. Run with
make check-containers.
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
import unittest

from examples import (EXAMPLES_DIR, REPO, STOPPED_WITHIN, ExampleTest, debian_sources, entrypoint,
                      one_test_per_example_case, reads, report)
from harness import FINISH, LASTING, START, needs, wait_until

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
# nginx, run by its example: up once its master process has started the workers; stopped,
# each worker shuts down gracefully, and the master's own "exit" is its last line.
NGINX_UP = b"start worker processes\n"


def nginx_master_exit(logged):
    master = re.search(rb"\] (\d+)#\d+: start worker processes\n", logged).group(1)
    return b"] %s#%s: exit\n" % (master, master)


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


def in_their_directories(lines):
    """Each line but a cd, with the directory it runs in: a cd line moves the lines after it."""
    here = REPO
    for line in lines:
        if line.startswith("cd "):
            here = os.path.normpath(os.path.join(here, line.split(maxsplit=1)[1]))
        else:
            yield here, line


def cgroup_parents():
    return {path for pattern in CGROUP_PARENTS for path in glob.glob(pattern)}


class Engine:
    """A container engine's client, with everything it keeps under `root`."""

    name = program = None
    # Where the engine keeps state of the machine's own, none of which a run of its own
    # without a network makes: namespaces, the network plugins' state, the default places.
    MACHINE_PATHS = ("/run/netns",)

    def __init__(self, root):
        self.root = root
        # Debian's own clients: /usr/bin comes before any other in /usr/local.
        self.env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": root}

    def run(self, *args, check=True, **options):
        return self.shell([self.program, *args], check=check, **options)

    def shell(self, argv, check=True, timeout=600, cwd=REPO, **options):
        """Runs argv (a list, or one line for bash) with this engine, in the repository unless
        told otherwise."""
        if isinstance(argv, str):
            argv = ["bash", "-c", argv]
        if "input" not in options:
            options.setdefault("stdin", subprocess.DEVNULL)
        done = subprocess.run(argv, cwd=cwd, env=self.env, capture_output=True,
                              timeout=timeout, **options)
        if check and done.returncode != 0:
            raise AssertionError(f"{argv} exited {done.returncode}: {done.stderr.decode()}")
        return done

    def logs(self, container):
        return self.run("logs", container).stdout

    def exit_code(self, container):
        return int(self.run("inspect", "-f", "{{.State.ExitCode}}", container).stdout)

    def remove(self, container):
        self.run("rm", "-f", container, check=False)

    def labels(self, image):
        return json.loads(self.run("image", "inspect", "-f", "{{json .Config.Labels}}",
                                   image).stdout)

    def files(self, image):
        """What the image holds but directories, each path with its bytes, from its layers."""
        with tempfile.TemporaryDirectory(dir=self.root) as there:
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
            return held

    def import_base(self):
        self.run("import", "--change",
                 "ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                 "--change", 'CMD ["bash"]', BASE_TARBALL, BASE)

    def unmount_below_root(self):
        mounted = subprocess.run(["findmnt", "-rn", "-o", "TARGET"], capture_output=True,
                                 text=True).stdout.split()
        for target in sorted((m for m in mounted if m.startswith(self.root + "/")), reverse=True):
            subprocess.run(["umount", target], check=False)


class Podman(Engine):
    """podman with a configuration and storage of its own."""

    name = program = "podman"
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
        self.pods = []
        self.image_cache_was_there = os.path.exists(IMAGE_CACHE)
        self.run_dirs_before = [d for d in RUN_DIRS if os.path.exists(d)]
        self.parents_before = cgroup_parents()

    def start(self):
        probe = self.run("info", check=False)
        if probe.returncode != 0:
            raise unittest.SkipTest(f"podman cannot run here: {probe.stderr.decode().strip()}")

    def pod_cgroups(self):
        """The cgroups of this podman's pods, which podman leaves behind."""
        return [top for pod in self.pods for pattern in CGROUP_PARENTS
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
        LASTING.add(self.daemon.pid)
        deadline = time.monotonic() + 60
        while self.run("version", check=False).returncode != 0:
            if self.daemon.poll() is not None or time.monotonic() > deadline:
                with open(os.path.join(self.root, "dockerd.log")) as f:
                    raise unittest.SkipTest(f"dockerd cannot run here: {f.read()[-2000:]}")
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
        found = []
        for pid in (int(p) for p in os.listdir("/proc") if p.isdigit()):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if self.root.encode() in f.read():
                        found.append(pid)
            except OSError:
                pass
        return found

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
            LASTING.discard(self.daemon.pid)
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


def remove_cgroup(top):
    for below, _, _ in os.walk(top, topdown=False):
        try:
            os.rmdir(below)
        except OSError:
            pass


def make_base():
    """The base image's tarball, made from the machine's apt mirror unless it is kept."""
    if os.path.exists(BASE_TARBALL):
        return
    os.makedirs(os.path.dirname(BASE_TARBALL), exist_ok=True)
    partial = f"{BASE_TARBALL}.{os.getpid()}"
    made = subprocess.run(["mmdebstrap", "--quiet", "--format=tar", *SLIM, SUITE, partial,
                           *debian_sources(SUITE)],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if made.returncode != 0:
        raise AssertionError(f"mmdebstrap failed: {made.stderr}")
    os.rename(partial, BASE_TARBALL)


def copy_of_the_repository(into):
    """The repository's files as a clone has them, but its builds, its release and git's data."""
    shutil.copytree(REPO, into, symlinks=True,
                    ignore=lambda top, names: {"build", "dist", ".git"} & set(names)
                    if top == REPO else set())


class Cases:
    """What each engine is shown to do with the examples; ENGINE is made for the class."""

    ENGINE = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if os.geteuid() != 0:
            raise unittest.SkipTest(f"{cls.ENGINE.name}'s storage and mmdebstrap need root here")
        cls.machine_before = machine_wide(cls.ENGINE)
        cls.engine = cls.ENGINE(tempfile.mkdtemp(prefix=f"logrelay-{cls.ENGINE.name}-"))
        try:
            cls.engine.start()
            make_base()
            cls.engine.import_base()
            probe = cls.engine.run("run", "--rm", "--network", "none", BASE, "true", check=False)
            if probe.returncode != 0:
                raise unittest.SkipTest(f"{cls.ENGINE.name} cannot run a container here: "
                                        f"{probe.stderr.decode().strip()}")
        except BaseException:
            cls.engine.remove_everything()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.engine.remove_everything()
        left = machine_wide(cls.ENGINE)
        if left != cls.machine_before or cls.engine.left_behind():
            raise AssertionError(f"{cls.ENGINE.name} changed the machine: "
                                 f"{cls.machine_before} -> {left}, "
                                 f"left behind {cls.engine.left_behind()}")
        super().tearDownClass()

    def session(self, part, dockerfile=TINI, first=None):
        """The first lines of one part of try-it.sh, for the image of `dockerfile`, after the
        changes of directory of the parts before it, for this engine."""
        parts = [p.split("\n") for p in self.as_it_stands(TRY_IT).strip().split("\n\n")]
        lines = [line for before in parts[:part] for line in before if line.startswith("cd ")]
        lines = [line.replace(os.path.basename(TINI), os.path.basename(dockerfile))
                 for line in lines + parts[part][:first]]
        # The engine reads the files that the lines name, and what a build copies from the
        # examples' directory.
        for here, line in in_their_directories(lines):
            for named in re.findall(r"\S+\.(?:Dockerfile|yaml)\b", line):
                named = os.path.relpath(os.path.join(here, named), EXAMPLES_DIR)
                text = self.as_it_stands(named)
                for copied in re.findall(r"^COPY (?!--)(\S+)", text, re.M):
                    self.as_it_stands(os.path.join(os.path.dirname(named), copied))
        name = self.engine.name
        return [re.sub(r"^podman ", f"{name} ", line)
                .replace(f"{name} build ", f"{name} build --network=host ")
                .replace(f"{name} run ", f"{name} run --network none ")
                .replace(f"{name} kube play ", f"{name} kube play --network none ")
                for line in lines]

    def play(self, lines, up=UP):
        """Runs the lines in order, each as a user would type it, waiting after the one that
        starts the service until it is up. Returns what each line wrote, and the seconds that
        the stop took."""
        name = self.engine.name
        watched = next(line.split()[-1] for line in lines if line.startswith(f"{name} logs "))
        self.addCleanup(self.engine.remove, watched)
        written, stop_took = {}, None
        for here, line in in_their_directories(lines):
            started = time.monotonic()
            written[line.split()[1]] = self.engine.shell(line, cwd=here).stdout
            if re.match(rf"{name} (pod |)stop ", line):
                stop_took = time.monotonic() - started
            if line.startswith("podman kube play"):
                pod = self.engine.run("pod", "inspect", "-f", "{{.Id}}", "my-service")
                self.engine.pods.append(pod.stdout.decode().strip())
            if line.startswith((f"{name} run ", "podman kube play")):
                wait_until(lambda: up in self.engine.logs(watched), what="the service to be up")
        return written, stop_took

    def check_kept_everything(self, logged, status):
        """The log is the service's whole output between the banners, and the container's
        status is the service's own."""
        self.assertEqual(logged, START + UP + SHUTDOWN + FINISH)
        self.assertEqual(status, STATUS)

    def run_with_entrypoint(self, argv, timeout, up=UP, options=()):
        """Runs the image last built with another entrypoint, and stops it with `timeout`."""
        name = "my-service-altered"
        self.addCleanup(self.engine.remove, name)
        self.engine.run("run", "-d", "--network", "none", "--name", name, *options,
                        "--entrypoint", argv[0], "my-service", *argv[1:])
        wait_until(lambda: up in self.engine.logs(name), what="the service to be up")
        started = time.monotonic()
        self.engine.run("stop", "-t", str(timeout), name)
        return self.engine.logs(name), self.engine.exit_code(name), time.monotonic() - started

    def build_example(self, dockerfile):
        """The README's builds, for the image of `dockerfile`."""
        for here, line in in_their_directories(self.session(0, dockerfile)):
            if re.match(r"\S+ build ", line):
                self.engine.shell(line, cwd=here)

    def build_logrelay(self, context=REPO):
        """The README's build of logrelay's image, in `context`."""
        [(_, line)] = in_their_directories(self.session(0, first=1))
        self.engine.shell(line, cwd=context)

    @reads(TRY_IT)
    def test_the_logrelay_image_holds_the_program_and_its_licences_alone(self):
        self.build_logrelay()
        with open(os.path.join(REPO, "LICENSE"), "rb") as f:
            licence = f.read()
        held = self.engine.files("logrelay")
        # dietlibc's terms, named by the source package of the one built with.
        [dietlibc] = [name for name in held if name.endswith(".copyright")]
        self.assertRegex(dietlibc, r"^usr/share/doc/logrelay/dietlibc_\d[\w.+~-]*\.copyright$")
        self.assertEqual(sorted(held), sorted(["logrelay", "usr/share/doc/logrelay/LICENSE",
                                               dietlibc]))
        self.assertEqual(held["usr/share/doc/logrelay/LICENSE"], licence)
        # The build stage's dietlibc's terms, which the licences label follows.
        self.assertRegex(held[dietlibc], rb"General\s+Public\s+License, version 2 only")
        ran = self.engine.run("run", "-i", "--rm", "--network", "none", "logrelay", input=b"x\n")
        self.assertEqual(ran.stdout, START + b"x\n" + FINISH)
        size = int(self.engine.run("image", "inspect", "-f", "{{.Size}}", "logrelay").stdout)
        self.assertLess(size, 24 * 1024)
        labels = self.engine.labels("logrelay")
        self.assertEqual({k.removeprefix("org.opencontainers.image."): v
                          for k, v in labels.items() if k.startswith("org.opencontainers.")},
                         {"title": "logrelay", "licenses": "MIT AND GPL-2.0-only",
                          "description": labels.get("org.opencontainers.image.description")})

    def make_image(self):
        """Builds logrelay's image with make image, checks the labels it adds, and returns the
        image's id and digest."""
        git = shutil.which("git") and subprocess.run(
            ["git", "rev-parse", "--show-toplevel", "HEAD"], cwd=REPO, capture_output=True,
            text=True)
        if not git or git.returncode != 0 or git.stdout.split()[0] != REPO:
            self.skipTest("make image takes the commit from git, and this is no clone")
        changed = subprocess.run(["git", "diff", "--quiet", "HEAD"], cwd=REPO).returncode != 0
        revision = git.stdout.split()[1] + ("-dirty" if changed else "")
        self.engine.shell(["make", "--no-print-directory", "image", f"ENGINE={self.engine.program}",
                           "IMAGE_FLAGS=--network=host"])
        with open(os.path.join(REPO, "VERSION")) as f:
            version = f.read().strip()
        labels = self.engine.labels("logrelay")
        self.assertEqual(labels["org.opencontainers.image.version"], version)
        self.assertEqual(labels["org.opencontainers.image.revision"], revision)
        self.assertEqual(labels["org.opencontainers.image.licenses"], "MIT AND GPL-2.0-only")
        return self.engine.run("image", "inspect", "-f", "{{.Id}} {{.RepoDigests}}",
                               "logrelay").stdout

    @reads(TRY_IT)
    def test_the_image_holds_the_program_built_in_its_own_stage_not_the_hosts(self):
        # A stale build in the clone, newer than its sources: without the ignore file it reaches
        # the build stage, and make installs it as it is.
        for ignored in (True, False):
            with self.subTest(ignore_file=ignored):
                context = os.path.join(tempfile.mkdtemp(dir=self.engine.root), "logrelay")
                copy_of_the_repository(context)
                stale = b"a build of the host's, left in the clone\n"
                os.makedirs(os.path.join(context, "build"))
                for name in ("logrelay", "logrelay.stripped"):
                    path = os.path.join(context, "build", name)
                    with open(path, "wb") as f:
                        f.write(stale)
                    os.chmod(path, 0o755)
                    os.utime(path, (time.time() + 3600,) * 2)
                if not ignored:
                    os.remove(os.path.join(context, ".dockerignore"))
                self.build_logrelay(context)
                program = self.engine.files("logrelay")["logrelay"]
                self.assertEqual(program == stale, not ignored)
                if ignored:
                    ran = self.engine.run("run", "-i", "--rm", "--network", "none", "logrelay",
                                          input=b"x\n")
                    self.assertEqual(ran.stdout, START + b"x\n" + FINISH)

    def check(self, dockerfile):
        written, stop_took = self.play(self.session(0, dockerfile))
        self.check_kept_everything(written["logs"], int(written["inspect"]))
        # The stop waited for the service's shutdown, and no longer: not for the kill.
        self.assertGreaterEqual(stop_took, SHUTDOWN_SECONDS)
        self.assertLess(stop_took, SHUTDOWN_SECONDS + STOPPED_WITHIN)
        report(f"{self.engine.name} stop, {os.path.basename(dockerfile)}", stop_took)

    @reads(TRY_IT, TINI, *CONTEXT)
    def test_a_plain_sh_entrypoint_loses_the_shutdown(self):
        self.build_example(TINI)
        for where, init, status in (
                # Under tini -g the shell dies of the SIGTERM at once, tini follows it, and the
                # kernel kills the rest.
                ("under tini -g", ["tini", "-g", "--"], 128 + signal.SIGTERM),
                # As PID 1 the shell ignores the SIGTERM, which reaches nothing else: the engine
                # kills everything when its stop timeout is up.
                ("as PID 1", [], 128 + signal.SIGKILL)):
            with self.subTest(where):
                logged, got, _ = self.run_with_entrypoint(
                    [*init, "/bin/sh", "-c", "my-service 2>&1 | logrelay"], timeout=3)
                with self.assertRaises(AssertionError):
                    self.check_kept_everything(logged, got)
                self.assertNotIn(b"my-service: bye\n", logged)
                self.assertEqual(got, status)
                self.engine.remove("my-service-altered")

    @reads(TRY_IT, TINI, *CONTEXT)
    def test_without_g_tini_signals_the_shell_alone_and_the_engine_kills_it(self):
        self.build_example(TINI)
        argv = entrypoint(self.as_it_stands(TINI))
        argv.remove("-g")
        logged, status, took = self.run_with_entrypoint(argv, timeout=2)
        self.assertEqual(logged, START + UP)
        self.assertEqual(status, 128 + signal.SIGKILL)
        self.assertGreaterEqual(took, 2)

    @reads(TRY_IT, NGINX)
    def test_nginx_stopped_with_sigquit_keeps_its_whole_graceful_shutdown(self):
        written, stop_took = self.play(self.session(0, NGINX), up=NGINX_UP)
        self.check_nginx_kept_everything(written["logs"], int(written["inspect"]))
        report(f"{self.engine.name} stop, nginx.Dockerfile", stop_took)

    @reads(TRY_IT, NGINX)
    def test_nginx_kills_a_logger_that_does_not_ignore_sigquit(self):
        self.build_example(NGINX)
        argv = entrypoint(self.as_it_stands(NGINX))
        argv[-1] = argv[-1].replace("(trap '' QUIT; exec logrelay)", "logrelay")
        logged, status, _ = self.run_with_entrypoint(argv, timeout=10, up=NGINX_UP)
        with self.assertRaises(AssertionError):
            self.check_nginx_kept_everything(logged, status)
        # It copies what comes before the signal reaches it, and nothing after.
        self.assertNotIn(nginx_master_exit(logged), logged)
        self.assertNotIn(FINISH, logged)
        self.assertEqual(status, 128 + signal.SIGQUIT)

    def check_nginx_kept_everything(self, logged, status):
        """The log is nginx's whole output, up to its master's exit, and the status is its
        graceful stop's."""
        self.assertTrue(logged.startswith(START), logged)
        self.assertTrue(logged.endswith(nginx_master_exit(logged) + FINISH), logged)
        self.assertIn(b"gracefully shutting down\n", logged)
        self.assertEqual(status, 0)


EXAMPLE_CASES = {
    "tini_keeps_every_shutdown_line_and_the_exit_status": TINI,
    "dumb_init_keeps_every_shutdown_line_and_the_exit_status": DUMB_INIT,
}


@one_test_per_example_case(EXAMPLE_CASES,
                           examples=lambda dockerfile: (TRY_IT, dockerfile, *CONTEXT))
@needs("podman", "runc", "catatonit", "mmdebstrap", deps="containers")
class UnderPodman(Cases, ExampleTest):
    """Each example built from its file and run as a user runs it, stopped by podman."""

    ENGINE = Podman

    @reads(TRY_IT, TINI, POD, *CONTEXT)
    def test_a_pod_stopped_as_the_kubelet_stops_it_keeps_every_line(self):
        self.build_example(TINI)
        lines = self.session(1)
        self.addCleanup(self.engine.run, "pod", "rm", "-f", "--ignore", "my-service", check=False)
        written, stop_took = self.play(lines)
        self.check_kept_everything(written["logs"], int(written["inspect"]))
        self.assertGreaterEqual(stop_took, SHUTDOWN_SECONDS)
        self.assertLess(stop_took, SHUTDOWN_SECONDS + STOPPED_WITHIN)
        report("podman pod stop, my-service.yaml", stop_took)
        self.assertEqual(self.engine.run("pod", "exists", "my-service", check=False).returncode, 1)

    @reads(TRY_IT)
    def test_make_image_labels_it_and_two_builds_of_one_commit_are_one_image(self):
        # After a plain build, whose layers podman would reuse for either.
        self.build_logrelay()
        built = [self.make_image() for _ in range(2)]
        self.assertEqual(built[0], built[1])


@one_test_per_example_case(EXAMPLE_CASES,
                           examples=lambda dockerfile: (TRY_IT, dockerfile, *CONTEXT))
@needs("/usr/bin/docker", "/usr/sbin/dockerd", "containerd", "runc", "unshare", "mount",
       "mmdebstrap", deps="containers")
class UnderDocker(Cases, ExampleTest):
    """Each example built and run with try-it.sh's lines, docker for podman, stopped by a
    docker daemon of the run's own."""

    ENGINE = Docker

    def test_make_image_labels_it(self):
        self.make_image()

    @reads(TRY_IT, DOCKER_INIT, *CONTEXT)
    def test_dockers_own_init_stops_the_image_made_for_it_with_every_line(self):
        lines = [line.replace("docker run ", "docker run --init ")
                 for line in self.session(0, DOCKER_INIT)]
        written, stop_took = self.play(lines)
        self.check_kept_everything(written["logs"], int(written["inspect"]))
        self.assertLess(stop_took, SHUTDOWN_SECONDS + STOPPED_WITHIN)
        report("docker stop, docker run --init, docker-init.Dockerfile", stop_took)

    @needs("docker-compose", deps="containers")
    @reads(TRY_IT, COMPOSE, DOCKER_INIT, TINI, *CONTEXT)
    def test_compose_with_init_keeps_every_line_with_the_image_made_for_it_alone(self):
        self.build_logrelay()
        here = os.path.join(EXAMPLES_DIR, "container")
        compose = self.as_it_stands(COMPOSE)
        for built in (DOCKER_INIT, *CONTEXT):  # what compose builds the service from
            self.as_it_stands(built)
        line = entrypoint(self.as_it_stands(TINI))[-3:]
        for case, changes, grace, kept in (
                ("as it stands", {}, None, True),
                # The tini image's line, without its tini, under compose's init.
                ("the plain line", {
                    "dockerfile: docker-init.Dockerfile": "dockerfile: tini.Dockerfile",
                    "    init: true": f"    init: true\n    entrypoint: {json.dumps(line)}"},
                 "3s", False)):
            with self.subTest(case):
                # As the engine's other runs: the build on the host's network, the service on
                # none.
                text = compose.replace("      context: .", "      context: .\n      network: host")
                text = text.replace("    init: true", "    init: true\n    network_mode: none")
                for old, new in changes.items():
                    text = text.replace(old, new)
                if grace:
                    text = re.sub(r"stop_grace_period: \S+", f"stop_grace_period: {grace}", text)
                path = os.path.join(self.dir, "compose.yaml")
                with open(path, "w") as f:
                    f.write(text)
                compose_cmd = ["docker-compose", "-f", path, "--project-directory", here]
                self.addCleanup(self.engine.shell, [*compose_cmd, "down", "--rmi", "local"],
                                check=False)
                self.engine.shell([*compose_cmd, "up", "-d", "--build"])
                [container] = self.engine.shell([*compose_cmd, "ps", "-q"]).stdout.split()
                wait_until(lambda: UP in self.engine.logs(container), what="the service to be up")
                started = time.monotonic()
                self.engine.shell([*compose_cmd, "stop"])
                took = time.monotonic() - started
                logged, status = self.engine.logs(container), self.engine.exit_code(container)
                if kept:
                    self.check_kept_everything(logged, status)
                    report("docker-compose stop, init: true, compose.yaml", took)
                else:
                    self.assertEqual(logged, START + UP)
                    self.assertEqual(status, 128 + signal.SIGKILL)
                self.engine.shell([*compose_cmd, "down", "--rmi", "local"])

    @reads(TRY_IT, TINI, *CONTEXT)
    def test_dockers_own_init_never_signals_the_service_of_the_plain_line(self):
        # The tini image's line without its tini: docker's init signals the shell alone, which
        # waits for a service that never got the signal, until the engine's kill.
        self.build_example(TINI)
        argv = entrypoint(self.as_it_stands(TINI))
        logged, status, took = self.run_with_entrypoint(argv[argv.index("--") + 1:], timeout=3,
                                                        options=["--init"])
        self.assertEqual(logged, START + UP)
        self.assertEqual(status, 128 + signal.SIGKILL)
        self.assertGreaterEqual(took, 3)
