"""The release's image index in a real registry, Debian's docker-registry on 127.0.0.1, used as
doc/containers.md says: pushed with skopeo, each platform's image pulled and its program checked
against SHA256SUMS, a multi-platform build copying the program of each platform with no
emulator, and the build for this machine's platform run, relaying and draining.

The examples run as they are written, but for what this machine forces: the test's registry for
registry.example.org, which speaks plain HTTP, as skopeo is told; the platforms of the release
for those the examples name; and, for the platforms of other machines, scratch for the Debian
base, which no registry here serves for them. The release is the one in dist/ (LOGRELAY_RELEASE
names another): make release first, as make check-registry does.
"""

import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import tarfile
import select
import time
import urllib.request

import pytest

from lib.engines import Docker, Podman
from lib.oci import PLATFORMS, Layout, platform_of
from lib.paths import EXAMPLES_DIR, REPO
from lib.processes import SHARED_DAEMON_PIDS, needs
from lib.relay import FINISH, START
from lib.timing import DRAIN_MIN, STOPPED_WITHIN, wait_until

PUSH = "container/push-index.sh"
CHECK = "container/check-image.sh"
BUILD = "container/multi-platform.sh"
CONSUMER = "container/multi-platform.Dockerfile"
BUILDX = "container/multi-platform-buildx.sh"

with open(os.path.join(REPO, "VERSION")) as f:
    VERSION = f.read().strip()
NAME = f"logrelay-{VERSION}"
ARCHIVE = f"{NAME}.oci.tar"
RELEASE = os.environ.get("LOGRELAY_RELEASE", os.path.join(REPO, "dist"))
HOST = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                      check=True).stdout.strip()
# What the examples name, which the test fills in.
EXAMPLE_REGISTRY = "registry.example.org"
EXAMPLE_PLATFORMS = "linux/amd64,linux/arm64,linux/s390x"
EXAMPLE_ARCH = "arm64"
TARGETS = os.path.join(REPO, "scripts", "targets")


def targets(*args):
    return subprocess.run([TARGETS, *args], capture_output=True, text=True,
                          check=True).stdout.split("\n" if "--why" in args else None)


def built_here():
    """The targets this machine builds, as make release does."""
    return targets(*targets("--all"))


def release_file(name):
    path = os.path.join(RELEASE, name)
    if not os.path.exists(path):
        pytest.fail(f"{path} is missing: make release first (make check-registry does)")
    with open(path, "rb") as f:
        return f.read()


def example(name, registry, platforms=None, arch=None, base=None):
    """The example's text with the test's registry, and where given, the platforms that it
    builds for, the one platform and target it checks, and the base it builds on. A version
    that it names must be the one released."""
    with open(os.path.join(EXAMPLES_DIR, name)) as f:
        text = f.read()
    named = set(re.findall(r"(?:version=|logrelay:)(\d+\.\d+\.\d+)", text))
    assert named <= {VERSION}, f"{name} names {named}, and VERSION is {VERSION}"
    text = text.replace(EXAMPLE_REGISTRY, registry)
    # skopeo reads no registries.conf but the machine's, where the test's registry, plain
    # HTTP, is not named.
    text = text.replace("skopeo copy ", "skopeo copy --dest-tls-verify=false ")
    if platforms:
        text = text.replace(EXAMPLE_PLATFORMS, ",".join(platforms))
    if arch:
        text = text.replace(f"linux/{EXAMPLE_ARCH}", PLATFORMS[arch])
        text = re.sub(rf"\b{EXAMPLE_ARCH}\b", arch, text)
    if base:
        text = text.replace("FROM debian:trixie-slim", f"FROM {base}")
    return text


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(address):
    try:
        with urllib.request.urlopen(f"http://{address}/v2/", timeout=1) as answer:
            return answer.status == 200
    except OSError:
        return False


def read_to_the_end(fd, within):
    """What is left to read of fd, up to its end, which must come within `within` seconds."""
    deadline, out = time.monotonic() + within, b""
    while select.select([fd], [], [], max(0, deadline - time.monotonic()))[0]:
        if not (piece := os.read(fd, 4096)):
            return out
        out += piece
    raise AssertionError(f"no end of output within {within} s, after {out!r}")


