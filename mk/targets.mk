# The targets as make sees them, from their table, mk/targets.table, read once by scripts/targets:
# every architecture, and each field of each row as the variable target.<arch>.<field>, empty
# for "-".
define newline


endef
$(eval $(subst |,$(newline),$(shell scripts/targets --make)))
ARCHES := $(strip $(target.arches))
ifeq ($(ARCHES),)
$(error scripts/targets read no target of mk/targets.table)
endif

# $(call target,ARCH,FIELD): that field of ARCH's row.
target = $(target.$(1).$(2))
