# logrelay: a static log relay on dietlibc.

# The one place the version is written; the release's names, the manual page and the checks of
# the changelogs take it from here.
VERSION := $(strip $(file <VERSION))
ifeq ($(VERSION),)
$(error VERSION is missing or empty)
endif

PREFIX  ?= /usr/local
DESTDIR ?=
BINDIR   = $(PREFIX)/bin

BUILD   = build
BIN     = $(OUT)/logrelay
SOURCES = src/main.cpp src/relay.cpp src/retry_io.cpp
HEADERS = src/relay.h src/retry_io.h

# The program: C++ without its runtime, on dietlibc, static, sections collected. dietlibc's
# start-up sets the stack protector's canary from AT_RANDOM. A packager's CPPFLAGS, CXXFLAGS and
# LDFLAGS come first and the program's own after them, so that a distribution's -O2 or
# -z relro cannot undo the size the program is built for.
DIET     ?= diet
PROGRAM_CXXFLAGS = -Os -std=gnu++20 -Wall -Wextra -Wshadow -fno-exceptions -fno-rtti \
                   -fno-asynchronous-unwind-tables -fno-unwind-tables \
                   -ffunction-sections -fdata-sections -fstack-protector-strong \
                   $($(ARCH).cxxflags)
PROGRAM_LDFLAGS  = -Wl,--gc-sections -Wl,-z,noseparate-code -Wl,--build-id=none \
                   $($(ARCH).ldflags)
PROGRAM_FLAGS    = $(CPPFLAGS) $(CXXFLAGS) $(PROGRAM_CXXFLAGS) $(LDFLAGS) $(PROGRAM_LDFLAGS)

# The targets by Debian architecture: the prefix of their tools when they are not the build
# machine's own, their own compile and link flags, and what runs their program on a machine of
# another kind. dietlibc applies no RELRO, so its padding is dropped at no cost. arm64, ppc64el
# and MIPS kernels may use 16 or 64 KiB pages, so ld aligns their segments to 64 KiB; laying
# arm64's out for that page size too keeps the file from being padded up to it. On ppc64el gcc
# reads the stack protector's canary from a thread-pointer slot that dietlibc never sets, so it
# is told to read dietlibc's global guard instead. dietlibc's objects are not marked for CET or
# BTI, so neither is the program and nothing enforces branch protection: the marks that Debian
# 13's packaging flags ask for (-fcf-protection, -mbranch-protection) are turned off again, and
# the package keeps the release's bytes.
ARCHES            = amd64 arm64 armel armhf i386 mips64el mipsel ppc64el s390x
amd64.tools       = x86_64-linux-gnu-
amd64.cxxflags    = -fcf-protection=none
amd64.ldflags     = -Wl,-z,norelro
amd64.emulator    = /usr/bin/qemu-x86_64
arm64.tools       = aarch64-linux-gnu-
arm64.cxxflags    = -mbranch-protection=none
arm64.ldflags     = -Wl,-z,norelro -Wl,-z,common-page-size=0x10000
arm64.emulator    = /usr/bin/qemu-aarch64
armel.tools       = arm-linux-gnueabi-
armel.emulator    = /usr/bin/qemu-arm
armhf.tools       = arm-linux-gnueabihf-
armhf.ldflags     = -Wl,-z,norelro
armhf.emulator    = /usr/bin/qemu-arm
i386.tools        = i686-linux-gnu-
i386.cxxflags     = -fcf-protection=none
i386.ldflags      = -Wl,-z,norelro
i386.emulator     = $(if $(filter amd64,$(HOST_ARCH)),,/usr/bin/qemu-i386)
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

