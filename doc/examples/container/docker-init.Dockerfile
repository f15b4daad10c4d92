FROM debian:trixie-slim
COPY --from=logrelay /logrelay /usr/local/bin/logrelay
COPY my-service.sh /usr/local/bin/my-service
# docker run --init starts tini without -g; this is its -g.
ENV TINI_KILL_PROCESS_GROUP=1
ENTRYPOINT ["bash", "-c", \
    "set -o pipefail; trap : TERM INT; my-service 2>&1 | logrelay"]
