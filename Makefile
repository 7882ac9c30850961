# The two commands a newcomer needs; each does its own set-up on a fresh Debian 12 machine.
#   make run    installs dependencies, builds (release), starts the desktop client against a
#               demo cloud on the loopback (without a display: says so, see make run-daemon)
#   make test   installs dependencies, builds with sanitizers, runs the whole test suite

PRESET ?= debug
JOBS ?= $(shell nproc)
# Most test cases wait on timers and peers more than they compute: on a small machine run more
# of them at once than there are cores.
TEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n < 4 ? 4 : n )))
# `make run-daemon`'s own port: 18080 is the port of the core daemon `make run`'s client starts,
# so both run side by side.
DAEMON_PORT ?= 18088
RUN_ARGS ?= --port $(DAEMON_PORT)
# The sanitizer runs' reports, and the suppressions that name functions, need the symbolizer
# of the clang that built them (install-deps.sh installs llvm-16).
SYMBOLIZER ?= /usr/lib/llvm-16/bin/llvm-symbolizer

.PHONY: all deps build test test-tsan tsan-build run run-peer check-demo-offline run-daemon bench bench-tunnel bench-path bench-roam bench-scale bench-product bench-flood fuzz clean

all: build

# Installs what the build needs, then checks that everything the build asks for comes from a
# package the install list names or pulls in (a package installed by hand hides a gap).
deps:
	@bash scripts/install-deps.sh
	@python3 scripts/check-deps.py

build: deps
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)

# The tests keep about 85 % of an eight-core machine busy: on six cores or more the
# ThreadSanitizer configure and build run beside them on half the cores at the lowest CPU and
# I/O priority, taking only what the tests leave. On fewer cores the tests take every core, and
# the two would only share the machine's memory. Whatever is not built when the tests end is
# stopped there and built by test-tsan at full speed.
BESIDE_JOBS ?= $(shell n=$$(nproc); echo $$(( n < 6 ? 0 : n / 2 )))

test: deps
	cmake --preset $(PRESET) >/dev/null
	cmake --build --preset $(PRESET) -j $(JOBS)
	@set -m; beside=; \
	if [ "$(PRESET)" != tsan ] && [ $(BESIDE_JOBS) -gt 0 ]; then \
	  echo "ThreadSanitizer build beside the tests (-j $(BESIDE_JOBS), lowest priority): build/tsan-beside.log"; \
	  mkdir -p build; nice -n 19 ionice -c 3 $(MAKE) --no-print-directory tsan-build JOBS=$(BESIDE_JOBS) >build/tsan-beside.log 2>&1 & beside=$$!; \
	fi; \
	ASAN_SYMBOLIZER_PATH=$(SYMBOLIZER) UBSAN_OPTIONS=print_stacktrace=1:suppressions=$(CURDIR)/tests/ubsan.supp LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp ctest --preset $(PRESET) -j $(TEST_JOBS); st=$$?; \
	if [ -n "$$beside" ]; then kill -INT -- -$$beside 2>/dev/null; wait $$beside; fi; \
	exit $$st
	$(MAKE) --no-print-directory test-tsan

