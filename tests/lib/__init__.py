"""What the test suites share: the program under test and how it is run, processes, /proc and
cgroups, strace, the drain's timing, the usage examples of doc/examples and the Debian roots."""
