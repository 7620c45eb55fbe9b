# make demo   set up (once), build, install and run the tour
# make demo-cluster  examples/tour.py's whole-list workload on a local Dask cluster
# make test   set up (once), build, install, run the C++ and Python tests
#             (PYTEST_ARGS='-k NAME tests/FILE.py' for pytest's arguments)
# make docs   the API reference and the documentation site (build/docs/html);
#             make check-docs opens it in headless Chromium
# make check-source  the README's source builds (with and without build
#             isolation) run as written, in fresh environments, and tested
# make wheel  the binary wheels, x86-64 and aarch64, in dist/ (and the
#             cp314t one for x86-64 where a free-threaded CPython 3.14 is at
#             hand)
# make oldglibc-root  the Debian 12 root (and its CPython 3.14) on which
#             make check-wheel also tests the wheel
# make aarch64-root  the Debian sid arm64 root in which make check-wheel also
#             tests the aarch64 wheel, under qemu-aarch64
# make test-ft  the C++ tests and the Python tests against a free-threaded
#             CPython 3.14 (tools/ft says where it comes from)
#
# Every command runs through tools/sandbox: inside a Debian sid root with
# Python 3.14, or directly where a python3.14 with headers is on PATH.

RUN    := tools/sandbox run
# Packages beyond tools/packages.txt, for the targets that use them; each list
# is installed once, and again when it changes.
EXTRA  := tools/sandbox provision-extra
FT     := tools/ft
PYTHON := .venv/bin/python
BUILD  := build/dev

.PHONY: demo demo-cluster test test-ft build check-source wheel check-wheel oldglibc-root aarch64-root check-compilers check-oldest-gcc bench bench-packages docs check-docs check-asan check-tsan check-leaks check-valgrind soak clean

demo: build
	$(RUN) $(PYTHON) examples/tour.py

# 3 x 10^9 points on four local worker processes, about a minute; pass
# POINTS=n for another size.
demo-cluster: build
	$(RUN) $(PYTHON) examples/cluster.py $(if $(POINTS),--points $(POINTS))

# PYTEST_ARGS: pytest's arguments for make test, as shell words
# (make test PYTEST_ARGS='-k rotate tests/test_quat.py'). They are handed over
# as text, in pytest's own PYTEST_ADDOPTS, which pytest splits into words
# itself: neither make nor a shell expands them, so they cannot run a command.
# Without them pytest runs as configured (pyproject.toml), the whole suite.
override PYTEST_ARGS := $(value PYTEST_ARGS)
unexport PYTEST_ARGS

test: build
	$(RUN) ctest --test-dir $(BUILD) --output-on-failure --no-tests=error
	$(RUN) $(if $(PYTEST_ARGS),env PYTEST_ADDOPTS='$(subst ','\'',$(PYTEST_ARGS))') $(PYTHON) -m pytest
	$(RUN) $(PYTHON) tools/stubtest.py spatium --allowlist tools/stubtest-allowlist.txt
	$(RUN) $(PYTHON) -m mypy --strict examples/

# The same against a free-threaded CPython 3.14, in .venv-ft and build/ft:
# SPATIUM_FT_PYTHON names one, or SPATIUM_CPYTHON_SOURCE a CPython 3.14 source
# tree to build it from, once, into SPATIUM_FT_PREFIX (the default places are
# in tools/places; the README's table of environment variables lists them all).
test-ft:
	$(FT) run tools/check-ft

# Where a free-threaded CPython 3.14 is at hand (named, or built before), the
# wheel targets do the same for its cp314t wheel; they never build one.
# FT_WHEEL=0 leaves the cp314t wheel out (CI, which tests 3.14t with test-ft).
FT_WHEEL ?= 1
HAVE_FT = [ "$(FT_WHEEL)" = 1 ] && $(FT) find >/dev/null
NO_FT   = echo "$@: no cp314t wheel (FT_WHEEL=0, or no free-threaded CPython 3.14 here: see make test-ft)"

