# logrelay as an image of its own, for other images to copy it from:
#   podman build -t logrelay .        (or docker build -t logrelay .)
# and then, in the other image's file:
#   COPY --from=logrelay /logrelay /usr/local/bin/logrelay
FROM debian:bookworm-slim AS build
RUN apt-get update \
 && apt-get install -y --no-install-recommends dietlibc-dev g++ make \
 && rm -rf /var/lib/apt/lists/*
COPY . /src
RUN make -C /src install

# The program alone: it is static and needs nothing else.
FROM scratch
COPY --from=build /usr/local/bin/logrelay /logrelay
ENTRYPOINT ["/logrelay"]
