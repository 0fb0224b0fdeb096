# Top-level entry points. Every target first installs what is missing
# (scripts/deps) and configures a Release build in build/.
#
#   make                      build build/zelk
#   make run ARGS='...'       build, then run zelk with those words
#   make test                 build and run every test (CTest)
#   make demo                 a short zelk session against zelk-gateway on this machine
#   make check                the test suite again under AddressSanitizer + UBSan
#   make fuzz                 run each fuzz target for FUZZ_SECONDS (default 60)
#   make bench                benchmarks against baselines; writes docs/performance.md
#   make install              install under PREFIX (default /usr/local), honouring DESTDIR
#   make package              build a Debian package with CPack
BUILD_DIR ?= build
PREFIX ?= /usr/local
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CACHE := $(BUILD_DIR)/CMakeCache.txt

.PHONY: all deps build run test demo check fuzz bench install package clean

all: build

deps:
	@scripts/deps

$(CACHE): | deps
	@cmake -S . -B $(BUILD_DIR) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Release >/dev/null

build: deps $(CACHE)
	@cmake --build $(BUILD_DIR) --target zelk -j $(JOBS)

# The build's own output is shown only when it fails, so that the words
# printed are zelk's.
run: deps $(CACHE)
	@cmake --build $(BUILD_DIR) --target zelk -j $(JOBS) >$(BUILD_DIR)/run-build.log 2>&1 || { cat $(BUILD_DIR)/run-build.log >&2; exit 1; }
	@./$(BUILD_DIR)/zelk $(ARGS)

test: deps $(CACHE)
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

demo: deps
	@BUILD_DIR=$(BUILD_DIR) JOBS=$(JOBS) scripts/demo

check: deps
	@scripts/check

fuzz: deps
	@scripts/fuzz

bench: deps
	@scripts/bench

# The manual page and the shell completions are generated from the program
# (target zelk_docs) and installed with it.
install: build
	@cmake --build $(BUILD_DIR) --target zelk_docs -j $(JOBS)
	@cmake --install $(BUILD_DIR) --prefix $(PREFIX)

package: build
	@cmake --build $(BUILD_DIR) --target zelk_docs -j $(JOBS)
	@cd $(BUILD_DIR) && cpack -G DEB

clean:
	rm -rf $(BUILD_DIR) build-*