# Wheels that install without a compiler on glibc 2.28 and newer, for x86-64
# and aarch64 (cross-compiled; it is compared with the x86-64 one): built by
# Zig's clang for that glibc with LLVM's libc++ linked in, with a libtbb built
# the same way grafted by auditwheel (tools/zig fetches the toolchain and
# builds oneTBB for each architecture, once).
# REFERENCE names a module built from this tree by the default compiler
# (build/dev/spatium*.so after make test), which the wheel's and the oldest
# GCC's builds are then compared with instead of one built for the purpose.
ZIG := tools/zig
wheel: .venv/ready
	$(EXTRA) tools/packages-wheel.txt
	$(ZIG) run tools/make-wheel $(if $(REFERENCE),--reference '$(REFERENCE)')
	$(ZIG) --arch aarch64 run tools/make-wheel $(if $(REFERENCE),--reference '$(REFERENCE)')
	@if $(HAVE_FT); then $(ZIG) run-ft tools/make-wheel --ft; else rm -f dist/spatium_geom-*-cp314t-*.whl; $(NO_FT); fi
	$(RUN) tools/check-metadata dist/spatium_geom-*.whl

# That wheel in a fresh virtual environment with no compiler on PATH, and the
# whole suite against it: in the sid root, and on Debian 12 (glibc 2.36) where
# its root and CPython 3.14 have been built (make oldglibc-root; the targets
# never build them); the cp314t wheel likewise in the sid root. SID_SUITE=0
# installs and loads it in the sid root without the suite where Debian 12
# runs it (CI). The aarch64 wheel is tested in the arm64 root under
# emulation, where that root has been built (make aarch64-root; the target
# never builds it): its table of results and its pickles against the x86-64
# wheel's, and the tests of the pool, views, copies and pickles, or those
# AARCH64_TESTS names (file names in tests/, CI's shorter list).
OLD := tools/oldglibc
ARM := tools/aarch64
SID_SUITE ?= 1
AARCH64_TESTS ?=
check-wheel: wheel
	@if [ "$(SID_SUITE)" = 0 ] && $(OLD) find >/dev/null; then $(RUN) tools/check-wheel --no-suite; else $(RUN) tools/check-wheel; fi
	@if $(ARM) find >/dev/null; then $(ARM) run env AARCH64_TESTS='$(AARCH64_TESTS)' tools/check-wheel --aarch64; else \
		echo "$@: NOT RUN on aarch64: no arm64 root here; make aarch64-root builds it once"; fi
	@if $(OLD) find >/dev/null; then $(OLD) run tools/check-wheel --old; else \
		echo "$@: NOT RUN on Debian 12: no bookworm root with a CPython 3.14 here; make oldglibc-root SPATIUM_CPYTHON_SOURCE=/path/to/Python-3.14.x builds them once"; fi
	@if $(HAVE_FT); then $(FT) run tools/check-wheel --ft; else $(NO_FT); fi

# The Debian 12 root and its CPython 3.14, built once from the source tree
# SPATIUM_CPYTHON_SOURCE names (tools/oldglibc).
oldglibc-root:
	$(OLD) build

# The Debian sid arm64 root (Python 3.14, numpy, pytest, hypothesis), built
# once, and qemu-user in the sid root (tools/aarch64).
aarch64-root:
	$(ARM) build

# The README's two source builds, each run as written in a fresh virtual
# environment and HOME in the sid root, and the module each installs tested
# (tools/check-source): without build isolation and with no package index,
# on Debian's scikit-build-core; and `pip install .` with build isolation,
# the index stood in for by the pinned backend wheels of
# tools/requirements-build.txt, which the host's pip fetches once into
# SPATIUM_BACKEND_WHEELS.
BACKEND_WHEELS := $(or $(SPATIUM_BACKEND_WHEELS),$(shell . tools/places && echo "$$SPATIUM_BACKEND_WHEELS"))
check-source: .venv/ready
	tools/ft-wheels $(BACKEND_WHEELS) tools/requirements-build.txt cp314 2.40
	SPATIUM_BIND=$(BACKEND_WHEELS) $(RUN) env SPATIUM_BACKEND_WHEELS=$(BACKEND_WHEELS) tools/check-source

