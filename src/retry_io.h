#pragma once

#include <stddef.h>
#include <sys/types.h>

// read(2) and write(2), repeated for as long as a signal handler interrupts them.
ssize_t read_retry(int fd, void *buf, size_t count);
ssize_t write_retry(int fd, const void *buf, size_t count);

// Writes all of buf and returns how many bytes went out; less than count means a write failed.
size_t write_fully(int fd, const void *buf, size_t count);