# ARCH is the build machine's own unless named: built into build/ with the plain tools, as
# always. Every other target is a cross target, built into build/<arch>/ with its own tools.
# The cross targets are those of the others that the running Debian still has, as its package
# lists say; they are asked for when used, after the deps-* targets have fetched the lists.
HOST_ARCH   := $(shell dpkg --print-architecture 2>/dev/null)
OTHER_ARCHES = $(filter-out $(HOST_ARCH),$(ARCHES))
CROSS_ARCHES = $(filter-out $(HOST_ARCH),$(shell scripts/targets $(ARCHES)))
ARCH        ?= $(HOST_ARCH)
ifeq ($(ARCH),$(HOST_ARCH))
OUT       = $(BUILD)
else ifneq ($(filter $(ARCH),$(CROSS_ARCHES)),)
OUT       = $(BUILD)/$(ARCH)
TOOLS     = $($(ARCH).tools)
EMULATOR  = $($(ARCH).emulator)
else ifneq ($(filter $(ARCH),$(OTHER_ARCHES)),)
$(error ARCH=$(ARCH): this Debian release has no $(ARCH); its targets are $(HOST_ARCH) $(CROSS_ARCHES))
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
# The page as installed, its footer naming the version.
MANUAL  = $(BUILD)/logrelay.8

# What a packager may turn off: the install of missing tools before a target (a package build
# has them from its build dependencies and must not run apt-get), and the strip at install, for
# a distribution that strips, or keeps the symbols, itself.
INSTALL_DEPS     ?= 1
INSTALL_STRIPPED ?= 1
INSTALLED         = $(if $(filter 0,$(INSTALL_STRIPPED)),$(BIN),$(STRIPPED))

# The release: the tarball of the committed tree, each target's installed program, the note of
# the sources each was built from, the SBOM, and their sums, signed when SIGN names a gpg key.
DIST           = dist
DIST_NAME      = logrelay-$(VERSION)
TARBALL        = $(DIST)/$(DIST_NAME).tar.gz
RELEASE_ARCHES ?= $(HOST_ARCH) $(CROSS_ARCHES)
RELEASED       = $(DIST)/$(DIST_NAME)-$(ARCH)
RECORD         = $(call record_of,$(ARCH))
record_of      = $(BUILD)/$(if $(filter $(1),$(HOST_ARCH)),,$(1)/)logrelay.release.json
MANIFEST       = $(PYTHON) scripts/release-manifest
RELEASE_FILES  = $(RELEASE_ARCHES:%=$(DIST_NAME)-%) $(DIST_NAME)-SOURCES.txt $(DIST_NAME).cdx.json
# An unpacked tarball has no git to archive: its release is all but the tarball it came from.
IN_CHECKOUT    = $(filter $(CURDIR),$(shell git rev-parse --show-toplevel 2>/dev/null))
# The Debian package, built from the tarball in a tree of its own under build/.
DEB_VERSION    = $(shell dpkg-parsechangelog -l debian/changelog -S Version)
DEB_TREE       = $(BUILD)/deb-$(ARCH)

PYTHON ?= python3
# No test leaves compiled Python behind in the tree: a package's source would carry it.
export PYTHONDONTWRITEBYTECODE = 1
# pytest runs the unittest classes: in parallel over JOBS workers per variant, each row of a
# table still reported on its own. Most cases wait on the relay's own seconds rather than use a
# CPU, so a worker per CPU, between 3 and 6, keeps a small machine busy without starving the
# timed cases. JOBS=1 runs everything one after the other, for debugging.
NPROC  := $(shell nproc 2>/dev/null || echo 1)
JOBS   ?= $(shell n=$(NPROC); echo $$(( n < 3 ? 3 : n > 6 ? 6 : n )))
PYTEST ?= /usr/bin/python3 -m pytest
PYTEST_RUN = $(PYTEST) -q -p no:cacheprovider
E2E = $(PYTEST_RUN) $(if $(filter 1,$(JOBS)),,-n $(JOBS) --dist loadgroup) tests/e2e
# The soak: seeded random trials side by side for SOAK_SECONDS, SOAK_JOBS at once, against the
# program as make install installs it, built here, or the one LOGRELAY names. SOAK_SEED is the
# first trial's seed, and with SOAK_TRIALS=1 replays that trial alone.
SOAK_SECONDS ?= 60
SOAK_JOBS    ?= $(NPROC)
SOAK_ARGS     = --seconds $(SOAK_SECONDS) --jobs $(SOAK_JOBS) \
                $(if $(SOAK_SEED),--seed $(SOAK_SEED)) $(if $(SOAK_TRIALS),--trials $(SOAK_TRIALS))
