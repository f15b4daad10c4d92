# logrelay: a static log relay on dietlibc.

PREFIX  ?= /usr/local
DESTDIR ?=
BINDIR   = $(PREFIX)/bin

BUILD   = build
BIN     = $(OUT)/logrelay
SOURCES = src/main.cpp src/relay.cpp src/retry_io.cpp
HEADERS = src/relay.h src/retry_io.h

# The program: C++ without its runtime, on dietlibc, static, sections collected. dietlibc's
# start-up sets the stack protector's canary from AT_RANDOM.
DIET     ?= diet
CXXFLAGS ?= -Os
CXXFLAGS += -std=gnu++20 -Wall -Wextra -Wshadow -fno-exceptions -fno-rtti \
            -fno-asynchronous-unwind-tables -fno-unwind-tables \
            -ffunction-sections -fdata-sections -fstack-protector-strong $($(ARCH).cxxflags)
LDFLAGS  += -Wl,--gc-sections -Wl,-z,noseparate-code -Wl,--build-id=none $($(ARCH).ldflags)

# The targets by Debian architecture: the prefix of their tools, their own compile and link
# flags, and what runs their program on an x86-64 host. dietlibc applies no RELRO, so its padding
# is dropped at no cost. arm64, ppc64el and MIPS kernels may use 16 or 64 KiB pages, so ld aligns
# their segments to 64 KiB; laying arm64's out for that page size too keeps the file from being
# padded up to it. On ppc64el gcc reads the stack protector's canary from a thread-pointer slot
# that dietlibc never sets, so it is told to read dietlibc's global guard instead.
CROSS_ARCHES      = arm64 armel armhf i386 mips64el mipsel ppc64el s390x
amd64.ldflags     = -Wl,-z,norelro
arm64.tools       = aarch64-linux-gnu-
arm64.ldflags     = -Wl,-z,norelro -Wl,-z,common-page-size=0x10000
arm64.emulator    = /usr/bin/qemu-aarch64
armel.tools       = arm-linux-gnueabi-
armel.emulator    = /usr/bin/qemu-arm
armhf.tools       = arm-linux-gnueabihf-
armhf.emulator    = /usr/bin/qemu-arm
i386.tools        = i686-linux-gnu-
i386.ldflags      = -Wl,-z,norelro
mips64el.tools    = mips64el-linux-gnuabi64-
mips64el.emulator = /usr/bin/qemu-mips64el
mipsel.tools      = mipsel-linux-gnu-
mipsel.emulator   = /usr/bin/qemu-mipsel
ppc64el.tools     = powerpc64le-linux-gnu-
ppc64el.cxxflags  = -mstack-protector-guard=global
ppc64el.ldflags   = -Wl,-z,norelro
ppc64el.emulator  = /usr/bin/qemu-ppc64le
s390x.tools       = s390x-linux-gnu-
s390x.ldflags     = -Wl,-z,norelro
s390x.emulator    = /usr/bin/qemu-s390x

# ARCH is the machine's own unless named: built into build/ with the plain tools, as always.
# Another target is built into build/<arch>/ with its own tools.
HOST_ARCH := $(shell dpkg --print-architecture 2>/dev/null)
ARCH      ?= $(HOST_ARCH)
ifeq ($(ARCH),$(HOST_ARCH))
OUT       = $(BUILD)
else ifneq ($(filter $(ARCH),$(CROSS_ARCHES)),)
OUT       = $(BUILD)/$(ARCH)
TOOLS     = $($(ARCH).tools)
EMULATOR  = $($(ARCH).emulator)
else
$(error ARCH=$(ARCH) is none of $(HOST_ARCH) $(CROSS_ARCHES))
endif
# What the end-to-end suite runs: the program as installed, or under qemu-user a wrapper that
# execs the emulator on it by its absolute path, so that the emulator is the process the signals
# reach and a test that empties PATH still finds it.
TESTED    = $(if $(EMULATOR),$(STRIPPED).run,$(STRIPPED))

