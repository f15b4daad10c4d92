"""The expensive builds, made once and shared by the cases that only read them: a fresh tree
that builds every target, one installed with make install, and a release of every target from a
repository of its own."""

import json
import os
import subprocess
from types import SimpleNamespace

import pytest

from trees import HOST, NAME, TARGETS, clone, fresh_tree, make


@pytest.fixture(scope="session")
def tree(tmp_path_factory):
    """A fresh tree in which the cases build what they check, for each target."""
    return fresh_tree(tmp_path_factory.mktemp("build"), "tree")


@pytest.fixture(scope="session")
def installed(tmp_path_factory):
    """The root that make install, with its default PREFIX, staged into from a fresh tree."""
    parent = tmp_path_factory.mktemp("install")
    make(fresh_tree(parent, "tree"), HOST, "install", f"DESTDIR={parent}/dest")
    return os.path.join(parent, "dest")


@pytest.fixture(scope="session")
def released(tmp_path_factory):
    """A release of every target from a clone with none of a user's settings, and what it says."""
    tree = clone(tmp_path_factory.mktemp("release"), "one")
    make(tree, HOST, "release", f"RELEASE_ARCHES={' '.join(TARGETS)}", "INSTALL_DEPS=0")
    dist = os.path.join(tree, "dist")
    with open(os.path.join(dist, f"{NAME}.cdx.json")) as f:
        sbom = json.load(f)
    with open(os.path.join(dist, f"{NAME}-SOURCES.txt")) as f:
        note = f.read()
    revision = subprocess.run(["git", "-C", tree, "rev-parse", "HEAD"], capture_output=True,
                              text=True, check=True).stdout.strip()
    return SimpleNamespace(tree=tree, dist=dist, sbom=sbom, note=note, revision=revision)
