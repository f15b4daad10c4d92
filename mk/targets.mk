# The targets as make sees them, from their table, mk/targets.table, read by scripts/targets:
# every architecture, and the fields of one row by name.
ARCHES := $(shell scripts/targets --all)

# $(call target,ARCH,FIELD): that field of ARCH's row, empty for "-"; a command each call, so
# kept with := where it is used.
target = $(shell scripts/targets --field $(1) $(2))
