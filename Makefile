# Set-up and everyday commands. Each one installs what is missing first.
JOBS ?= $(shell nproc)
TEST_BUILD ?= build/test
RUN_BUILD ?= build/release

.PHONY: deps test build demo bench cross clean

deps:
	@bash scripts/install-deps.sh

# Tests run on a build with AddressSanitizer and UndefinedBehaviorSanitizer.
test: deps
	cmake -S . -B $(TEST_BUILD) -DSDM_SANITIZE=ON -DSDM_BUILD_BENCH=OFF
	cmake --build $(TEST_BUILD) -j $(JOBS)
	ctest --test-dir $(TEST_BUILD) --output-on-failure -j $(JOBS)

build: deps
	cmake -S . -B $(RUN_BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RUN_BUILD) -j $(JOBS)

# The application on the host camera with the pedestrian video and the neural
# detector; `make demo SCENE=1` runs the synthetic scene instead. Ctrl-C stops it.
demo:
	@bash scripts/demo.sh $(if $(SCENE),--scene,--video)

bench: build
	@for b in $(RUN_BUILD)/bench/*_bench; do echo "== $$b"; $$b || exit 1; done
	@for s in bench/*_bench.sh; do echo "== $$s"; bash $$s $(RUN_BUILD) || exit 1; done

# The application, the host camera, the tests and the benchmarks for 32-bit
# ARM (armhf), built inside a Debian root of their own (kept in
# ~/.cache/social-distance-monitor/) with the GoogleTest suites run under
# qemu-user, then the package archive; CROSS_FLAGS="--ubsan" (or --asan) adds
# a sanitizer build whose tests run too.
CROSS_BUILD ?= build/cross
CROSS_FLAGS ?=
cross: deps
	@bash scripts/cross/run.sh $(CROSS_FLAGS) $(CROSS_BUILD) $(JOBS)

clean:
	rm -rf build
