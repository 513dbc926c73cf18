# Sourced by the scripts (after they set $root): the test builds' configurations and the phase timer whose figures
# .ci/run prints as a table.

# The test build, shared by scripts/test and scripts/fuzz so that the fuzz targets link the very objects the tests
# ran: Clang 16 (for libFuzzer), AddressSanitizer + UndefinedBehaviorSanitizer, and the fuzzer's coverage hooks in
# the libraries. -O1 with line tables only: the reports need lines, nothing reads fuller debug information, and the
# optimiser's second level and full DWARF together doubled the build.
configure_test_build() { # <build folder>
  cmake -S "$root" -B "$1" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" -DIRONFERN_LLD=ON \
    -DIRONFERN_SANITIZE=ON -DIRONFERN_FUZZ=ON -DIRONFERN_TESTS=ON -DIRONFERN_BENCHMARKS=OFF >/dev/null
}

# The ThreadSanitizer build: the same compiler and levels; only the concurrency tests' programs are built in it.
configure_tsan_build() { # <build folder>
  cmake -S "$root" -B "$1" -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" -DIRONFERN_LLD=ON \
    -DIRONFERN_TSAN=ON -DIRONFERN_TESTS=ON -DIRONFERN_BENCHMARKS=OFF >/dev/null
}

# timed <phase> <command...>: runs the command; when IRONFERN_TIMINGS names a file, appends "<phase><tab><seconds>".
# The command's exit status is returned, also where the caller tests it (where errexit does not apply).
timed() {
  local phase=$1 started=$SECONDS status=0
  shift
  "$@" || status=$?
  if [ -n "${IRONFERN_TIMINGS:-}" ]; then
    printf '%s\t%s\n' "$phase" $((SECONDS - started)) >>"$IRONFERN_TIMINGS"
  fi
  return "$status"
}
