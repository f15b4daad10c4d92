# The targets as make sees them, from their table, mk/targets.table, read by scripts/targets:
# every architecture, and the fields of one row by name.
ARCHES := $(shell scripts/targets --all)

# $(call target,ARCH,FIELD): that field of ARCH's row, empty for "-".
target = $(shell scripts/targets --field $(1) $(2))
