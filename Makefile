# Top-level entry points. Every target first installs the Debian packages it
# needs and nothing more (scripts/deps GROUP...), then builds Release into
# build/ (scripts/build: configured once, one line per step on a terminal).
#
#   make                      build build/zelk
#   make run ARGS='...'       build, then run zelk with those words
#   make test                 build and run every test (CTest)
#   make check                the test suite again under AddressSanitizer + UBSan
#   make fuzz                 run each fuzz target for FUZZ_SECONDS (default 60)
#   make bench                benchmarks against baselines; writes docs/performance.md
#   make install              install under PREFIX (default /usr/local), honouring DESTDIR
#   make package              build/zelk_<version>-<revision>_<arch>.deb, checked with lintian
#                             and hardening-check
#   make reproducible         build the package twice from this commit and compare
BUILD_DIR ?= build
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
export BUILD_DIR JOBS

.PHONY: all build run test check fuzz bench install package reproducible clean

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
	@scripts/deps build test
	@scripts/build --tests all
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) -LE reproducible

check:
	@scripts/deps build test
	@scripts/check

fuzz:
	@scripts/deps build fuzz
	@scripts/fuzz

bench:
	@scripts/deps build bench
	@scripts/bench

# The manual page and the shell completions are generated from the program
# (target zelk_docs) and installed with it.
install:
	@scripts/deps build
	@scripts/build zelk zelk_docs
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX)

# The package, checked with lintian, and its program with hardening-check.
package:
	@scripts/deps build package
	@scripts/build zelk zelk_docs
	@scripts/package $(BUILD_DIR)
	@lintian --fail-on error,warning --info --pedantic $(BUILD_DIR)/zelk_*.deb
	@bash tests/packaging/hardening_test.sh $(BUILD_DIR)

reproducible:
	@scripts/deps build package
	@bash tests/packaging/reproducible_test.sh

clean:
	rm -rf $(BUILD_DIR) build-*
