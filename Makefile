# The two commands a newcomer needs:
#   make run    install what is missing, build the executable, run the bot (DISCORD_TOKEN,
#               DISCORD_GUILD_ID in the environment)
#   make test   install what is missing, build every tree, run every test and check the package
# and for a server: make deb (dist/attendance-bot_<version>_amd64.deb) or make image (a container
# image, localhost/attendance-bot:<version>; see README.md).
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps deps-run deps-demo deps-deb deps-image build build-run run test deb image demo bench bench-e2e soak clean

deps:
	@bash scripts/install-deps.sh test

deps-run:
	@bash scripts/install-deps.sh run

deps-demo:
	@bash scripts/install-deps.sh demo

deps-deb:
	@bash scripts/install-deps.sh deb

deps-image:
	@bash scripts/install-deps.sh image

# The executable alone: no tests, benchmarks or stand-in, so the first run starts within a couple
# of minutes. Optimised, with line tables only (-g1, compressed when linked: 12 MB rather than
# 95 MB with full -g), enough for gdb and addr2line to name the line of a crash.
build-run: deps-run
	cmake -S . -B build-run -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g1 -DNDEBUG" \
	  -DCMAKE_EXE_LINKER_FLAGS_RELEASE="-Wl,--compress-debug-sections=zlib" \
	  -DBOT_BUILD_TESTS=OFF -DBOT_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build-run -j $(JOBS) --target attendance-bot

run: build-run
	exec ./build-run/attendance-bot

# Every target of the plain tree (tests, stand-in, benchmarks), as `make test` builds it.
build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS)

test: deps
	bash scripts/test.sh

# The Debian package, built by dpkg-buildpackage in build-deb/ and copied into dist/.
deb: deps-deb
	JOBS=$(JOBS) bash scripts/build-deb.sh

# The container image, built by Podman from Debian's packages alone (no registry): a base made once
# with debootstrap, then the multi-stage deploy/Containerfile (scripts/build-image.sh).
image: deps-image
	JOBS=$(JOBS) bash scripts/build-image.sh

# The bot against the local stand-in in a tree of its own (build-demo/); no test tools needed.
demo: deps-demo
	bash scripts/demo.sh

# Micro-benchmarks of the event path and the poll rewrite (results: bench/RESULTS.md).
bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBOT_BUILD_TESTS=OFF >/dev/null
	cmake --build build-bench -j $(JOBS) --target event_path_bench
	build-bench/bench/event_path_bench --benchmark_min_time=1 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

# The built bot against the local stand-in over TLS, beside the floor client (bench/RESULTS.md).
bench-e2e: deps
	bash scripts/bench-e2e.sh

# 100,000 clicks under gateway drops, reconnects, invalidated sessions and 429s; a few minutes.
soak: deps
	bash scripts/soak.sh

clean:
	rm -rf build build-run build-demo build-deb build-bench-e2e build-asan build-tsan build-fuzz build-tidy build-bench build-image-check dist
