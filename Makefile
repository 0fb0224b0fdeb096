# Top-level entry points. Every target first installs what is missing
# (scripts/deps) and configures a Release build in build/.
#
#   make                      build build/zelk
#   make run ARGS='...'       build, then run zelk with those words
#   make test                 build and run every test (CTest)
#   make check                the test suite again under AddressSanitizer + UBSan
#   make fuzz                 run each fuzz target for FUZZ_SECONDS (default 60)
#   make bench                benchmarks against baselines; writes docs/performance.md
#   make install              install under PREFIX (default /usr/local), honouring DESTDIR
#   make package              build a Debian package with CPack
#   make windows              cross-build build-windows/zelk.exe (MinGW-w64)
#   make windows-test         the Windows build's tests under Wine
#   make windows-package      build-windows/zelk-<version>-windows-amd64.zip
BUILD_DIR ?= build
PREFIX ?= /usr/local
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CACHE := $(BUILD_DIR)/CMakeCache.txt

.PHONY: all deps build run test check fuzz bench install package clean deps-windows windows windows-test windows-package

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

# Windows: cross-built with MinGW-w64 into build-windows/, tested under Wine.
WINDOWS_BUILD_DIR ?= build-windows
WINDOWS_CACHE := $(WINDOWS_BUILD_DIR)/CMakeCache.txt

deps-windows:
	@scripts/deps windows

$(WINDOWS_CACHE): | deps-windows
	@cmake -S . -B $(WINDOWS_BUILD_DIR) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null

windows: deps-windows $(WINDOWS_CACHE)
	@cmake --build $(WINDOWS_BUILD_DIR) --target zelk -j $(JOBS)

windows-test: windows $(CACHE)
	@cmake --build $(WINDOWS_BUILD_DIR) --target zelk_tests -j $(JOBS)
	@cmake --build $(BUILD_DIR) --target zelk_tests gen_completion -j $(JOBS)
	@WINDOWS_BUILD_DIR=$(WINDOWS_BUILD_DIR) BUILD_DIR=$(BUILD_DIR) scripts/windows-test

windows-package: windows $(CACHE)
	@cmake --build $(BUILD_DIR) --target gen_completion -j $(JOBS)
	@WINDOWS_BUILD_DIR=$(WINDOWS_BUILD_DIR) BUILD_DIR=$(BUILD_DIR) scripts/windows-package

clean:
	rm -rf $(BUILD_DIR) build-*
