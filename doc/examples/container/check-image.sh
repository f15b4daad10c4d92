#!/bin/sh -e
# The program of one platform's image, here linux/arm64 (the release's arm64), against the
# release's sums, in the directory that holds SHA256SUMS.
version=1.2.0
podman pull --platform linux/arm64 "registry.example.org/logrelay:$version"
podman create --name logrelay-arm64 "registry.example.org/logrelay:$version"
podman cp logrelay-arm64:/logrelay "logrelay-$version-arm64"
podman rm logrelay-arm64
sha256sum --ignore-missing -c SHA256SUMS
