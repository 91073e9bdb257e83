#!/usr/bin/env bash
# The sanitizer checks of CI, also usable by hand:
#   scripts/sanitize.sh asan   clang build of everything with AddressSanitizer,
#                              UndefinedBehaviorSanitizer and libFuzzer's
#                              coverage instrumentation; the whole test suite
#                              (which replays every fuzz corpus), then a bounded
#                              libFuzzer run of each fuzz target (FUZZ_SECONDS
#                              per target, default 25; 0 skips fuzzing)
#   scripts/sanitize.sh fuzz   the fuzz targets of that build only, and their
#                              bounded run
#   scripts/sanitize.sh tsan   ThreadSanitizer build of the suites that
#                              exercise threads, and those tests
#   scripts/sanitize.sh ci     asan, then tsan
# Build folders: build-asan (shared by asan and fuzz), build-tsan.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# Sanitizer builds only need to be fast to build and to run their tests.
common=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g0"
        "-DCMAKE_C_FLAGS_RELEASE=-O1 -g0" -DKESTRUNE_BUILD_BENCH=OFF)
fuzz_seconds="${FUZZ_SECONDS:-25}"

fuzz_targets=(helper_protocol_fuzzer config_reader_fuzzer tokenizer_fuzzer hub_metadata_fuzzer
              model_folder_fuzzer audio_file_fuzzer torch_checkpoint_fuzzer)
# The suites that exercise threads: the thread pool and the kernels and
# model predictions on it, logging from many threads, property and unfair
# locks, the early-stop registry, result properties, the incremental loader,
# batch transcription and early stop, downloader listeners.
tsan_targets=(PlatformSystemTests PlatformMLTests OrvaneCoreTests KestruneCoreTests
              KestruneAudioTests KestruneEngineTests OrvaneHubClientTests KestruneServeTests)
tsan_tests='^(ThreadPoolTest|GemmTest|TransformerKernelsTest|MLModelTest|LoggingTest|LoggingFormat|ConcurrencyUtilities|EarlyStopActor|PropertyLock|UnfairLock|TranscriptionResultTest|TranscriptionSegmentTest|TranscriptionTimingsTest|IncrementalLoad[A-Za-z]*|EngineTranscriptionTest|DownloaderTest|RequestQueueing|StepBatcherTest|BatchedDecodingTest)\.'

# Impossible allocations are errors the code handles, not reports.
export ASAN_OPTIONS="${ASAN_OPTIONS:-allocator_may_return_null=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

configure_asan() {
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$root/build-asan" "${common[@]}" -DKESTRUNE_FUZZ=ON
}

run_fuzzers() {
  if [ "$fuzz_seconds" -gt 0 ]; then "$root/scripts/fuzz.sh" "$root/build-asan" "$fuzz_seconds"; fi
}

run_asan() {
  configure_asan
  cmake --build "$root/build-asan" -j2
  (cd "$root/build-asan" && ctest --output-on-failure -j2)
  run_fuzzers
}

run_tsan() {
  local build="$root/build-tsan"
  cmake -S . -B "$build" "${common[@]}" -DKESTRUNE_TSAN=ON
  cmake --build "$build" -j2 --target "${tsan_targets[@]}"
  # OpenBLAS's own threads are not instrumented, so the ordering its joins
  # give would look like races; our thread pool is what these tests are for.
  OPENBLAS_NUM_THREADS=1 TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    bash -c "cd '$build' && ctest --output-on-failure -j2 -R '$tsan_tests'"
}

case "${1:-}" in
  asan) run_asan ;;
  fuzz)
    configure_asan
    cmake --build "$root/build-asan" -j2 --target "${fuzz_targets[@]}"
    run_fuzzers
    ;;
  tsan) run_tsan ;;
  ci)
    run_asan
    run_tsan
    ;;
  *)
    echo "usage: scripts/sanitize.sh asan|fuzz|tsan|ci" >&2
    exit 2
    ;;
esac
