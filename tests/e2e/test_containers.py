"""logrelay's image and the container examples under a real engine: podman, as a user runs it.

The engine has a configuration, storage, locks and events of this run's own under a temporary
directory, so that nothing of the machine's changes and two runs at once keep apart. No image
registry is reachable, so the debian:bookworm-slim base that the files name is made here from the
machine's apt sources, once, and kept under build/. The README's commands (try-it.sh) run as
they stand, with two additions: builds use the host's network, as a private one would add a bridge
to the machine, and the pod gets none. Run with make check-containers.
"""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from examples import (EXAMPLES_DIR, REPO, STOPPED_WITHIN, ExampleTest, entrypoint,
                      one_test_per_example_case, reads, report)
from harness import FINISH, START, needs, wait_until

BASE = "docker.io/library/debian:bookworm-slim"
BASE_TARBALL = os.path.join(REPO, "build", "containers", "debian-bookworm-slim.tar")
# debian:bookworm-slim as it is made: the minimal base, no documentation but the copyright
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
POD = "container/my-service.yaml"
TRY_IT = "container/try-it.sh"
CONTEXT = ("container/my-service.sh",)  # what the example files copy into their images
# nginx, run by its example: up once its master process has started the workers; stopped,
# each worker shuts down gracefully, and the master's own "exit" is its last line.
NGINX_UP = b"start worker processes\n"


def nginx_master_exit(logged):
    master = re.search(rb"\] (\d+)#\d+: start worker processes\n", logged).group(1)
    return b"] %s#%s: exit\n" % (master, master)


# Where podman keeps state of the machine's own: network links, namespaces and the network
# plugins' state, none of which a run without a network makes.
MACHINE_PATHS = ("/run/netns", "/var/lib/cni", "/run/containers", "/run/libpod")
# What a build as root writes whatever its configuration, a cache of layers' digests; and the
# parent of the containers' cgroups. Each is removed if this run made it, and if it is empty:
# a run beside this one may be using it.
IMAGE_CACHE = "/var/lib/containers"
CGROUP_PARENTS = ("/sys/fs/cgroup/libpod_parent", "/sys/fs/cgroup/*/libpod_parent")


def machine_wide():
    return {"links": sorted(os.listdir("/sys/class/net")),
            "paths": [p for p in MACHINE_PATHS if os.path.exists(p)]}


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


class Podman:
    """podman with a configuration and storage of its own under `root`."""

    def __init__(self, root):
        self.root = root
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
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                    "HOME": root,
                    "CONTAINERS_CONF": os.path.join(root, "containers.conf"),
                    "CONTAINERS_STORAGE_CONF": os.path.join(root, "storage.conf"),
                    "CONTAINERS_REGISTRIES_CONF": os.path.join(root, "registries.conf")}
        self.pods = []

    def run(self, *args, check=True, **options):
        return self.shell(["podman", *args], check=check, **options)

    def shell(self, argv, check=True, timeout=600, cwd=REPO, **options):
        """Runs argv (a list, or one line for bash) with this podman, in the repository unless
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

    def pod_cgroups(self):
        """The cgroups of this podman's pods, which podman leaves behind."""
        return [top for pod in self.pods for pattern in CGROUP_PARENTS
                for top in glob.glob(f"{pattern}/{pod}")]

    def remove_everything(self):
        """Removes what this podman made: its pods, containers, images and storage, and the
        cgroups that podman leaves behind for a pod."""
        self.run("system", "reset", "-f", check=False)
        for top in self.pod_cgroups():
            for below, _, _ in os.walk(top, topdown=False):
                os.rmdir(below)
        mounted = subprocess.run(["findmnt", "-rn", "-o", "TARGET"], capture_output=True,
                                 text=True).stdout.split()
        for target in sorted((m for m in mounted if m.startswith(self.root + "/")), reverse=True):
            subprocess.run(["umount", target], check=False)
        shutil.rmtree(self.root, ignore_errors=True)


