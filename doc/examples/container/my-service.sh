#!/bin/sh
# A stand-in for your service. It says when it is up; stopped, it shuts down over a second,
# writing as it goes, one line of it to standard error; then it exits 3, so that the
# container's status can be seen to be the service's own.
trap 'echo "my-service: stopping"; sleep 0.5
      echo "my-service: flushing" >&2; sleep 0.5
      echo "my-service: bye"; exit 3' TERM INT
echo "my-service: up"
# It idles in sleeps that ignore the stop, which reaches the whole group, so that the shell has
# no killed job to report.
while :; do (trap '' TERM INT; exec sleep 1) & wait $!; done
