# The two commands a newcomer needs:
#   make run    install what is missing, build, run the bot (DISCORD_TOKEN, DISCORD_GUILD_ID in the environment)
#   make test   install what is missing, build every tree, run every test
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build run test demo bench bench-e2e soak clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS)

run: build
	exec ./build/attendance-bot

test: deps
	bash scripts/test.sh

demo: build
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
	rm -rf build-bench-e2e build build-asan build-tsan build-fuzz build-tidy build-bench
