# make run: build the firmware and start the board on this host in board-root/.
# make test: install what is missing, build with the sanitizers, run every test.
JOBS ?= $(shell nproc)
GEN := $(shell command -v ninja >/dev/null 2>&1 && echo -G Ninja)
# Warnings are errors in the builds of make test; elsewhere they are shown.
WERROR ?= OFF

.PHONY: run build test deps bench tsan clean

run: build
	./board/run.sh build/qorb board-root

build:
	cmake -S . -B build $(GEN) -DCMAKE_BUILD_TYPE=Release -DQORB_TESTS=OFF -DQORB_WERROR=$(WERROR) >/dev/null
	cmake --build build -j $(JOBS)

deps:
	./tools/install-deps.sh

test: deps
	cmake -S . -B build-asan $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DQORB_SANITIZE=ON -DQORB_FUZZ=ON -DQORB_WERROR=ON >/dev/null
	cmake --build build-asan -j $(JOBS)
	$(MAKE) build WERROR=ON
	cmake -S . -B build-tsan $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQORB_TSAN=ON -DQORB_WERROR=ON >/dev/null
	cmake --build build-tsan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(JOBS) --output-on-failure --timeout 600
	# Every unit test once more under ThreadSanitizer.
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest -j $(JOBS) --output-on-failure --timeout 600 -L unit

tsan: deps
	cmake -S . -B build-tsan $(GEN) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQORB_TSAN=ON >/dev/null
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest -j $(JOBS) --output-on-failure -L unit

bench:
	cmake -S . -B build-bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DQORB_TESTS=OFF >/dev/null
	cmake --build build-bench -j $(JOBS)
	for b in build-bench/bench/bench_*; do [ -x "$$b" ] && "$$b"; done
	/usr/bin/python3 bench/bench_record.py build-bench/qorb
	/usr/bin/python3 bench/bench_voice.py build-bench/qorb
	/usr/bin/python3 bench/web_bench.py build-bench/qorb
	/usr/bin/python3 bench/bench_idle.py build-bench/qorb
	/usr/bin/python3 bench/bench_mail.py build-bench/qorb
	/usr/bin/python3 bench/bench_store.py build-bench/qorb

clean:
	rm -rf build build-asan build-tsan build-bench
