#!/usr/bin/env bash
# Joins the repository's synthesised sentences (data/audio/sentences, in
# order) into one recording: 16 kHz mono, each sentence followed by half a
# second of silence. The extension of OUT picks the format (.wav, .flac, ...).
#
#   scripts/speech.sh OUT [SENTENCES [ROUNDS]]
#
# SENTENCES takes the first that many (default all); ROUNDS repeats the whole
# (default 1), for long recordings. The sentences are read from
# $KESTRUNE_DATA_DIR/audio (default: the repository's data/audio).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
audio="${KESTRUNE_DATA_DIR:-$root/data}/audio"
if [ $# -lt 1 ] || [ $# -gt 3 ]; then
  echo "usage: scripts/speech.sh OUT [SENTENCES [ROUNDS]]" >&2
  exit 2
fi
out="$1"
rounds="${3:-1}"
mapfile -t files < <(find "$audio/sentences" -name '*.opus' | sort)
count="${2:-${#files[@]}}"
if ! [[ "$count" =~ ^[1-9][0-9]*$ && "$rounds" =~ ^[1-9][0-9]*$ ]] || [ "$count" -gt "${#files[@]}" ]; then
  echo "speech.sh: SENTENCES must be 1 to ${#files[@]} and ROUNDS at least 1" >&2
  exit 2
fi

inputs=()
filter=""
for ((i = 0; i < count; ++i)); do
  inputs+=(-i "${files[$i]}")
  filter+="[$i:a]aresample=16000,apad=pad_dur=0.5[s$i];"
done
for ((i = 0; i < count; ++i)); do filter+="[s$i]"; done
filter+="concat=n=$count:v=0:a=1[all]"

quiet=(-nostdin -v error -y)
if [ "$rounds" -eq 1 ]; then
  ffmpeg "${quiet[@]}" "${inputs[@]}" -filter_complex "$filter" -map '[all]' -ac 1 -ar 16000 "$out"
  exit 0
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
ffmpeg "${quiet[@]}" "${inputs[@]}" -filter_complex "$filter" -map '[all]' -ac 1 -ar 16000 \
  -c:a pcm_s16le "$work/round.wav"
ffmpeg "${quiet[@]}" -stream_loop $((rounds - 1)) -i "$work/round.wav" -ac 1 -ar 16000 "$out"
