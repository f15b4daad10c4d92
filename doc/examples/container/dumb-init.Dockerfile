FROM debian:trixie-slim
RUN apt-get update \
 && apt-get install -y --no-install-recommends dumb-init \
 && rm -rf /var/lib/apt/lists/*
COPY --from=logrelay /logrelay /usr/local/bin/logrelay
COPY my-service.sh /usr/local/bin/my-service
ENTRYPOINT ["dumb-init", "--", "bash", "-c", \
    "set -o pipefail; trap : TERM INT; my-service 2>&1 | logrelay"]