SOAK          = /usr/bin/python3 tests/soak.py
# How the stages of check and check-cross run: side by side, each one's output shown whole. A
# cross stage is a whole e2e suite, much of it emulated and busy, so those run one per two CPUs.
STAGES       = $(if $(filter 1,$(JOBS)),-j1,-j -O)
CROSS_STAGES = $(if $(filter 1,$(JOBS)),-j1,-j$(shell n=$(NPROC); echo $$(( n < 4 ? 1 : n / 2 ))) -O)

.PHONY: all check check-unit check-e2e check-e2e-sanitized check-build check-containers lint \
        image demo bench soak soak-sanitized compare install uninstall clean cross check-cross \
        check-build-cross deps-build deps-check deps-lint deps-bench deps-cross deps-package \
        deps-release deps-containers \
        dist distcheck release deb $(ARCHES:%=release-%) \
        $(OTHER_ARCHES:%=cross-%) $(OTHER_ARCHES:%=check-cross-%)

all: $(BIN)

# The link map beside it, which the release's notes and SBOM are made from, leaves the program's
# bytes as they are.
$(BIN): $(SOURCES) $(HEADERS) Makefile | $(OUT)
	$(DIET) $(TOOLS)gcc $(PROGRAM_FLAGS) -Wl,-Map=$@.map -o $@ $(SOURCES)

$(TEST_OBJ)/%.o: tests/unit/%.cpp $(HEADERS) | $(TEST_OBJ)
	$(TEST_CXX) $(TEST_CXXFLAGS) -c -o $@ $<

$(TEST_OBJ)/%.o: src/%.cpp $(HEADERS) | $(TEST_OBJ)
	$(TEST_CXX) $(TEST_CXXFLAGS) -c -o $@ $<

$(UNIT_TESTS): $(UNIT_OBJECTS)
	$(TEST_CXX) $(TEST_CXXFLAGS) -o $@ $^ -lgtest -lgtest_main

$(MINIMAL_LOOP): bench/minimal_loop.cpp | $(BUILD)
	$(DIET) gcc $(PROGRAM_FLAGS) -o $@ $<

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
	$(DIET) $(TOOLS)gcc $(PROGRAM_FLAGS) -o $@ $<

$(SANITIZED_BIN): $(SANITIZED_OBJECTS)
	$(TEST_CXX) $(TEST_CXXFLAGS) -o $@ $^

$(MANUAL): $(MANPAGE) VERSION | $(BUILD)
	sed 's/^\.Os logrelay$$/.Os logrelay $(VERSION)/' $(MANPAGE) >$@

$(sort $(BUILD) $(OUT)) $(TEST_OBJ):
	mkdir -p $@

# Every cross target: `make cross`, or one of them with `make ARCH=<arch>`.
cross: $(CROSS_ARCHES:%=cross-%)

$(OTHER_ARCHES:%=cross-%): cross-%:
	@$(MAKE) --no-print-directory ARCH=$* all

# What each purpose needs, installed when missing: see scripts/install-deps.
deps-build deps-check deps-lint deps-bench deps-cross deps-package deps-release \
deps-containers: deps-%:
	@$(if $(filter 0,$(INSTALL_DEPS)),:,scripts/install-deps $*)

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

$(OTHER_ARCHES:%=check-cross-%): check-cross-%:
	@$(MAKE) --no-print-directory ARCH=$* check-e2e

check-build-cross:
	LOGRELAY_TARGETS="$(HOST_ARCH) $(CROSS_ARCHES)" $(PYTEST_RUN) tests/build