def make_base():
    """The base image's tarball, made from the machine's apt sources unless it is kept."""
    if os.path.exists(BASE_TARBALL):
        return
    os.makedirs(os.path.dirname(BASE_TARBALL), exist_ok=True)
    sources = [p for p in ["/etc/apt/sources.list", *sorted(glob.glob("/etc/apt/sources.list.d/*"))]
               if p.endswith((".list", ".sources")) and os.path.isfile(p) and os.path.getsize(p)]
    partial = f"{BASE_TARBALL}.{os.getpid()}"
    made = subprocess.run(["mmdebstrap", "--quiet", "--format=tar", *SLIM, "bookworm", partial,
                           *sources], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if made.returncode != 0:
        raise AssertionError(f"mmdebstrap failed: {made.stderr}")
    os.rename(partial, BASE_TARBALL)


@one_test_per_example_case({
    "tini_keeps_every_shutdown_line_and_the_exit_status": TINI,
    "dumb_init_keeps_every_shutdown_line_and_the_exit_status": DUMB_INIT,
}, examples=lambda dockerfile: (TRY_IT, dockerfile, *CONTEXT))
@needs("podman", "runc", "catatonit", "mmdebstrap", deps="containers")
class UnderPodman(ExampleTest):
    """Each example built from its file and run as a user runs it, stopped by the engine."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if os.geteuid() != 0:
            raise unittest.SkipTest("podman's storage and mmdebstrap need root here")
        cls.machine_before = machine_wide()
        cls.image_cache_was_there = os.path.exists(IMAGE_CACHE)
        cls.parents_before = cgroup_parents()
        cls.podman = Podman(tempfile.mkdtemp(prefix="logrelay-podman-"))
        try:
            probe = cls.podman.run("info", check=False)
            if probe.returncode != 0:
                raise unittest.SkipTest(f"podman cannot run here: {probe.stderr.decode().strip()}")
            make_base()
            cls.podman.run("import", "--change",
                           "ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                           "--change", 'CMD ["bash"]', BASE_TARBALL, BASE)
            probe = cls.podman.run("run", "--rm", BASE, "true", check=False)
            if probe.returncode != 0:
                raise unittest.SkipTest("podman cannot run a container here: "
                                        f"{probe.stderr.decode().strip()}")
        except BaseException:
            cls.podman.remove_everything()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.podman.remove_everything()
        if not cls.image_cache_was_there:
            shutil.rmtree(IMAGE_CACHE, ignore_errors=True)
        for parent in cgroup_parents() - cls.parents_before:
            try:
                os.rmdir(parent)
            except OSError:
                pass
        left = machine_wide()
        if left != cls.machine_before or cls.podman.pod_cgroups():
            raise AssertionError(f"podman changed the machine: {cls.machine_before} -> {left}, "
                                 f"pods' cgroups {cls.podman.pod_cgroups()}")
        super().tearDownClass()

    def session(self, part, dockerfile=TINI, first=None):
        """The first lines of one part of try-it.sh, for the image of `dockerfile`, after the
        changes of directory of the parts before it."""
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
        return [line.replace("podman build ", "podman build --network=host ")
                .replace("podman kube play ", "podman kube play --network none ")
                for line in lines]

    def play(self, lines, up=UP):
        """Runs the lines in order, each as a user would type it, waiting after the one that
        starts the service until it is up. Returns what each line wrote, and the seconds that
        the stop took."""
        watched = next(line.split()[-1] for line in lines if line.startswith("podman logs "))
        self.addCleanup(self.podman.run, "rm", "-f", "--ignore", watched, check=False)
        written, stop_took = {}, None
        for here, line in in_their_directories(lines):
            started = time.monotonic()
            written[line.split()[1]] = self.podman.shell(line, cwd=here).stdout
            if re.match(r"podman (pod |)stop ", line):
                stop_took = time.monotonic() - started
            if line.startswith("podman kube play"):
                pod = self.podman.run("pod", "inspect", "-f", "{{.Id}}", "my-service")
                self.podman.pods.append(pod.stdout.decode().strip())
            if line.startswith(("podman run -d", "podman kube play")):
                wait_until(lambda: up in self.podman.logs(watched), what="the service to be up")
        return written, stop_took

    def check_kept_everything(self, logged, status):
        """The log is the service's whole output between the banners, and the container's
        status is the service's own."""
        self.assertEqual(logged, START + UP + SHUTDOWN + FINISH)
        self.assertEqual(status, STATUS)

    def run_with_entrypoint(self, argv, timeout, up=UP):
        """Runs the image last built with another entrypoint, and stops it with `timeout`."""
        name = "my-service-altered"
        self.addCleanup(self.podman.run, "rm", "-f", "--ignore", name, check=False)
        self.podman.run("run", "-d", "--name", name, "--entrypoint", json.dumps(argv),
                        "my-service")
        wait_until(lambda: up in self.podman.logs(name), what="the service to be up")
        started = time.monotonic()
        self.podman.run("stop", "-t", str(timeout), name)
        return self.podman.logs(name), self.podman.exit_code(name), time.monotonic() - started

    def build_example(self, dockerfile):
        """The README's builds, for the image of `dockerfile`."""
        for here, line in in_their_directories(self.session(0, dockerfile)):
            if line.startswith("podman build "):
                self.podman.shell(line, cwd=here)

    @reads(TRY_IT)
    def test_the_logrelay_image_holds_the_program_alone(self):
        [(here, line)] = in_their_directories(self.session(0, first=1))
        self.podman.shell(line, cwd=here)
        mounted = self.podman.run("image", "mount", "logrelay").stdout.decode().strip()
        self.addCleanup(self.podman.run, "image", "unmount", "logrelay", check=False)
        self.assertEqual(os.listdir(mounted), ["logrelay"])
        ran = self.podman.run("run", "-i", "--rm", "logrelay", input=b"x\n")
        self.assertEqual(ran.stdout, START + b"x\n" + FINISH)
        size = int(self.podman.run("image", "inspect", "-f", "{{.Size}}", "logrelay").stdout)
        self.assertLess(size, 16 * 1024)

    def check(self, dockerfile):
        written, stop_took = self.play(self.session(0, dockerfile))
        self.check_kept_everything(written["logs"], int(written["inspect"]))
        # The stop waited for the service's shutdown, and no longer: not for the kill.
        self.assertGreaterEqual(stop_took, SHUTDOWN_SECONDS)
        self.assertLess(stop_took, SHUTDOWN_SECONDS + STOPPED_WITHIN)
        report(f"podman stop, {os.path.basename(dockerfile)}", stop_took)

    @reads(TRY_IT, TINI, POD, *CONTEXT)
    def test_a_pod_stopped_as_the_kubelet_stops_it_keeps_every_line(self):
        self.build_example(TINI)
        lines = self.session(1)
        self.addCleanup(self.podman.run, "pod", "rm", "-f", "--ignore", "my-service", check=False)
        written, stop_took = self.play(lines)
        self.check_kept_everything(written["logs"], int(written["inspect"]))
        self.assertGreaterEqual(stop_took, SHUTDOWN_SECONDS)
        self.assertLess(stop_took, SHUTDOWN_SECONDS + STOPPED_WITHIN)
        report("podman pod stop, my-service.yaml", stop_took)
        self.assertEqual(self.podman.run("pod", "exists", "my-service", check=False).returncode, 1)

    @reads(TRY_IT, TINI, *CONTEXT)
    def test_a_plain_sh_entrypoint_loses_the_shutdown(self):
        # The shell dies of the SIGTERM at once, tini follows it, and the kernel kills the rest.
        self.build_example(TINI)
        logged, status, _ = self.run_with_entrypoint(
            ["tini", "-g", "--", "/bin/sh", "-c", "my-service 2>&1 | logrelay"], timeout=10)
        with self.assertRaises(AssertionError):
            self.check_kept_everything(logged, status)
        self.assertNotIn(b"my-service: bye\n", logged)
        self.assertEqual(status, 128 + signal.SIGTERM)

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
        report("podman stop, nginx.Dockerfile", stop_took)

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