# The in-process tests: glibc, GoogleTest, AddressSanitizer and UndefinedBehaviorSanitizer.
# Every source is compiled to its own object so that `make -j` builds them side by side.
TEST_CXX      ?= g++
SANITIZE       = -fsanitize=address,undefined -fno-sanitize-recover=all
TEST_CXXFLAGS  = -std=gnu++20 -g -O1 -Wall -Wextra -Isrc $(SANITIZE) -pthread
TEST_OBJ       = $(BUILD)/sanitized
UNIT_TESTS     = $(BUILD)/unit_tests
UNIT_OBJECTS   = $(addprefix $(TEST_OBJ)/,retry_io_test.o relay_loop_test.o relay.o retry_io.o)
# The whole program on glibc with the same sanitizers, for the end-to-end suite.
SANITIZED_BIN  = $(BUILD)/logrelay-sanitized
SANITIZED_OBJECTS = $(addprefix $(TEST_OBJ)/,main.o relay.o retry_io.o)

# The benchmark's yardstick, built as the program is; and the program as installed.
MINIMAL_LOOP = $(BUILD)/minimal_loop
STRIPPED     = $(OUT)/logrelay.stripped

MANDIR = $(PREFIX)/share/man/man8
MANPAGE = doc/logrelay.8

PYTHON ?= python3
# pytest runs the unittest classes: in parallel over JOBS workers per variant, each row of a
# table still reported on its own. Most cases wait on the relay's own seconds rather than use a
# CPU, so a worker per CPU, between 3 and 6, keeps a small machine busy without starving the
# timed cases. JOBS=1 runs everything one after the other, for debugging.
NPROC  := $(shell nproc 2>/dev/null || echo 1)
JOBS   ?= $(shell n=$(NPROC); echo $$(( n < 3 ? 3 : n > 6 ? 6 : n )))
PYTEST ?= /usr/bin/python3 -m pytest
PYTEST_RUN = $(PYTEST) -q -p no:cacheprovider
E2E = $(PYTEST_RUN) $(if $(filter 1,$(JOBS)),,-n $(JOBS) --dist loadgroup) tests/e2e
# How the stages of check and check-cross run: side by side, each one's output shown whole. A
# cross stage is a whole e2e suite, much of it emulated and busy, so those run one per two CPUs.
STAGES       = $(if $(filter 1,$(JOBS)),-j1,-j -O)
CROSS_STAGES = $(if $(filter 1,$(JOBS)),-j1,-j$(shell n=$(NPROC); echo $$(( n < 4 ? 1 : n / 2 ))) -O)

.PHONY: all check check-unit check-e2e check-e2e-sanitized check-build lint demo bench \
        compare install uninstall clean cross check-cross check-build-cross \
        deps-build deps-check deps-lint deps-bench deps-cross \
        $(CROSS_ARCHES:%=cross-%) $(CROSS_ARCHES:%=check-cross-%)

all: $(BIN)

$(BIN): $(SOURCES) $(HEADERS) Makefile | $(OUT)
	$(DIET) $(TOOLS)gcc $(CXXFLAGS) $(LDFLAGS) -o $@ $(SOURCES)

$(TEST_OBJ)/%.o: tests/unit/%.cpp $(HEADERS) | $(TEST_OBJ)
	$(TEST_CXX) $(TEST_CXXFLAGS) -c -o $@ $<

$(TEST_OBJ)/%.o: src/%.cpp $(HEADERS) | $(TEST_OBJ)
	$(TEST_CXX) $(TEST_CXXFLAGS) -c -o $@ $<

$(UNIT_TESTS): $(UNIT_OBJECTS)
	$(TEST_CXX) $(TEST_CXXFLAGS) -o $@ $^ -lgtest -lgtest_main

$(MINIMAL_LOOP): bench/minimal_loop.cpp | $(BUILD)
	$(DIET) gcc $(CXXFLAGS) $(LDFLAGS) -o $@ $<

# The installed program keeps only what the kernel loads: no symbols, and none of the notes on
# compiler and ABI that a static program never reads at run time.
$(STRIPPED): $(BIN)
	$(TOOLS)strip -R .comment -R .gnu.attributes -R .ARM.attributes -R .mdebug.abi32 -o $@ $<

