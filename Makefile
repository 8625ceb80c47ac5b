# Two commands do everything on a fresh machine: `make run` and `make test`.
#
#   make run     installs what building and running needs, builds gateway and
#                tervald optimised and without sanitizers in build-rel/, and
#                starts the gateway (scripts/run-gateway) on 127.0.0.1:8080;
#                PORT=8090 make run listens on 127.0.0.1:8090 instead, and
#                BELLWICK_GATEWAY_HTTP_ADDR on any address; Ctrl-C stops it
#   make test    installs the test dependencies too, builds the Debug +
#                ASan/UBSan tree in build/ and runs every test
#   make bench   builds the benchmark programs in build-rel/bench/
BUILD_DIR ?= build
REL_DIR ?= build-rel
JOBS ?= $(shell nproc)
# ccache keys on paths relative to the checkout, so clones in other folders share hits.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

# BELLWICK_CMAKE_ARGS: further cache settings for the first configure (scripts/ci-time uses it).
BELLWICK_CMAKE_ARGS ?=
# WERROR: warnings are errors in the test tree; on by default under CI
# (.ci/run exports CI=true), so a new warning fails CI. Taken at the first
# configure of build/ (or run cmake -DBELLWICK_WERROR=ON|OFF on it).
WERROR ?= $(if $(CI),ON,OFF)
GEN := cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBELLWICK_SANITIZE=asan \
	-DBELLWICK_WERROR=$(WERROR) $(BELLWICK_CMAKE_ARGS)
# The optimised tree. `make run` configures it without the tests (no
# GoogleTest needed); `make bench` turns them on, as the benchmarks use the
# test support libraries.
REL_GEN := cmake -S . -B $(REL_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBELLWICK_SANITIZE=none

.PHONY: deps deps-run build build-run run format-check test bench tsan fuzz clean

deps:
	@scripts/install-deps test

deps-run:
	@scripts/install-deps run

$(BUILD_DIR)/build.ninja:
	@$(GEN) >/dev/null

$(REL_DIR)/build.ninja:
	@$(REL_GEN) -DBELLWICK_TESTS=OFF >/dev/null

build: deps $(BUILD_DIR)/build.ninja
	@cmake --build $(BUILD_DIR) -j $(JOBS)

build-run: deps-run $(REL_DIR)/build.ninja
	@cmake --build $(REL_DIR) -j $(JOBS) --target gateway tervald

# The address is told first: the build before the start may take minutes.
run:
	@echo "make run: the gateway will listen on $$(scripts/run-gateway --address)"
	@$(MAKE) --no-print-directory build-run
	@BUILD_DIR=$(REL_DIR) scripts/run-gateway

# The sources as .clang-format writes them (scripts/format rewrites them).
format-check: deps
	@scripts/format --check

test: format-check build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: deps
	@$(REL_GEN) -DBELLWICK_TESTS=ON >/dev/null
	@cmake --build $(REL_DIR) -j $(JOBS) --target bench

tsan: deps
	@scripts/tsan

# libFuzzer targets, FUZZ_SECONDS (default 60) each; see scripts/fuzz.
fuzz:
	@JOBS=$(JOBS) scripts/fuzz

clean:
	rm -rf $(BUILD_DIR) $(REL_DIR) build-tsan build-fuzz
