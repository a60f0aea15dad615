# Top-level entry points. `make run` and `make test` install what is missing,
# build, and then start the daemon or run every test.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
# The Debian packages' build: Release, for /usr.
PKG_BUILD ?= build-pkg

.PHONY: all deps test-deps build run test unit-test integration-test test-sanitize \
        test-tsan fuzz bench install clean package package-build test-package

all: build

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test
	@scripts/install-test-peers

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	exec $(BUILD)/tarnel_gateway

test: test-deps build
	$(MAKE) --no-print-directory unit-test integration-test

unit-test:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE tsan

integration-test:
	cd tests/integration && TARNEL_BUILD=$(abspath $(BUILD)) node --test --test-concurrency=1

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: test-deps
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTARNEL_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build-sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-sanitize --output-on-failure -j $(JOBS) -LE tsan

# Tests labelled tsan, under ThreadSanitizer.
test-tsan: test-deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNEL_TSAN=ON $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target tsan_tests
	ctest --test-dir build-tsan --output-on-failure -L tsan

# Every libFuzzer target, each for FUZZ_SECONDS, from its committed seed corpus.
fuzz: test-deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTARNEL_FUZZ=ON -DTARNEL_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

bench: test-deps
	@scripts/install-deps --bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTARNEL_BENCH=ON -DTARNEL_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	@for b in bench/*/run bench/opcua/secure bench/opcua/browse; do echo "== $$b"; $$b build-bench || exit 1; done

install: build
	cmake --install $(BUILD)

# Debian packages tarnel-gateway, tarnel-edge, libbrevmark0 and libbrevmark-dev, in
# $(PKG_BUILD)/packages.
package: package-build
	cd $(PKG_BUILD) && cpack -G DEB -B packages
	@ls -1 $(PKG_BUILD)/packages/*.deb

package-build: deps $(PKG_BUILD)/CMakeCache.txt
	cmake --build $(PKG_BUILD) -j $(JOBS)

$(PKG_BUILD)/CMakeCache.txt:
	cmake -S . -B $(PKG_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DTARNEL_TESTS=OFF $(CMAKE_FLAGS)

# The packages built and checked (files, dependencies, maintainer scripts, an
# install into a scratch root), `make install DESTDIR=...` and the unit. Not
# part of `make test`: it takes a Release build of its own, for /usr.
test-package: package-build
	tests/packaging/package_test.sh $(PKG_BUILD) .
	cd tests/integration && TARNEL_PKG_BUILD=$(abspath $(PKG_BUILD)) node --test package_edge.test.mjs

clean:
	rm -rf build build-sanitize build-tsan build-fuzz build-bench $(PKG_BUILD)
