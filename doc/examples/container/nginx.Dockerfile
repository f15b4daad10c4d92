FROM debian:trixie-slim
RUN apt-get update \
 && apt-get install -y --no-install-recommends nginx tini \
 && rm -rf /var/lib/apt/lists/*
COPY --from=logrelay /logrelay /usr/local/bin/logrelay
STOPSIGNAL SIGQUIT
ENTRYPOINT ["tini", "-g", "--", "bash", "-c", \
    "set -o pipefail; trap : TERM INT QUIT; \
     nginx -g 'daemon off; error_log stderr notice;' 2>&1 \
     | (trap '' QUIT; exec logrelay)"]
