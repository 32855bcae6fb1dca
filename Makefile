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

.PHONY: all deps configure build test demo bench fuzz clean windows-deps windows-configure windows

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

# Both suites, Linux then Windows (under Wine), in one private network namespace.
test: build windows
	scripts/run-tests $(BUILD) $(WBUILD)

demo: build
	scripts/demo $(BUILD)

bench: build
	scripts/run-bench $(BUILD)

fuzz: deps
	scripts/run-fuzz

clean:
	rm -rf $(BUILD) $(WBUILD) build-fuzz
