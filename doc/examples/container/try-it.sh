#!/bin/sh -e
podman build -t logrelay .
cd doc/examples/container
podman build -t my-service -f tini.Dockerfile .
podman run -d --name my-service my-service
podman stop -t 10 my-service
podman logs my-service
podman inspect -f '{{.State.ExitCode}}' my-service
podman rm my-service

podman kube play my-service.yaml
podman pod stop my-service
podman logs my-service-my-service
podman inspect -f '{{.State.ExitCode}}' my-service-my-service
podman kube down my-service.yaml
