# The release, the check of its tarball, and the Debian package; included by the Makefile,
# whose names it uses. What each writes, and how it keeps its bytes: CONTRIBUTING.md, Releasing.

# The tarball of the committed tree, each target's program as installed, dietlibc's source
# package, the note of the sources each was built from, the SBOM, and their sums, signed when
# SIGN names a gpg key.
DIST           = dist
DIST_NAME      = logrelay-$(VERSION)
TARBALL        = $(DIST)/$(DIST_NAME).tar.gz
RELEASE_ARCHES ?= $(HOST_ARCH) $(CROSS_ARCHES)
RELEASED       = $(DIST)/$(DIST_NAME)-$(ARCH)
record_of      = $(BUILD)/$(1)/logrelay.release.json
RECORD         = $(call record_of,$(ARCH))
MANIFEST       = $(PYTHON) release/release-manifest
RELEASE_FILES  = $(RELEASE_ARCHES:%=$(DIST_NAME)-%) $(DIST_NAME)-SOURCES.txt $(DIST_NAME).cdx.json \
                 $(OCI_ARCHIVE)
# The names of dietlibc's source files that the release carries, as scripts/dietlibc copied them.
DIETLIBC_SOURCE = $(BUILD)/dietlibc-source
# The build provenance: every file the release is made of is its subject, and SHA256SUMS sums
# them and it.
SUBJECTS       = $(if $(IN_CHECKOUT),$(notdir $(TARBALL))) $(RELEASE_FILES) \
                 $$(cat $(abspath $(DIETLIBC_SOURCE)))
ATTESTATION    = $(DIST_NAME).intoto.jsonl
export SIGN
# The Debian package is built from the tarball, in a tree of its own.
DEB_TREE       = $(BUILD)/deb-$(ARCH)

.PHONY: dist distcheck release $(ARCHES:%=release-%) release-oci check-registry record reprotest deb

# The committed tree, whatever the work tree holds, with the same bytes from any clone at any
# time: git's times, and modes, line ends and gzip's header pinned. debian/ stays out of it.
dist:
	@mkdir -p $(DIST)
	@test -z "$$(git status --porcelain 2>/dev/null)" || \
	    echo "make dist: what is not committed is not in $(TARBALL)" >&2
	git -c tar.umask=0022 -c core.autocrlf=false archive --format=tar \
	    --prefix=$(DIST_NAME)/ -o $(TARBALL:.gz=) HEAD
	gzip -9nf $(TARBALL:.gz=)

distcheck: dist
	release/distcheck "$(MAKE)" $(TARBALL) $(DIST_NAME)

release: deps-release
	@$(MAKE) --no-print-directory $(if $(IN_CHECKOUT),dist) $(RELEASE_ARCHES:%=release-%)
	@mkdir -p $(BUILD)
	scripts/dietlibc fetch $(DIST) >$(DIETLIBC_SOURCE)
	@$(MAKE) --no-print-directory release-oci
	$(MANIFEST) write --dist $(DIST) --version $(VERSION) --tarball $(notdir $(TARBALL)) \
	    $(foreach a,$(RELEASE_ARCHES),$(call record_of,$(a))) \
	    --dietlibc-source $$(cat $(DIETLIBC_SOURCE)) --oci $(OCI_ARCHIVE)
	$(MANIFEST) attest --dist $(DIST) --version $(VERSION) --build-command "make release" \
	    $(foreach a,$(RELEASE_ARCHES),$(call record_of,$(a))) --subjects $(SUBJECTS) \
	    --oci $(OCI_ARCHIVE)
	cd $(DIST) && rm -f SHA256SUMS.asc && sha256sum $(SUBJECTS) $(ATTESTATION) >SHA256SUMS
	$(if $(SIGN),gpg --batch --yes --armor --local-user "$$SIGN" --detach-sign $(DIST)/SHA256SUMS)
	@cat $(DIST)/SHA256SUMS

# Every released program, the machine's own too, links the dietlibc built from the source that
# the release carries, so that its files alone make it again.
$(ARCHES:%=release-%): release-%:
	@$(MAKE) --no-print-directory ARCH=$* DIETLIBC=source $(DIST)/$(DIST_NAME)-$* \
	    $(call record_of,$*)

