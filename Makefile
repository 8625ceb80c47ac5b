# Two commands do everything on a fresh machine: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# ccache keys on paths relative to the checkout, so clones in other folders share hits.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

# BELLWICK_CMAKE_ARGS: further cache settings for the first configure (scripts/ci-time uses it).
BELLWICK_CMAKE_ARGS ?=
GEN := cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBELLWICK_SANITIZE=asan $(BELLWICK_CMAKE_ARGS)

.PHONY: deps build run test tsan fuzz clean

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja:
	@$(GEN) >/dev/null

build: deps $(BUILD_DIR)/build.ninja
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@scripts/run-gateway

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

tsan: deps
	@scripts/tsan

# libFuzzer targets, FUZZ_SECONDS (default 60) each; see scripts/fuzz.
fuzz:
	@JOBS=$(JOBS) scripts/fuzz

clean:
	rm -rf $(BUILD_DIR) build-tsan build-fuzz
