#!/usr/bin/env bash
# Archive throughput of `kestrune transcribe`: 200 files of 5 to 120 s cut
# from the repository's speech (scripts/speech.sh), in folders whose file
# names repeat, transcribed from a --files-from list with the tiny-sized
# generated model at 1, 2 and 4 workers, each under /usr/bin/time -v.
#
#   bench/archive_bench.sh [BUILD_DIR [WORK_DIR]]
#
# Prints, per worker count, the audio hours per wall hour and per processor
# hour and the peak resident memory, each also as a ratio to the limits
# measured in the same run: one 120 s file transcribed alone (its speed and
# its peak memory).
#
# The generated model has random weights, so every window would decode to
# the token limit through every temperature fallback; the runs use
# --fallback-count 0 --max-tokens 8 --language en to bound the time (about
# 15 minutes on two busy cores). Set FILES to make fewer files for a trial.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
work="${2:-$(mktemp -d /tmp/kestrune-archive-bench-XXXXXX)}"
files="${FILES:-200}"
kestrune="$build/tools/kestrune/kestrune"
make_model="$build/tools/kestrune-make-test-model/kestrune-make-test-model"
decoding=(--fallback-count 0 --max-tokens 8 --language en -f txt)
mkdir -p "$work"
cd "$work"

if [ ! -d model ]; then
  "$make_model" checkpoint --preset tiny --tokenizer "$root/data/tokenizers/multilingual" >/dev/null
  "$kestrune" convert checkpoint model >/dev/null
fi

# Four rounds of every sentence: about 146 s to cut the files from.
if [ ! -f list.txt ]; then
  sentences=$(find "$root/data/audio/sentences" -name '*.opus' | wc -l)
  KESTRUNE_DATA_DIR="$root/data" "$root/scripts/speech.sh" base.wav "$sentences" 4
  base_seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 base.wav)
  : >list.tmp
  for ((i = 0; i < files; ++i)); do
    length=$((5 + (i * 7919 + 13) % 116))
    start=$(((i * 37) % (${base_seconds%.*} - length)))
    extension=$([ $((i % 2)) -eq 0 ] && echo flac || echo wav)
    name="archive/box-$((i % 10))/tape-$((i / 10)).$extension"
    mkdir -p "$(dirname "$name")"
    ffmpeg -nostdin -v error -y -ss "$start" -t "$length" -i base.wav -ac 1 -ar 16000 "$name"
    echo "$name" >>list.tmp
    if [ "$length" -ge "$(cat longest.length 2>/dev/null || echo 0)" ]; then
      echo "$length" >longest.length
      echo "$name" >longest.txt
    fi
  done
  mv list.tmp list.txt
fi

# Seconds of audio the manifest records as done.
audio_seconds() {
  python3 -c 'import json,sys
print(sum(json.loads(l)["duration"] for l in open(sys.argv[1]) if json.loads(l)["status"] == "done"))' "$1"
}
# "wall user+sys peak_kib" from a /usr/bin/time -v log.
time_figures() {
  awk -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, p, ":"); wall = (n == 3) ? p[1] * 3600 + p[2] * 60 + p[3] : p[1] * 60 + p[2] }
    /User time/ { cpu += $2 } /System time/ { cpu += $2 }
    /Maximum resident set size/ { rss = $2 }
    END { printf "%.2f %.2f %d\n", wall, cpu, rss }' "$1"
}

echo "load before: $(uptime)"
longest=$(cat longest.txt)
rm -rf one-out one.jsonl
/usr/bin/time -v "$kestrune" transcribe -m model "${decoding[@]}" -o one-out --manifest one.jsonl \
  "$longest" >/dev/null 2>one.time
read -r one_wall one_cpu one_rss <<<"$(time_figures one.time)"
one_audio=$(audio_seconds one.jsonl)
one_speed=$(python3 -c "print($one_audio / $one_wall)")
printf 'limit: one file alone (%s, %.0f s): %.1f s wall, %.1f s processor, %.1fx real time, peak %d MiB\n' \
  "$longest" "$one_audio" "$one_wall" "$one_cpu" "$one_speed" $((one_rss / 1024))

printf '%-8s %10s %10s %14s %14s %12s %10s %10s\n' workers audio_h wall_s "audio_h/wall_h" \
  "audio_h/cpu_h" peak_MiB "speed/one" "rss/one"
for workers in 1 2 4; do
  rm -rf "out-$workers" "run-$workers.jsonl"
  /usr/bin/time -v "$kestrune" transcribe -m model "${decoding[@]}" --files-from list.txt \
    --workers "$workers" -o "out-$workers" --manifest "run-$workers.jsonl" --progress-interval 0 \
    >/dev/null 2>"run-$workers.time"
  read -r wall cpu rss <<<"$(time_figures "run-$workers.time")"
  audio=$(audio_seconds "run-$workers.jsonl")
  python3 -c "
a, w, c, r, s, o = $audio, $wall, $cpu, $rss, $one_speed, $one_rss
print('%-8d %10.3f %10.1f %14.1f %14.1f %12d %10.2f %10.2f' % ($workers, a / 3600, w, a / w, a / c, r // 1024, a / w / s, r / o))"
  grep -a '^kestrune: [0-9]* done' "run-$workers.time" || true
done
echo "load after: $(uptime)"
