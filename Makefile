# Top-level entry points. Every target first installs the Debian packages it
# needs and nothing more (scripts/deps GROUP...), then builds Release into
# build/ (scripts/build: configured once, one line per step on a terminal).
#
#   make                      build build/zelk
#   make run ARGS='...'       build, then run zelk with those words
#   make test                 build and run every test (CTest)
#   make demo                 a short zelk session against zelk-gateway on this machine
#   make check                the test suite again under AddressSanitizer + UBSan
#   make fuzz                 run each fuzz target for FUZZ_SECONDS (default 60)
#   make bench                benchmarks against baselines; writes docs/performance.md
#   make install              install zelk and zelk-gateway under PREFIX (default /usr/local),
#                             honouring DESTDIR
#   make uninstall            remove what make install put under PREFIX (and DESTDIR)
#   make package              build/zelk_<version>-<revision>_<arch>.deb (the client) and
#                             build/zelk-gateway_<version>-<revision>_<arch>.deb (the server),
#                             made by debhelper (debian/), checked with lintian and hardening-check
#   make reproducible         build the packages twice from this commit and compare
#   make windows              cross-build build-windows/zelk.exe (MinGW-w64)
#   make windows-test         the Windows build's tests under Wine
#   make windows-package      build-windows/zelk-<version>-windows-amd64.zip
BUILD_DIR ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
export BUILD_DIR JOBS

.PHONY: all build run test demo check fuzz bench install uninstall package reproducible windows windows-test \
	windows-package clean

all: build

build:
	@scripts/deps build
	@scripts/build zelk

# Quiet when nothing needs building, so that the words printed are zelk's.
run:
	@scripts/deps build
	@scripts/build --quiet zelk
	@./$(BUILD_DIR)/zelk $(ARGS)

# Every test but the reproducibility of the package, which builds it twice
# from fresh clones (make reproducible).
test:
	@scripts/deps build gateway test openapi
	@scripts/build --tests --gateway all
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) -LE reproducible

# zelk and zelk-gateway are built first (scripts/build --gateway).
demo:
	@scripts/deps build gateway
	@scripts/demo

check:
	@scripts/deps build gateway test openapi
	@scripts/check

fuzz:
	@scripts/deps build gateway fuzz
	@scripts/fuzz

bench:
	@scripts/deps build gateway bench
	@scripts/bench

# The manual pages and the shell completions are generated from the program
# (target zelk_docs, which brings zelk-gateway and its page too) and
# installed with it. scripts/install keeps the list of what it installed in
# PREFIX/share/zelk/install-manifest, which make uninstall reads (CMake's
# own list in the build directory is rewritten by every install from it,
# DESTDIR stagings and the package's included).
install:
	@scripts/deps build gateway
	@scripts/build --gateway zelk zelk_docs
	@PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" scripts/install

uninstall:
	@PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" scripts/install --uninstall

# The packages (dpkg-buildpackage, which builds nothing more once
# scripts/build has), checked with lintian, and their programs with
# hardening-check.
package:
	@scripts/deps build gateway package
	@scripts/build --gateway zelk zelk_docs
	@scripts/package $(BUILD_DIR)
	@lintian --fail-on error,warning --info --pedantic $(BUILD_DIR)/zelk_*.deb $(BUILD_DIR)/zelk-gateway_*.deb
	@bash tests/packaging/hardening_test.sh $(BUILD_DIR) zelk zelk-gateway

reproducible:
	@scripts/deps build gateway package
	@bash tests/packaging/reproducible_test.sh

# Windows: cross-built with MinGW-w64 into build-windows/ (scripts/build
# --windows), tested under Wine. The tests and the package also use the
# Linux build in build/: its end-to-end tests run against zelk.exe, and its
# completion generator writes the PowerShell script.
WINDOWS_BUILD_DIR ?= build-windows
export WINDOWS_BUILD_DIR

windows:
	@scripts/deps build windows
	@BUILD_DIR=$(WINDOWS_BUILD_DIR) scripts/build --windows zelk

windows-test:
	@scripts/deps build test windows
	@BUILD_DIR=$(WINDOWS_BUILD_DIR) scripts/build --windows --tests zelk zelk_tests
	@scripts/build --tests zelk zelk_tests gen_completion
	@scripts/windows-test

windows-package:
	@scripts/deps build windows
	@BUILD_DIR=$(WINDOWS_BUILD_DIR) scripts/build --windows zelk
	@scripts/build gen_completion
	@scripts/windows-package

clean:
	rm -rf $(BUILD_DIR) build-*