# The concurrency-heavy packages again under ThreadSanitizer: the test targets listed here.
# tests/tsan-grpc.supp names only the frames of Debian's uninstrumented gRPC, OpenSSL and protobuf.
# The client's packages (the disk, the cloud client, the settings) join them except on a machine
# of two cores or fewer: there their ThreadSanitizer build and cases take about five minutes the
# whole run cannot spare within its 45 (docs/ci.md); their AddressSanitizer cases run everywhere.
TSAN_CLIENT_PACKAGES = netdisk_task netdisk saascli pellora_appstate
TSAN_PACKAGES = base shared_keys shared_stun vendral_xmap vendral_logger vendral_crypto vendral_auth vendral_config vendral_eventbus vendral_buffer vendral_routing vendral_transport vendral_transport_websocket vendral_gateway vendral_kcp vendral_stun vendral_relay vendral_mux vendral_connection_wire vendral_connection_path_choice vendral_connection_link vendral_connection_filter vendral_netmon vendral_connection_listeners vendral_connection_paths vendral_connection_dialing vendral_connection vendral_core_e2e $(if $(filter 1 2,$(shell nproc)),,$(TSAN_CLIENT_PACKAGES))
# Left to the AddressSanitizer run: hole punches whose direct sessions must answer their probes
# within the manager's own probe time-outs, which ThreadSanitizer's slowdown on a busy machine
# overruns (the relay then stays primary, as it should when the direct path answers that late);
# and the UPnP publication, whose mappings each rest on the gateway answering a discovery within
# the product's 2 s window, which a gateway slowed as much overruns ("failed", not "established").
# The keys page's check runs a generator with no threads, which the build above does not make.
TSAN_EXCLUDE = vendral_connection\.HolePunch(Phase|Relay)\.|vendral_core_e2e\.ControllerE2E\.UPnPPublicationAndRelease|vendral_config\.ConfigKeysDoc\.
tsan-build:
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS) --target $(addsuffix _test,$(TSAN_PACKAGES))
test-tsan: deps tsan-build
	TSAN_OPTIONS=suppressions=$(CURDIR)/tests/tsan-grpc.supp:external_symbolizer_path=$(SYMBOLIZER) ctest --preset tsan -j $(TEST_JOBS) -R '^($(subst $(eval) ,|,$(TSAN_PACKAGES)))\.' -E '$(TSAN_EXCLUDE)'


# The product: Pellora and its children against the cloud double with a demo network
# (scripts/run-product.sh; everything it keeps is in build/demo/).
run:
	@JOBS=$(JOBS) bash scripts/run-product.sh

# A second client in a network namespace of its own, joined to the running `make run`'s demo
# network (needs root; README "A second client").
run-peer:
	@bash scripts/run-peer.sh

# `make run` in a namespace whose only way out is captured: prints how many packets left (zero).
check-demo-offline:
	@JOBS=$(JOBS) bash scripts/check-demo-offline.sh

# The core daemon alone, in the foreground, serving its control API.
run-daemon: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target vendral_subprocess
	./build/release/subprocess/vendral_subprocess/vendral_subprocess $(RUN_ARGS)

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	bash bench/run.sh

# The tunnel against the raw link, wireguard-go and nebula in two namespaces (needs root).
bench-tunnel:
	@bash scripts/install-deps.sh bench
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target vendral_subprocess vendral_linkemu
	bash bench/tunnel.sh

# One hub daemon with many peers, each in a namespace of its own: connect time, memory per peer,
# threads, idle CPU and log lines (needs root; NS="50 200 400" by default; docs/performance.md).
bench-scale: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target vendral_subprocess
	bash bench/scale.sh

# Floods a stranger or a member can send (a relay link with a thousand silent streams, ...): the
# daemon's threads, descriptors and the owner's API latency before, during and after each
# (needs root; bench/flood.sh, docs/performance.md).
bench-flood: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target vendral_subprocess vendral_relay_flood vendral_member_flood \
	  netdisk_serve
	bash bench/flood.sh

# Recovery after an address change, outages and a link down, ours beside wireguard-go, and after
# the address change of a hub with 200 peers (bench/scale.sh's; needs root).
bench-roam:
	@bash scripts/install-deps.sh bench
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target vendral_subprocess vendral_linkemu
	bash bench/roam.sh

# The lossy path grid (delay x loss, loss one way, a 1,280-byte path MTU): our daemon as the
# desktop client runs it and over each transport, beside wireguard-go (needs root).
bench-path:
	@bash scripts/install-deps.sh bench
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target vendral_subprocess vendral_linkemu
	ONLY=grid bash bench/tunnel.sh

# The whole product on the end-to-end topology: join to first ping, recovery, and throughput
# against the daemon-only path of bench/tunnel.sh (needs root; docs/product-e2e.md).
bench-product: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target Pellora vendral_subprocess osselhost tamsel_cloud_double_program pellora_product_bench
	bash bench/product.sh

# Every parser of network and file input under libFuzzer (clang 16), FUZZ_SECONDS each, from
# the seed corpora in tests/fuzz/ (docs/fuzzing.md). The whole tree is built instrumented.
FUZZ_SECONDS ?= 10
fuzz:
	@bash scripts/install-deps.sh
	CXX=clang++-16 CC=clang-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DVENDRAL_BUILD_FUZZ=ON -DVENDRAL_BUILD_TESTS=OFF >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target $(shell bash scripts/fuzz.sh --list)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

clean:
	rm -rf build
