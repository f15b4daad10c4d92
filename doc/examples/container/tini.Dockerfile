ENTRYPOINT ["tini", "-g", "--", "bash", "-c", \
    "set -o pipefail; trap : TERM INT; my-service 2>&1 | logrelay"]