# A program of the target, as a command that runs here: under its emulator where it has one.
$(OUT)/%.run: $(OUT)/%
	printf '#!/bin/sh\nexec %s "$$@"\n' "$(strip $(EMULATOR) $(abspath $<))" >$@
	chmod +x $@

# A stack smash built exactly as the program is, which the build checks run on every target.
$(OUT)/canary_probe: tests/build/canary_probe.cpp Makefile | $(OUT)
	$(DIET) $(TOOLS)gcc $(CXXFLAGS) $(LDFLAGS) -o $@ $<

$(SANITIZED_BIN): $(SANITIZED_OBJECTS)
	$(TEST_CXX) $(TEST_CXXFLAGS) -o $@ $^

$(sort $(BUILD) $(OUT)) $(TEST_OBJ):
	mkdir -p $@

# Every cross target: `make cross`, or one of them with `make ARCH=<arch>`.
cross: $(CROSS_ARCHES:%=cross-%)

$(CROSS_ARCHES:%=cross-%): cross-%:
	@$(MAKE) --no-print-directory ARCH=$* all

# What each purpose needs, installed when missing: see scripts/install-deps.
deps-build deps-check deps-lint deps-bench deps-cross: deps-%:
	@scripts/install-deps $*

# The tools are installed before anything is built. Then the four stages run side by side,
# each starting as soon as what it tests is built; each stage's output is shown whole.
check: deps-check
	@$(MAKE) --no-print-directory $(STAGES) \
	         check-unit check-e2e check-e2e-sanitized check-build

check-unit: $(UNIT_TESTS)
	$(UNIT_TESTS)

check-e2e: $(TESTED)
	LOGRELAY=$(TESTED) $(if $(EMULATOR),LOGRELAY_EMULATED=1) $(E2E)

# The sanitizer runtime makes system calls of its own, so the traced cases skip here.
check-e2e-sanitized: $(SANITIZED_BIN)
	LOGRELAY=$(SANITIZED_BIN) LOGRELAY_SANITIZED=1 $(E2E)

check-build:
	$(PYTEST_RUN) tests/build

# The end-to-end suite against every cross target's program, side by side, and the build checks
# for every target. The unit tests run on the host only.
check-cross: deps-cross
	@$(MAKE) --no-print-directory $(CROSS_STAGES) \
	         $(CROSS_ARCHES:%=check-cross-%) check-build-cross

$(CROSS_ARCHES:%=check-cross-%): check-cross-%:
	@$(MAKE) --no-print-directory ARCH=$* check-e2e

check-build-cross:
	LOGRELAY_TARGETS="$(HOST_ARCH) $(CROSS_ARCHES)" $(PYTEST_RUN) tests/build

lint: deps-lint
	clang-tidy --quiet $(SOURCES) -- -std=gnu++20 -Isrc
	cppcheck --quiet --enable=warning,style,performance,portability --std=c++20 \
	         --error-exitcode=1 --inline-suppr -Isrc src/ bench/
	mandoc -Tlint -W style $(MANPAGE)

bench: deps-bench
	@$(MAKE) -s --no-print-directory $(BIN) $(STRIPPED) $(MINIMAL_LOOP)
	$(PYTHON) bench/run $(BUILD)

compare: deps-bench
	@$(MAKE) -s --no-print-directory $(BIN)
	$(PYTHON) bench/compare $(BUILD)

demo: deps-build
	@$(MAKE) -s --no-print-directory $(BIN)
	@scripts/demo $(BIN)

install: deps-build
	@$(MAKE) -s --no-print-directory $(STRIPPED)
	install -d $(DESTDIR)$(BINDIR) $(DESTDIR)$(MANDIR)
	install -m 755 $(STRIPPED) $(DESTDIR)$(BINDIR)/logrelay
	install -m 644 $(MANPAGE) $(DESTDIR)$(MANDIR)/logrelay.8

uninstall:
	rm -f $(DESTDIR)$(BINDIR)/logrelay $(DESTDIR)$(MANDIR)/logrelay.8

clean:
	rm -rf $(BUILD)
