# The two commands a fresh machine needs: `make demo` and `make test`.
BUILD ?= build
# The Windows programs, cross-built with MinGW-w64 (make windows).
WBUILD ?= build-windows
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
WCMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release
# The compiler cache is chosen by CMake at configure time (after install-deps has run); these keep
# its keys relative to the checkout, so fresh clones reuse earlier builds.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: all deps configure build test demo demo-windows bench fuzz soak clean windows-deps windows-configure windows installer check-asan check-tsan

all: build

deps:
	@scripts/install-deps --check || scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The libraries Debian has no MinGW build of, cross-built once into a cache outside the clone.
windows-deps: deps
	@scripts/windows-deps

windows-configure: windows-deps
	@cmake -S . -B $(WBUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DLUMITROVE_MINGW_DEPS="$$(cat .mingw-prefix-path)" $(WCMAKE_FLAGS) >/dev/null

windows: windows-configure
	cmake --build $(WBUILD) -j $(JOBS)

# The Windows Installer package is a product of the Windows build (packaging/windows/).
installer: windows
	@ls -l $(WBUILD)/lumitrove-*.msi

# Both suites, native and Windows (under Wine), side by side, each in a private network namespace.
test: build windows
	scripts/run-tests $(BUILD) $(WBUILD)

demo: build
	scripts/demo $(BUILD)

# The same show with the Windows connector under Wine; the stand-ins stay native.
demo-windows: build windows
	scripts/demo-windows $(BUILD) $(WBUILD)

# The Windows build's benchmark programs (those lt_add_bench marks WINDOWS) run under Wine beside
# the native ones.
bench: build windows-configure
	cmake -S . -B $(WBUILD) -DLUMITROVE_BUILD_BENCH=ON >/dev/null
	cmake --build $(WBUILD) -j $(JOBS) --target bench_cloud_hash bench_cloud_stream lumitrove-lor
	scripts/run-bench $(BUILD) $(WBUILD)

fuzz: deps
	scripts/run-fuzz

# The show looped into the connector against a cloud stand-in that misbehaves on a schedule, for
# SOAK_MINUTES (default 10); prints a table a minute and what it checked.
SOAK_MINUTES ?= 10
soak: configure
	cmake --build $(BUILD) -j $(JOBS) --target lumitrove-lor lumitrove-cloud-standin lumitrove-lor-sim
	SOAK_MINUTES=$(SOAK_MINUTES) bench/soak/run $(BUILD)

# The suite under the sanitizers, each in a build folder of its own. SANITIZE_TARGETS (build only
# these targets) and SANITIZE_TESTS (a ctest -R pattern) narrow a run to what a change touched.
SAN_CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMITROVE_BUILD_BENCH=OFF
SAN_BUILD = cmake --build $(1) -j $(JOBS) $(if $(SANITIZE_TARGETS),--target $(SANITIZE_TARGETS))
SAN_TESTS = $(if $(SANITIZE_TESTS),CTEST_ARGS="-R $(SANITIZE_TESTS)")

# GCC leaves float-to-integer overflow out of -fsanitize=undefined; it is asked for by name.
check-asan: deps
	@cmake -S . -B build-asan -G Ninja $(SAN_CMAKE_FLAGS) -DASAN=ON -DUBSAN=ON \
		-DCMAKE_CXX_FLAGS="-fsanitize=float-cast-overflow -fno-sanitize-recover=undefined,float-cast-overflow" >/dev/null
	$(call SAN_BUILD,build-asan)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		$(SAN_TESTS) scripts/run-tests build-asan

check-tsan: deps
	@cmake -S . -B build-tsan -G Ninja $(SAN_CMAKE_FLAGS) -DTSAN=ON >/dev/null
	$(call SAN_BUILD,build-tsan)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(SAN_TESTS) scripts/run-tests build-tsan

clean:
	rm -rf $(BUILD) $(WBUILD) build-fuzz build-asan build-tsan
