FROM registry.example.org/logrelay:1.2.0 AS logrelay
FROM debian:trixie-slim
COPY --from=logrelay /logrelay /usr/local/bin/logrelay
