"""The release's OCI image layout, read as an engine reads it: the index that index.json names,
and the images it lists, each by its platform."""

import gzip
import io
import json
import os
import subprocess
import tarfile

from lib.paths import REPO

# Each target's platform as OCI names it, from mk/targets.table.
PLATFORMS = {arch: platform for arch, _, platform in (
    line.split(" ", 2) for line in subprocess.run(
        [os.path.join(REPO, "scripts", "targets"), "--rows"], capture_output=True, text=True,
        check=True).stdout.splitlines() if line.split(" ")[1] == "platform")}


def platform_of(descriptor):
    platform = descriptor["platform"]
    return "/".join(filter(None, (platform["os"], platform["architecture"],
                                  platform.get("variant"))))


class Layout:
    """An OCI image layout in a tar, read whole."""

    def __init__(self, path):
        with tarfile.open(path) as tar:
            self.members = tar.getmembers()
            self.files = {m.name: tar.extractfile(m).read() for m in self.members if m.isfile()}
        [self.descriptor] = self.json("index.json")["manifests"]
        self.digest = self.descriptor["digest"]
        self.index = self.blob(self.digest)

    def json(self, name):
        return json.loads(self.files[name])

    def blob(self, digest):
        return json.loads(self.raw(digest))

    def raw(self, digest):
        return self.files["blobs/sha256/" + digest.removeprefix("sha256:")]

    def images(self):
        """Each image's descriptor, by its platform, in the index's order."""
        return {platform_of(d): d for d in self.index["manifests"]}

    def config(self, platform):
        return self.blob(self.blob(self.images()[platform]["digest"])["config"]["digest"])

    def layers(self, platform):
        """The members of each layer of the image, with their bytes (None for a directory)."""
        found = []
        for layer in self.blob(self.images()[platform]["digest"])["layers"]:
            data = self.raw(layer["digest"])
            if layer["mediaType"].endswith("+gzip"):
                data = gzip.decompress(data)
            with tarfile.open(fileobj=io.BytesIO(data)) as tar:
                found.append([(m, tar.extractfile(m).read() if m.isfile() else None)
                              for m in tar.getmembers()])
        return found

    def files_of(self, platform):
        """What the image holds but directories, each path with its bytes."""
        return {m.name: data for layer in self.layers(platform) for m, data in layer
                if data is not None}
