#!/bin/sh -e
cd doc/examples/container
podman build --platform linux/amd64,linux/arm64,linux/s390x --manifest my-image \
    -f multi-platform.Dockerfile .
podman manifest push --all my-image docker://registry.example.org/my-image:latest
