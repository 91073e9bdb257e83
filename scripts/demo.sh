#!/usr/bin/env bash
# The main job: transcribes the repository's own synthesised speech (the
# sentences of data/audio, joined into one recording) with the best model on
# this machine, first through the helper server the way the host application
# drives it, then through `kestrune transcribe` as subtitles.
#
#   scripts/demo.sh [MODEL_FOLDER]
#
# The model is MODEL_FOLDER, else $KESTRUNE_MODEL, else the largest model
# downloaded with `kestrune download` (which stores them under
# ~/Documents/huggingface; set KESTRUNE_DOWNLOAD_BASE to the --download-base
# given to it otherwise), else one converted from a generated checkpoint
# with random weights: then the pipeline runs in full but its text means
# nothing. The build folder is ./build unless KESTRUNE_BUILD_DIR names another.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KESTRUNE_BUILD_DIR:-$root/build}"
helper="$build/ZandrelANEHelper/ZandrelANEHelper"
kestrune="$build/tools/kestrune/kestrune"
make_model="$build/tools/kestrune-make-test-model/kestrune-make-test-model"
convert="$build/tools/kestrune-convert/kestrune-convert"
for tool in "$helper" "$kestrune" "$make_model" "$convert"; do
  if [ ! -x "$tool" ]; then
    echo "demo: $tool not found; build first (cmake --build build -j2)" >&2
    exit 1
  fi
done

# A model folder holds the three compiled models.
is_model() {
  [ -d "$1/MelSpectrogram.mlmodelc" ] && [ -d "$1/AudioEncoder.mlmodelc" ] &&
    [ -d "$1/TextDecoder.mlmodelc" ]
}

# The downloaded model with the most bytes of weights: the largest is the
# most accurate.
largest_downloaded() {
  local base="${KESTRUNE_DOWNLOAD_BASE:-${HOME:-/nonexistent}/Documents/huggingface}"
  [ -d "$base" ] || return 0
  find "$base" -maxdepth 8 -type d -name AudioEncoder.mlmodelc -printf '%h\n' 2>/dev/null |
    while read -r folder; do
      if is_model "$folder"; then printf '%s\t%s\n' "$(du -sk "$folder" | cut -f1)" "$folder"; fi
    done | sort -n -r | head -n 1 | cut -f2
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
models="${1:-${KESTRUNE_MODEL:-}}"
random=false
if [ -n "$models" ]; then
  if ! is_model "$models"; then
    echo "demo: $models is not a model folder (it needs MelSpectrogram.mlmodelc," \
      "AudioEncoder.mlmodelc and TextDecoder.mlmodelc)" >&2
    exit 1
  fi
else
  models="$(largest_downloaded)"
fi
if [ -z "$models" ]; then
  random=true
  models="$work/models"
  echo "== no model given or downloaded: generating a checkpoint with random weights and converting it"
  "$make_model" "$work/checkpoint" --tokenizer "$root/data/tokenizers/multilingual" >/dev/null
  "$convert" "$work/checkpoint" "$models" >/dev/null
fi

echo "== model folder: $models"
echo "== the speech (data/audio/sentences, spoken by espeak-ng):"
tail -n +2 "$root/data/audio/sentences.tsv" | cut -f2,4 | sed 's/^/   /; s/\t/: /'
"$root/scripts/speech.sh" "$work/speech.wav"
# The helper reads 16 kHz mono 32-bit float samples.
ffmpeg -nostdin -v error -i "$work/speech.wav" -f f32le -ac 1 -ar 16000 "$work/speech.pcm"
samples=$(($(stat -c %s "$work/speech.pcm") / 4))

# The requests: the speech, one second of silence (16000 float samples of
# 0.0, 64000 bytes), a request in German without audio, a malformed line,
# then quit.
{
  printf '{"cmd":"transcribe","samples":%d,"language":"en"}\n' "$samples"
  cat "$work/speech.pcm"
  printf '{"cmd":"transcribe","samples":16000}\n'
  head -c 64000 /dev/zero
  printf '{"cmd":"transcribe","samples":0,"language":"de"}\n'
  printf '{"cmd":"transcribe","samples":-1}\n'
  printf '{"cmd":"quit"}\n'
} >"$work/requests"

echo "== helper: $helper"
status=0
ZANDREL_ANE_MODEL_PATH="$models" "$helper" <"$work/requests" >"$work/answers" \
  2>"$work/diagnostics" || status=$?
echo "== helper answers (standard output)"
cat "$work/answers"
echo "== helper diagnostics (standard error)"
cat "$work/diagnostics"
echo "== helper exit status: $status"

echo "== kestrune transcribe --format srt: $kestrune"
"$kestrune" transcribe --model "$models" --language en --format srt --output-dir "$work/subtitles" \
  "$work/speech.wav" 2>"$work/transcribe-errors" || status=$?
cat "$work/subtitles/speech.srt" 2>/dev/null || cat "$work/transcribe-errors" >&2

if $random; then
  cat <<'EOF'
== NOTE: the text above is meaningless: the model was generated with random
   weights, so only the pipeline is real. For a real transcription, get a
   model and run the demo again (it picks up downloaded models by itself):
       build/tools/kestrune/kestrune download --model tiny
       scripts/demo.sh
EOF
fi
exit "$status"