# Every supported compiler builds the module, passes the suite and exports the
# same symbols and record bytes as the newest GCC.
check-compilers: .venv/ready
	$(EXTRA) tools/packages-oldest-gcc.txt
	$(EXTRA) tools/packages-compilers.txt
	$(RUN) tools/check-compilers --suite

# The same for the oldest supported GCC alone (CI, with REFERENCE).
check-oldest-gcc: .venv/ready
	$(EXTRA) tools/packages-oldest-gcc.txt
	$(RUN) tools/check-compilers --suite $(if $(REFERENCE),--against '$(REFERENCE)') g++-13

# The whole suite against a build instrumented with ASan and UBSan.
check-asan: .venv/ready
	$(RUN) tools/check-asan

# The module built with ThreadSanitizer against a free-threaded CPython 3.14
# built with it (SPATIUM_TSAN_PYTHON, or SPATIUM_CPYTHON_SOURCE to build one
# once into SPATIUM_TSAN_PREFIX) and a oneTBB built with it (from
# SPATIUM_TBB_SOURCE into SPATIUM_TSAN_TBB_PREFIX), and the thread tests
# against them; TESTS="..." runs other tests instead.
check-tsan:
	$(FT) --tsan run tools/check-tsan $(TESTS)

# The suite under the debug interpreter, each test repeated to catch leaks.
check-leaks: .venv/ready
	$(EXTRA) tools/packages-leaks.txt
	$(RUN) tools/check-leaks

# A smoke subset under valgrind's memcheck.
check-valgrind: build
	$(EXTRA) tools/packages-valgrind.txt
	$(RUN) tools/check-valgrind

# Every API in a loop; resident memory must stop growing after warm-up.
soak: build
	$(RUN) $(PYTHON) tools/soak.py --seconds 60

# The API reference docs/api.md, from the built module's records and
# docs/descriptions.txt; then the site (docs/site, which includes it) in
# build/docs/html, by Debian's Sphinx, MyST parser and Furo theme
# (tools/packages-docs.txt), any warning an error.
docs: build
	$(RUN) $(PYTHON) tools/api.py docs $(wildcard $(BUILD)/spatium*.so) docs/descriptions.txt docs/api.md
	$(EXTRA) tools/packages-docs.txt
	rm -rf build/docs
	$(RUN) $(PYTHON) -m sphinx -W --keep-going -q -b html docs/site build/docs/html

# That site in headless Chromium: every page renders and the search finds a
# member (tools/check-docs); installs Chromium first
# (tools/packages-docs-browser.txt).
check-docs: docs
	$(EXTRA) tools/packages-docs-browser.txt
	$(RUN) tools/check-docs

build: .venv/ready
	$(RUN) $(PYTHON) -m pip install --quiet --no-build-isolation --no-deps \
		--config-settings=build-dir=$(BUILD) \
		--config-settings=cmake.define.SPATIUM_BUILD_TESTS=ON .

# Every benchmark suite in one run on this machine, which the report's header
# names; writes benchmarks/report.md, its plots and results.json together. The
# packages only the benchmarks use (valgrind's callgrind among them) are
# installed first (once). The threads suite's scalar loops also run under a
# free-threaded interpreter that imports a spatium built for it: the one
# SPATIUM_FT_PYTHON names, else .venv-ft's where make test-ft made it (with
# the module make test-ft last installed there). tools/ft makes either one
# visible inside the build environment, which otherwise starts with a clean
# environment and sees only the checkout.
bench: build bench-packages
ifneq ($(SPATIUM_FT_PYTHON),)
	$(FT) run $(PYTHON) benchmarks/report.py
else ifneq ($(wildcard .venv-ft/bin/python),)
	$(FT) run env SPATIUM_FT_PYTHON=.venv-ft/bin/python $(PYTHON) benchmarks/report.py
else
	$(RUN) $(PYTHON) benchmarks/report.py
endif

bench-packages: .venv/ready
	$(EXTRA) tools/packages-bench.txt
	$(EXTRA) tools/packages-valgrind.txt
	$(RUN) tools/install-bench-packages

.venv/ready: tools/packages.txt tools/requirements-host.txt tools/sandbox tools/make-venv
	$(RUN) tools/make-venv
	touch $@

clean:
	rm -rf build dist .venv .venv-ft .venv-tsan
