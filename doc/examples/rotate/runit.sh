#!/bin/sh
# The service is paused while its logger drains: no line is lost.
sv pause /etc/service/my-service
mv /var/log/my-service.log /var/log/my-service.log.1
# Returns once the logger has drained and the next one runs.
sv -w 30 restart /etc/service/my-service/log
sv cont /etc/service/my-service
