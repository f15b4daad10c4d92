#!/bin/sh -e
cd doc/examples/container
docker buildx build --platform linux/amd64,linux/arm64,linux/s390x --push \
    -t registry.example.org/my-image:latest -f multi-platform.Dockerfile .
