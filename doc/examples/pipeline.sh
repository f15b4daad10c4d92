my-service 2>&1 | logrelay >>/var/log/my-service.log
