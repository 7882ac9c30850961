# The two commands a newcomer needs; each does its own set-up on a fresh Debian 12 machine.
#   make run    installs dependencies, builds, starts the core daemon
#   make test   installs dependencies, builds with sanitizers, runs the whole test suite

PRESET ?= debug
JOBS ?= $(shell nproc)
RUN_ARGS ?=

.PHONY: all deps build test test-tsan run bench clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)

test: deps
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)
	ctest --preset $(PRESET) -j $(JOBS)
	$(MAKE) --no-print-directory test-tsan

# The concurrency-heavy packages again under ThreadSanitizer: the test targets listed here.
TSAN_PACKAGES = base vendral_xmap vendral_logger vendral_crypto vendral_auth vendral_config vendral_eventbus vendral_buffer vendral_routing vendral_transport vendral_transport_websocket
test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS) --target $(addsuffix _test,$(TSAN_PACKAGES))
	ctest --preset tsan -j $(JOBS) -R '^($(subst $(eval) ,|,$(TSAN_PACKAGES)))\.'


run: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target vendral_subprocess
	./build/release/subprocess/vendral_subprocess/vendral_subprocess $(RUN_ARGS)

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	bash bench/run.sh

clean:
	rm -rf build