def layer_files(archive):
    """What an OCI layout's one image holds but directories, each path with its bytes."""
    held = {}
    with tarfile.open(archive) as tar:
        def blob(digest):
            return tar.extractfile("blobs/sha256/" + digest.split(":")[1])
        [descriptor] = json.load(tar.extractfile("index.json"))["manifests"]
        for layer in json.load(blob(descriptor["digest"]))["layers"]:
            with tarfile.open(fileobj=blob(layer["digest"])) as layer_tar:
                for member in layer_tar:
                    if member.isfile():
                        held[member.name] = layer_tar.extractfile(member).read()
    return held


@pytest.fixture(scope="class")
def registry(engine, tmp_path_factory):
    """docker-registry on a free port of 127.0.0.1, its storage and configuration in a
    directory of the test's, which goes with it at the end, pass or fail; the engine and skopeo
    told that it speaks plain HTTP. Yields its address."""
    top = tmp_path_factory.mktemp("registry")
    address = f"127.0.0.1:{free_port()}"
    config = top / "config.yml"
    config.write_text(f"version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n"
                      f"    rootdirectory: {top}/storage\nhttp:\n  addr: {address}\n")
    log = open(top / "registry.log", "wb")
    server = subprocess.Popen(["docker-registry", "serve", str(config)], stdin=subprocess.DEVNULL,
                              stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    # It serves every case of the class: the end of a case leaves it running.
    SHARED_DAEMON_PIDS.add(server.pid)
    try:
        wait_until(lambda: server.poll() is not None or listening(address), 30,
                   "the registry to listen")
        assert server.poll() is None, (top / "registry.log").read_text()
        # Read by podman, through the engine's environment; docker takes 127.0.0.1 for plain
        # HTTP itself.
        if "CONTAINERS_REGISTRIES_CONF" in engine.env:
            with open(engine.env["CONTAINERS_REGISTRIES_CONF"], "a") as f:
                f.write(f'\n[[registry]]\nlocation = "{address}"\ninsecure = true\n')
        yield address
    finally:
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        SHARED_DAEMON_PIDS.discard(server.pid)
        log.close()
        shutil.rmtree(top)


@pytest.fixture(scope="class")
def pushed(engine, registry):
    """The release's index, put into the registry by the example's command."""
    release_file(ARCHIVE)
    engine.shell(["sh", "-ec", example(PUSH, registry)], cwd=RELEASE)
    return registry


def build_and_pull(engine, registry, scratch, platforms, base=None):
    """Builds the multi-platform image by the example, for `platforms`, pushes it to the
    registry, and returns what /usr/local/bin/logrelay holds in each platform's image as
    pulled from there."""
    tree = scratch / "doc" / "examples" / "container"
    tree.mkdir(parents=True)
    (tree / "multi-platform.Dockerfile").write_text(example(CONSUMER, registry, base=base))
    engine.shell(["sh", "-ec", example(BUILD, registry, platforms=platforms)], cwd=scratch)
    engine.run("manifest", "rm", "my-image")
    held = {}
    image, copied = f"{registry}/my-image:latest", scratch / "logrelay"
    for platform in platforms:
        engine.run("pull", "--platform", platform, image)
        engine.run("create", "--replace", "--name", "consumer", image, "/usr/local/bin/logrelay")
        engine.run("cp", "consumer:/usr/local/bin/logrelay", str(copied))
        engine.run("rm", "consumer")
        held[platform] = copied.read_bytes()
        engine.run("rmi", image)
    return held


@needs("podman", "runc", "skopeo", "docker-registry", "mmdebstrap", deps="containers")
@pytest.mark.xdist_group("registry")
class TestTheIndexInARegistry:
    ENGINE = Podman

    @pytest.fixture(scope="class")
    def every_platform(self, engine, pushed, tmp_path_factory):
        """What the consumer image of each platform of the release holds, built FROM scratch
        in one build of every platform."""
        platforms = [PLATFORMS[arch] for arch in built_here()]
        return build_and_pull(engine, pushed, tmp_path_factory.mktemp("every"), platforms,
                              base="scratch")

    @pytest.mark.examples(PUSH)
    def test_the_registry_serves_the_index_of_every_target_built_here_as_released(
            self, engine, pushed):
        layout = Layout(os.path.join(RELEASE, ARCHIVE))
        served = engine.shell(["skopeo", "inspect", "--tls-verify=false", "--raw",
                               f"docker://{pushed}/logrelay:{VERSION}"]).stdout
        assert "sha256:" + hashlib.sha256(served).hexdigest() == layout.digest
        assert [platform_of(m) for m in json.loads(served)["manifests"]] == \
            [PLATFORMS[arch] for arch in targets("--all") if arch in built_here()]

    @pytest.mark.parametrize("arch", PLATFORMS)
    @pytest.mark.examples(PUSH, CHECK)
    def test_each_platforms_image_holds_the_released_program_and_the_consumer_copies_it(
            self, engine, pushed, every_platform, tmp_path, arch):
        if arch not in built_here():
            pytest.skip(f"the release here has no {arch}: {targets('--why', arch)[0]}")
        shutil.copy(os.path.join(RELEASE, "SHA256SUMS"), tmp_path)
        checked = engine.shell(["sh", "-ec", example(CHECK, pushed, arch=arch)],
                               cwd=str(tmp_path))
        assert checked.stdout.decode().endswith(f"{NAME}-{arch}: OK\n")
        program = release_file(f"{NAME}-{arch}")
        assert (tmp_path / f"{NAME}-{arch}").read_bytes() == program
        assert every_platform[PLATFORMS[arch]] == program

    @pytest.mark.examples(PUSH, BUILD, CONSUMER)
    def test_the_consumer_built_for_this_machine_relays_and_drains(self, engine, pushed,
                                                                   every_platform, tmp_path):
        # After the build of every platform, which the registry holds no more once this one
        # replaces it.
        held = build_and_pull(engine, pushed, tmp_path, [PLATFORMS[HOST]])
        assert held[PLATFORMS[HOST]] == release_file(f"{NAME}-{HOST}")
        image = f"{pushed}/my-image:latest"
        engine.run("pull", image)
        relay = subprocess.Popen(
            ["podman", "run", "-i", "--rm", "--network", "none", "--name", "consumer", image,
             "logrelay"], env=engine.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            relay.stdin.write(b"x\n")
            relay.stdin.flush()
            out = b""
            while len(out) < len(START + b"x\n"):
                out += os.read(relay.stdout.fileno(), 4096)
            assert out == START + b"x\n"
            asked = time.monotonic()
            engine.run("kill", "--signal", "TERM", "consumer")
            out += read_to_the_end(relay.stdout.fileno(), STOPPED_WITHIN)
            took = time.monotonic() - asked
            relay.wait(STOPPED_WITHIN)
        finally:
            if relay.poll() is None:
                relay.kill()
        assert out == START + b"x\n" + FINISH
        assert relay.returncode == 0
        assert DRAIN_MIN <= took < STOPPED_WITHIN


def buildx_installed():
    return any(os.access(os.path.join(top, "docker-buildx"), os.X_OK)
               for top in ("/usr/libexec/docker/cli-plugins", "/usr/lib/docker/cli-plugins"))


@needs("/usr/bin/docker", "/usr/sbin/dockerd", "skopeo", "docker-registry", "mmdebstrap",
       deps="containers")
@pytest.mark.skipif(not buildx_installed(), reason="Docker's buildx plugin is not installed, "
                    "and Debian 12 has none")
@pytest.mark.xdist_group("registry-docker")
class TestBuildxFromTheRegistry:
    ENGINE = Docker

    @pytest.mark.examples(PUSH, BUILDX, CONSUMER)
    def test_buildx_copies_each_platforms_program(self, engine, pushed, tmp_path):
        tree = tmp_path / "doc" / "examples" / "container"
        tree.mkdir(parents=True)
        (tree / "multi-platform.Dockerfile").write_text(example(CONSUMER, pushed,
                                                                base="scratch"))
        built = built_here()
        engine.shell(["sh", "-ec", example(BUILDX, pushed,
                                           platforms=[PLATFORMS[a] for a in built])],
                     cwd=str(tmp_path))
        for arch in built:
            os_name, architecture, *variant = PLATFORMS[arch].split("/")
            copy = tmp_path / f"{arch}.oci.tar"
            engine.shell(["skopeo", "copy", "--src-tls-verify=false", "--override-os", os_name,
                          "--override-arch", architecture,
                          *(["--override-variant", *variant] if variant else []),
                          f"docker://{pushed}/my-image:latest", f"oci-archive:{copy}"])
            assert layer_files(copy)["usr/local/bin/logrelay"] == release_file(f"{NAME}-{arch}")
