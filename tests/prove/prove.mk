# The bounded proof of the relay loop and the retrying I/O, by CBMC; included by the Makefile,
# whose names it uses. What it proves and assumes: relay_proof.cpp's opening comment.

# relay.cpp and retry_io.cpp of PROVE_SRC as
# they are, compiled by CBMC's goto-cc against dietlibc's headers, in two proofs; each loop's
# bound is one more than the most turns that the proof's outcomes allow it, which the unwinding
# assertions check. The planted faults point PROVE_SRC and PROVE_OUT at copies of their own, and
# PROVE_FLAGS adds to cbmc's flags (--show-properties, --property ID).
PROVE_SRC    ?= src
PROVE_OUT    ?= $(BUILD)/prove
PROVE_FLAGS  ?=
DIET_INCLUDE ?= /usr/include/diet
PROOFS        = copy drain
PROVE_CC      = goto-cc -std=gnu++11 -isystem $(DIET_INCLUDE) -D__dietlibc__ -I$(PROVE_SRC)
CBMC_FLAGS    = --bounds-check --pointer-check --pointer-overflow-check --signed-overflow-check \
                --unsigned-overflow-check --conversion-check --undefined-shift-check \
                --div-by-zero-check --unwinding-assertions --object-bits 12 --trace
copy.unwind   = relay_loop.0:5 read_retry.0:3 write_retry.0:3 write_fully.0:4 \
                logrelay_unnamed::wait_writable.0:3
drain.unwind  = relay_loop.0:10 read_retry.0:3 write_retry.0:3 write_fully.0:2 \
                logrelay_unnamed::wait_writable.0:2

.PHONY: prove $(PROOFS:%=prove-%) prove-mutants

# The two proofs side by side; where this Debian has no CBMC, install-deps says so and fails.
prove: deps-prove
	@command -v cbmc >/dev/null || { echo "make prove: no cbmc here; Debian has it from 13" \
	    "on, and scripts/install-deps prove installs it" >&2; exit 1; }
	@$(MAKE) --no-print-directory $(STAGES) $(PROOFS:%=prove-%)

$(PROOFS:%=prove-%): prove-%: tests/prove/relay_proof.cpp
	mkdir -p $(PROVE_OUT)
	$(PROVE_CC) -DPROVE_$(shell echo $* | tr a-z A-Z) -o $(PROVE_OUT)/$*.goto $<
	cbmc $(CBMC_FLAGS) $(addprefix --unwindset ,$($*.unwind)) $(PROVE_FLAGS) $(PROVE_OUT)/$*.goto

# Each planted fault, in a copy of src/ in build/prove/, must fail its proof with a trace.
prove-mutants: deps-prove
	$(PYTEST) -q -n $(shell scripts/workers --min 2) tests/prove
