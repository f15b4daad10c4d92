# logrelay as an image of its own, for other images to copy it from:
#   podman build -t logrelay .        (or docker build -t logrelay .)
# and then, in the other image's file:
#   COPY --from=logrelay /logrelay /usr/local/bin/logrelay
# make image adds the version and the commit to the labels: the build cannot see .git, which
# .dockerignore keeps out with the host's builds.
FROM debian:trixie-slim AS build
RUN apt-get update \
 && apt-get install -y --no-install-recommends dietlibc-dev g++ make \
 && rm -rf /var/lib/apt/lists/*
COPY . /src
# What the image holds, laid out for one layer. dietlibc's terms are named by the Debian source
# package of the dietlibc built with, whose source a binary of it owes.
RUN make -C /src install \
 && mkdir -p /image/usr/share/doc/logrelay \
 && cp /usr/local/bin/logrelay /image/ \
 && cp /src/LICENSE /image/usr/share/doc/logrelay/ \
 && cp /usr/share/doc/dietlibc-dev/copyright /image/usr/share/doc/logrelay/$(dpkg-query -W \
        -f '${source:Package}_${source:Version}' dietlibc-dev).copyright

# The program and the licences it is under, dietlibc's among them: it is static and needs
# nothing else.
FROM scratch
LABEL org.opencontainers.image.title="logrelay" \
      org.opencontainers.image.description="A static log relay that keeps a service's last words" \
      org.opencontainers.image.licenses="MIT AND GPL-2.0-only"
COPY --from=build /image/ /
ENTRYPOINT ["/logrelay"]
