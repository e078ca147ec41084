# The project's entry points. Each target installs what is missing first.
JOBS ?= $(shell nproc)
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build run test test-release test-asan test-tsan test-arm64 clean

all: build

deps:
	@scripts/install/build-deps.sh

# Configures a build directory once; later builds only rebuild.
build/build.ninja: | deps
	@cmake -S . -B build $(CMAKE_FLAGS) >/dev/null
build-asan/build.ninja: | deps
	@cmake -S . -B build-asan $(CMAKE_FLAGS) -DSANITIZE=address >/dev/null
build-tsan/build.ninja: | deps
	@cmake -S . -B build-tsan $(CMAKE_FLAGS) -DSANITIZE=thread >/dev/null
# The arm64 cross build: Debian's cross compiler, and Debian's arm64
# libraries unpacked into build-arm64/sysroot; its tests run under qemu.
build-arm64/build.ninja: | deps
	@scripts/install/cross-deps.sh
	@scripts/make/arm64-sysroot.sh build-arm64
	@cmake -S . -B build-arm64 $(CMAKE_FLAGS) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	  -DARM64_SYSROOT=$(CURDIR)/build-arm64/sysroot -DHOST_E2E_TESTS=$(CURDIR)/build/tests/e2e_tests \
	  -DHOST_DEB_DIR=$(CURDIR)/build/tests/booted/deb >/dev/null

build: deps build/build.ninja
	@cmake --build build --target container-api -j $(JOBS)

# Serves on port 3000 with the engine docker reaches, else a private one.
run: build
	@scripts/make/run.sh

# Every tree runs, also after one failed; the summary names what failed.
test: deps
	@scripts/make/test-trees.sh

test-release: build/build.ninja
	@cmake --build build -j $(JOBS)
	@cd build && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan/build.ninja
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

test-tsan: build-tsan/build.ninja
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --output-on-failure -j $(JOBS)

# The arm64 tree's unit tests, and the end-to-end tests with the release
# tree's harness starting the arm64 service, all under qemu's user mode.
test-arm64: build/build.ninja build-arm64/build.ninja
	@scripts/install/cross-deps.sh
	@scripts/make/arm64-sysroot.sh build-arm64
	@cmake --build build --target e2e_tests -j $(JOBS)
	@cmake --build build-arm64 -j $(JOBS)
	@cd build-arm64 && ctest --output-on-failure -j $(JOBS)

# Removes every build folder that the targets make, and nothing else: not the
# benchmark's results in bench/results, nor the npm packages of
# tests/browser, nor the root caches outside the checkout.
clean:
	rm -rf build build-asan build-tsan build-arm64 build-fuzz build-deb build-deb-arm64 build-image build-booted build-booted-installs

.PHONY: fuzz soak

# Runs every fuzz target for FUZZ_SECONDS each (default 60) in build-fuzz/,
# built with clang; fails on any finding.
FUZZ_SECONDS ?= 60
fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/make/fuzz.sh

# Loads the release binary for SOAK_SECONDS (default 60), then checks that its
# descriptors, threads and memory came back and that every answer was right.
SOAK_SECONDS ?= 60
soak: build/build.ninja
	@cmake --build build --target container-api soak -j $(JOBS)
	@SOAK_SECONDS=$(SOAK_SECONDS) scripts/make/soak.sh build

.PHONY: bench

# Measures the release binary beside nginx, a bare process-spawn loop and
# itself without held connections on this machine, and prints the ratios and
# goals (BENCH_SECONDS per run, default 5); writes bench/results/latest.json
# and the chart bench/results/latest.svg.
bench: build
	@bench/run.py

.PHONY: fresh-check

# Runs CI as a new user would: in a fresh minimal Debian 12 root, a clean
# clone of the committed HEAD, only git and make installed first (as root).
fresh-check:
	@scripts/make/fresh-debian.sh

.PHONY: deb deb-arm64

# Builds the Debian package build-deb/container-api_VERSION_ARCH.deb from this
# checkout with dpkg-buildpackage and checks it with lintian (errors fail).
deb:
	@JOBS=$(JOBS) scripts/make/build-deb.sh

# The same for arm64, cross-built: build-deb-arm64/container-api_VERSION_arm64.deb.
deb-arm64:
	@JOBS=$(JOBS) scripts/make/build-deb.sh --arch=arm64

.PHONY: booted-check

# Boots a fresh Debian 12 root under systemd-nspawn, installs the package
# there and checks the service under systemd (scripts/make/booted-test.sh);
# then boots another and checks that the engine tests' installs leave its
# enabled units, services and users as they were
# (scripts/make/booted-installs-test.sh).
booted-check:
	@JOBS=$(JOBS) scripts/make/booted-test.sh
	@scripts/make/booted-installs-test.sh

.PHONY: image

# Builds the container image container-api:latest in a private engine, runs
# it there as the README says, and saves it to build-image/container-api-image.tar
# for `docker load -i` (scripts/make/build-image.sh).
image:
	@JOBS=$(JOBS) scripts/make/build-image.sh

.PHONY: lint lint-shell lint-cpp lint-includes lint-words format

# Checks every shell script with shellcheck (lint-shell), every C++ file
# against .clang-format with clang-format-14 (lint-cpp), and that every
# include of another folder's header names a library that its folder links
# (lint-includes), and that no retired word is back (lint-words); all run,
# and any one failing fails the target.
lint:
	@status=0; $(MAKE) --no-print-directory lint-shell || status=1; \
	  $(MAKE) --no-print-directory lint-cpp || status=1; \
	  $(MAKE) --no-print-directory lint-includes || status=1; \
	  $(MAKE) --no-print-directory lint-words || status=1; exit $$status

lint-shell:
	@scripts/make/shellcheck.sh

lint-cpp:
	@scripts/make/cpp-format.sh --check

lint-includes:
	@scripts/make/include-links.sh

lint-words:
	@scripts/make/retired-words.sh

# Rewrites the C++ files in place in the style of .clang-format.
format:
	@scripts/make/cpp-format.sh --write
