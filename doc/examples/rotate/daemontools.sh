#!/bin/sh
# The service is paused while its logger drains: no line is lost.
svc -p /etc/service/my-service
mv /var/log/my-service.log /var/log/my-service.log.1
log=/etc/service/my-service/log
pid=$(svstat $log | sed 's/.*(pid \([0-9]*\)).*/\1/')
svc -t $log
# svc does not wait: wait until another logger runs.
while svstat $log | grep -q "(pid $pid)"; do sleep 0.5; done
svc -c /etc/service/my-service
