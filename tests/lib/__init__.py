"""What the test suites share: the program under test and how it is run, processes and /proc,
strace, the drain's timing, and the usage examples of doc/examples."""
