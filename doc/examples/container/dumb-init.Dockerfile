ENTRYPOINT ["dumb-init", "--", "bash", "-c", \
    "set -o pipefail; trap : TERM INT; my-service 2>&1 | logrelay"]