# The programs as one OCI image index, an image for each (release/oci-layout). A target that
# this machine cannot build has no program and so no image: each such is named, and why.
OCI_ARCHIVE = $(DIST_NAME).oci.tar
release-oci:
	release/oci-layout --dist $(DIST) --version $(VERSION) --out $(OCI_ARCHIVE) \
	    $(foreach a,$(RELEASE_ARCHES),$(call record_of,$(a))) \
	    --dietlibc-source $$(cat $(DIETLIBC_SOURCE))
	@$(foreach a,$(filter-out $(HOST_ARCH) $(CROSS_ARCHES),$(ARCHES)),echo "make release:" \
	    "$(OCI_ARCHIVE) has no image for $(a): $$(scripts/targets --why $(a))" >&2;)

# The index in a real registry, used as doc/containers.md says: of the release in dist/.
check-registry: deps-containers
	@test -f $(DIST)/$(OCI_ARCHIVE) || { echo "make check-registry: no $(DIST)/$(OCI_ARCHIVE)," \
	    "which make release writes" >&2; exit 2; }
	LOGRELAY_CONTAINERS=1 LOGRELAY_RELEASE=$(abspath $(DIST)) $(PYTEST) -q tests/e2e/test_registry.py

# What went into this target's program, from its link map and dpkg, and for a dietlibc built
# here, from its pin, for the note and the SBOM.
$(RECORD): $(STRIPPED_BIN)
	$(MANIFEST) record --arch $(ARCH) --map $(BIN).map --compiler $(TOOLS)gcc --diet $(DIET) \
	    $(if $(DIETLIBC_BUILT),--built-dietlibc $(DIETLIBC_BUILD)/$(ARCH) \
	        $$(scripts/dietlibc version)) \
	    --sources $(SOURCES) -- $(PROGRAM_FLAGS) >$@.tmp && mv $@.tmp $@

$(RELEASED): $(STRIPPED_BIN)
	install -D -m 755 $< $@

# The release in dist/, cut at HEAD, recorded under releases/<version>/ for committing.
record:
	$(PYTHON) release/release-record write --dist $(DIST)

# The release of the host's target, and then of one cross target, of a clone of HEAD, each made
# twice by reprotest, which varies all it can between the two builds; diffoscope shows what
# differs. dietlibc's source is an input, not something built: apt fetches it once, before, into
# the cache, as apt cannot drop its rights in the namespace of a varied build, and dpkg-source
# unpacks it into the clone's build/, as it cannot set its files' times under faketime's clock;
# every build then compiles that tree. The variations left out, and why: CONTRIBUTING.md,
# Releasing.
REPROTEST_CROSS ?= $(firstword $(CROSS_ARCHES))
REPROTEST_CACHE  = $(eval REPROTEST_CACHE := $(shell scripts/cache-dir))$(REPROTEST_CACHE)
reprotest_of     = cd $(BUILD)/reprotest/src && reprotest --store-dir ../differences-$(1) \
                       --variations=+all,-user_group \
                       'LOGRELAY_CACHE=$(REPROTEST_CACHE) make release INSTALL_DEPS=0 \
                           RELEASE_ARCHES=$(1)' 'dist/*'
reprotest: deps-reprotest
	rm -rf $(BUILD)/reprotest
	git clone -q --no-hardlinks . $(BUILD)/reprotest/src
	LOGRELAY_CACHE=$(REPROTEST_CACHE) scripts/dietlibc unpack $(BUILD)/reprotest/src/$(BUILD)/dietlibc
	$(call reprotest_of,$(HOST_ARCH))
	$(if $(REPROTEST_CROSS),$(call reprotest_of,$(REPROTEST_CROSS)))

deb: deps-package
	@$(MAKE) --no-print-directory dist
	release/build-deb --tarball $(TARBALL) --version $(VERSION) --arch $(ARCH) \
	    --tree $(DEB_TREE) --into $(DIST) $(if $(TOOLS),--cross $(TOOLS))