# logrelay's image, labelled with this version and commit, -dirty if the tree has changes (and
# IMAGE_SOURCE, where its source is published). Under podman every date in it is the last
# commit's, so that two builds of one commit give one image; docker's builder has no such
# setting. Labels and dates on the command line do not change podman's cache keys, so it
# builds afresh. ENGINE=docker builds it with docker; IMAGE_FLAGS adds flags.
ENGINE ?= podman
IMAGE_SOURCE ?=
image:
	@$(if $(IN_CHECKOUT),:,echo "make image: the commit comes from git, and this is no" \
	    "checkout of logrelay's own" >&2; exit 2)
	$(ENGINE) build -t logrelay --label org.opencontainers.image.version=$(VERSION) \
	    --label org.opencontainers.image.revision=$$(git rev-parse HEAD)$$(git diff --quiet \
	        HEAD || echo -dirty) \
	    $(if $(IMAGE_SOURCE),--label 'org.opencontainers.image.source=$(IMAGE_SOURCE)') \
	    $(if $(filter podman,$(notdir $(ENGINE))),--no-cache --timestamp $$(git log -1 --format=%ct)) \
	    $(IMAGE_FLAGS) .

# logrelay's image and the container examples, built and stopped under podman and docker, and
# the unit example under systemd as PID 1 in booted Debian roots: a stage of its own, as its
# builds fetch packages with apt and it takes minutes. Each engine and each root is a class of
# its own, and the classes run side by side.
check-containers: deps-containers $(STRIPPED)
	LOGRELAY=$(STRIPPED) LOGRELAY_CONTAINERS=1 $(PYTEST_RUN) -n 4 --dist loadscope \
	    tests/e2e/test_containers.py tests/e2e/test_systemd_boot.py

# A program that LOGRELAY names is soaked as it is; otherwise the one for ARCH is built first.
soak: deps-build $(if $(LOGRELAY),,$(TESTED))
	$(if $(and $(EMULATOR),$(if $(LOGRELAY),,1)),LOGRELAY_EMULATED=1 )$(SOAK) \
	    --logrelay $(or $(LOGRELAY),$(TESTED)) $(SOAK_ARGS)

soak-sanitized: deps-build $(SANITIZED_BIN)
	LOGRELAY_SANITIZED=1 $(SOAK) --logrelay $(SANITIZED_BIN) $(SOAK_ARGS)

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
	@$(MAKE) -s --no-print-directory $(INSTALLED) $(MANUAL)
	install -d $(DESTDIR)$(BINDIR) $(DESTDIR)$(MANDIR)
	install -m 755 $(INSTALLED) $(DESTDIR)$(BINDIR)/logrelay
	install -m 644 $(MANUAL) $(DESTDIR)$(MANDIR)/logrelay.8

uninstall:
	rm -f $(DESTDIR)$(BINDIR)/logrelay $(DESTDIR)$(MANDIR)/logrelay.8

# The tarball holds the committed tree, whatever the work tree holds, and has the same bytes from
# any clone at any time: git archive gives every file the commit's time, the modes are pinned
# against a tar.umask of the user's, line ends against core.autocrlf, and gzip -n stores neither
# name nor time. debian/ stays out of it (.gitattributes).
dist:
	@mkdir -p $(DIST)
	@test -z "$$(git status --porcelain 2>/dev/null)" || \
	    echo "make dist: what is not committed is not in $(TARBALL)" >&2
	git -c tar.umask=0022 -c core.autocrlf=false archive --format=tar \
	    --prefix=$(DIST_NAME)/ -o $(TARBALL:.gz=) HEAD
	gzip -9nf $(TARBALL:.gz=)

