# The two commands of the README:
#   make demo   set up, build, run the programs on the shipped sample
#   make check  set up, build with ASan/UBSan, run the whole test suite
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
BUILD   ?= build
CHECK   ?= build-check
CMAKE_COMMON = -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
SAMPLE  = tests/fixtures/out/demo-le.elf

.PHONY: setup demo build check bench clean

setup:
	@bash .ci/setup

build: setup
	cmake -S . -B $(BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAF_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@for p in strings size unravel locus; do \
	  [ -x $(BUILD)/bin/$$p ] || continue; \
	  case $$p in \
	    strings) set -- -t x $(SAMPLE) ;; \
	    size)    set -- -A $(SAMPLE) ;; \
	    unravel) set -- _ZN3zaf4file4openEPKc ;; \
	    locus)   set -- -f -e $(SAMPLE) 0x20180 ;; \
	  esac; \
	  echo "== $(BUILD)/bin/$$p $$*"; \
	  $(BUILD)/bin/$$p "$$@" || exit 1; \
	done

check: setup
	cmake -S . -B $(CHECK) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DZAF_SANITIZE=ON -DZAF_FUZZ=ON
	cmake --build $(CHECK) -j $(JOBS)
	cd $(CHECK) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

bench: setup
	cmake -S . -B build-bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DZAF_TESTS=OFF -DZAF_BENCH=ON
	cmake --build build-bench -j $(JOBS)

clean:
	rm -rf $(BUILD) $(CHECK) build-bench
