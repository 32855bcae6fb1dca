# The two commands a fresh machine needs: `make demo` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The compiler cache is chosen by CMake at configure time (after install-deps has run); these keep
# its keys relative to the checkout, so fresh clones reuse earlier builds.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: all deps configure build test demo bench fuzz clean

all: build

deps:
	@scripts/install-deps --check || scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	scripts/run-tests $(BUILD)

demo: build
	scripts/demo $(BUILD)

bench: build
	scripts/run-bench $(BUILD)

fuzz: deps
	scripts/run-fuzz

clean:
	rm -rf $(BUILD) build-fuzz