# The tarball unpacked where no git checkout is around it: it builds, passes every test, installs
# and uninstalls, and make clean leaves exactly what was unpacked.
distcheck: dist
	@set -e; top=$$(mktemp -d); trap 'chmod -R u+w "$$top"; rm -rf "$$top"' EXIT; \
	tar -xzf $(TARBALL) -C "$$top"; tree=$$top/$(DIST_NAME); \
	(cd "$$top" && find $(DIST_NAME) | LC_ALL=C sort) >"$$top/unpacked"; \
	$(MAKE) --no-print-directory -C "$$tree" check; \
	$(MAKE) --no-print-directory -C "$$tree" install DESTDIR="$$top/staged"; \
	$(MAKE) --no-print-directory -C "$$tree" uninstall DESTDIR="$$top/staged"; \
	test -z "$$(find "$$top/staged" -type f)" || { echo "uninstall left files" >&2; exit 1; }; \
	$(MAKE) --no-print-directory -C "$$tree" clean; \
	(cd "$$top" && find $(DIST_NAME) | LC_ALL=C sort) | diff -u "$$top/unpacked" - || \
	    { echo "make clean did not restore the unpacked tree" >&2; exit 1; }; \
	echo "distcheck: $(TARBALL) builds, passes its tests, installs and cleans up"

# Each target's program as installed, under its Debian architecture's name, what each was built
# from, and the sums of all.
release: deps-release
	@$(MAKE) --no-print-directory $(if $(IN_CHECKOUT),dist) $(RELEASE_ARCHES:%=release-%)
	$(MANIFEST) write --dist $(DIST) --version $(VERSION) --tarball $(notdir $(TARBALL)) \
	    $(foreach a,$(RELEASE_ARCHES),$(call record_of,$(a)))
	cd $(DIST) && rm -f SHA256SUMS.asc && \
	    sha256sum $(if $(IN_CHECKOUT),$(notdir $(TARBALL))) $(RELEASE_FILES) >SHA256SUMS
	$(if $(SIGN),gpg --batch --yes --armor --local-user "$$SIGN" --detach-sign $(DIST)/SHA256SUMS)
	@cat $(DIST)/SHA256SUMS

$(ARCHES:%=release-%): release-%:
	@$(MAKE) --no-print-directory ARCH=$* $(DIST)/$(DIST_NAME)-$* $(call record_of,$*)

# What went into this target's program, from its link map and dpkg, for the note and the SBOM.
$(RECORD): $(STRIPPED)
	$(MANIFEST) record --arch $(ARCH) --map $(BIN).map --compiler $(TOOLS)gcc \
	    --sources $(SOURCES) -- $(PROGRAM_FLAGS) >$@.tmp && mv $@.tmp $@

$(RELEASED): $(STRIPPED)
	install -D -m 755 $< $@

# The Debian package, built as a distribution builds it: from the tarball as its orig tarball,
# with debian/ beside it, and none of this make's settings leaking into the package's own makes.
# For another target: cross-built, its tests left out as they cannot run here.
deb: deps-package
	@$(MAKE) --no-print-directory dist
	rm -rf $(DEB_TREE)
	mkdir -p $(DEB_TREE)
	cp $(TARBALL) $(DEB_TREE)/logrelay_$(VERSION).orig.tar.gz
	tar -xzf $(TARBALL) -C $(DEB_TREE)
	cp -R debian $(DEB_TREE)/$(DIST_NAME)/
	cd $(DEB_TREE)/$(DIST_NAME) && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL \
	    $(if $(TOOLS),CC=$(TOOLS)gcc DEB_BUILD_PROFILES="cross nocheck" \
	    DEB_BUILD_OPTIONS="$(strip $(DEB_BUILD_OPTIONS) nocheck)") \
	    dpkg-buildpackage --no-sign $(if $(TOOLS),--host-arch=$(ARCH) -B)
	cp $(addprefix $(DEB_TREE)/,$(if $(TOOLS),,logrelay_$(VERSION).orig.tar.gz \
	    logrelay_$(DEB_VERSION).dsc logrelay_$(DEB_VERSION).debian.tar.xz) \
	    logrelay_$(DEB_VERSION)_$(ARCH).deb logrelay_$(DEB_VERSION)_$(ARCH).changes \
	    logrelay_$(DEB_VERSION)_$(ARCH).buildinfo) $(DIST)/

clean:
	rm -rf $(BUILD)
	find . -name __pycache__ -type d -prune -exec rm -rf {} +
