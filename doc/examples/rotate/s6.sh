#!/bin/sh
# The service is paused while its logger drains: no line is lost.
s6-svc -p /etc/service/my-service
mv /var/log/my-service.log /var/log/my-service.log.1
# Returns once the logger has drained and the next one runs.
s6-svc -r -wr -T 30000 /etc/service/my-service/log
s6-svc -c /etc/service/my-service
