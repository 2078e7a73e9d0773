# qmhub-server developer entry points.
#   make run    install missing packages, build, start the server on its embedded defaults
#   make test   install missing packages, build, start the test services, run every test
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CONFIG ?=

.PHONY: all deps configure build run test bench clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD_DIR)/build.ninja

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Extra environment for `make run`, e.g. RUN_ENV=QMHUB_SERVER_TLS_ENABLED=false
# for plain gRPC. By default the server runs on its defaults: identity on and
# gRPC over TLS from the identity provider.
RUN_ENV ?=

run: build
	$(RUN_ENV) ./$(BUILD_DIR)/qmhub-server $(if $(CONFIG),--config $(CONFIG),)

test: build
	@bash scripts/run-tests.sh $(BUILD_DIR)

bench: deps
	cmake -S . -B $(BUILD_DIR)-bench -G Ninja -DQMHUB_BUILD_BENCH=ON -DQMHUB_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR)-bench -j $(JOBS)
	@for b in $(BUILD_DIR)-bench/bench/*_bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-bench

# Fuzzing (fuzz/): `make fuzz TARGET=json SECONDS=60` fuzzes one target with
# AFL++ in persistent mode, `make fuzz-all SECONDS=60` every one (CORES="5 6 7"
# runs them in parallel, one pinned to each core; SANITIZE=1 uses the build
# with the address and undefined-behaviour sanitizers, as one more instance of
# the same campaign); `make fuzz-replay` builds the targets with the
# sanitizers and replays every corpus.
FUZZ_BUILD_DIR ?= $(BUILD_DIR)-fuzz
SECONDS ?= 60
TARGET ?=
CORES ?=
SANITIZE ?=
AFL_DIR = $(BUILD_DIR)-afl$(if $(SANITIZE),-asan,)
AFL_ENV = FUZZ_CORES="$(CORES)" FUZZ_FINDINGS=$(CURDIR)/$(BUILD_DIR)-afl/findings \
  $(if $(SANITIZE),FUZZ_SANITIZE=1,)

.PHONY: fuzz fuzz-all fuzz-replay

fuzz:
	@test -n "$(TARGET)" || { echo "make fuzz TARGET=<name> (one of: $$(ls fuzz/corpus | tr '\n' ' '))"; exit 2; }
	@$(AFL_ENV) bash fuzz/run.sh $(AFL_DIR) $(SECONDS) $(TARGET)

fuzz-all:
	@$(AFL_ENV) bash fuzz/run.sh $(AFL_DIR) $(SECONDS)

# The replay build is a directory of its own holding only the fuzz targets and
# the libraries they link, all with the sanitizers, unoptimised (the
# sanitizers' instrumentation costs far less to compile at -O0, and the
# replay takes seconds either way) and with line tables for the reports; the
# build and the replay print their wall times apart. Any finding (a crash, a
# sanitizer report, a leak) fails the replay.
fuzz-replay:
	@test -f $(FUZZ_BUILD_DIR)/build.ninja || cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja \
	  -DQMHUB_BUILD_FUZZ=ON -DQMHUB_SANITIZE=ON -DQMHUB_BUILD_TESTS=OFF \
	  -DCMAKE_BUILD_TYPE=FuzzReplay -DCMAKE_CXX_FLAGS_FUZZREPLAY="-O0 -g1" \
	  -DCMAKE_C_FLAGS_FUZZREPLAY="-O0 -g1" >/dev/null
	@t0=$$(date +%s); cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzz_targets || exit $$?; \
	  t1=$$(date +%s); echo "fuzz-replay: sanitizer build $$((t1 - t0))s"
	@t0=$$(date +%s); TMPDIR=$${FUZZ_TMPDIR:-$$(test -w /dev/shm && echo /dev/shm || echo /tmp)} \
	  ctest --test-dir $(FUZZ_BUILD_DIR)/fuzz -L fuzz --output-on-failure -j $(JOBS); \
	  rc=$$?; t1=$$(date +%s); echo "fuzz-replay: corpus replay $$((t1 - t0))s"; exit $$rc
