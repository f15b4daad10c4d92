#!/bin/sh -e
# The release's index into your registry, every platform, with the digests it was released with.
version=1.2.0
skopeo copy --all --preserve-digests "oci-archive:logrelay-$version.oci.tar" \
    "docker://registry.example.org/logrelay:$version"
