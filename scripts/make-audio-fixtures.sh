#!/usr/bin/env bash
# Remakes the audio fixtures under data/audio/ from nothing but espeak-ng and
# ffmpeg, so that the repository never needs a recording from elsewhere:
#
#   sentences/NN-VOICE.opus  one English sentence each, spoken by espeak-ng
#                            with varied voices and speeds (Opus, 24 kb/s)
#   sentences.tsv            file, voice, words per minute and text of each
#   speech.flac              the first sentence losslessly, at espeak-ng's own
#                            22050 Hz, for checks of exact lengths and rates
#   tones.flac               3 s at 16 kHz: 440 Hz, then 880 + 1320 Hz, then a
#                            rising sweep, one second each
#   noise.opus               3 s of pink noise
#
# Longer speech is made when needed by joining the sentences (see
# scripts/speech.sh). The output is the same on every run with the same
# espeak-ng and ffmpeg: bit-exact muxing and fixed noise seeds.
#
#   scripts/make-audio-fixtures.sh [OUT_DIR]     (default: data/audio)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/data/audio}"
. "$root/scripts/needs.sh"
needs make-audio-fixtures espeak-ng ffmpeg

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/sentences"
rm -f "$out"/sentences/*.opus

# voice, words per minute, text
sentences=(
  "en-us|165|The morning train to the coast leaves at a quarter past seven."
  "en-gb+f3|145|She kept the old map folded inside a book about the northern islands."
  "en-us+m3|190|Three small boats were tied to the wooden pier when the storm arrived."
  "en-gb-scotland|150|If you listen closely, you can hear the wind moving through the tall grass."
  "en-gb-x-rp+f2|175|Our team measured the temperature every hour for nine days in a row."
  "en-029|200|The library opens at nine and closes early on Sunday afternoons."
  "en-us+f4|130|Bring a warm coat, because the evening air gets cold in the mountains."
  "en-gb-x-gbclan+m1|170|Numbers like forty two and one thousand are read out as words."
)

quiet=(-nostdin -v error -y)
exact=(-fflags +bitexact -flags:a +bitexact)
printf 'file\tvoice\twpm\ttext\n' > "$out/sentences.tsv"
index=0
for entry in "${sentences[@]}"; do
  IFS='|' read -r voice speed text <<< "$entry"
  index=$((index + 1))
  name="$(printf '%02d' "$index")-${voice//+/-}.opus"
  espeak-ng -v "$voice" -s "$speed" -w "$work/sentence.wav" "$text"
  ffmpeg "${quiet[@]}" -i "$work/sentence.wav" -ac 1 -c:a libopus -b:a 24k "${exact[@]}" \
    "$out/sentences/$name"
  printf '%s\t%s\t%s\t%s\n' "sentences/$name" "$voice" "$speed" "$text" >> "$out/sentences.tsv"
  if [ "$index" -eq 1 ]; then
    ffmpeg "${quiet[@]}" -i "$work/sentence.wav" -c:a flac -compression_level 12 "${exact[@]}" \
      "$out/speech.flac"
  fi
done

ffmpeg "${quiet[@]}" -f lavfi \
  -i "aevalsrc='0.4*if(lt(t,1),sin(2*PI*440*t),if(lt(t,2),0.5*sin(2*PI*880*t)+0.5*sin(2*PI*1320*t),sin(2*PI*(200+900*(t-2))*(t-2))))':s=16000:d=3" \
  -c:a flac -compression_level 12 "${exact[@]}" "$out/tones.flac"
ffmpeg "${quiet[@]}" -f lavfi -i "anoisesrc=color=pink:amplitude=0.2:seed=7:r=48000:d=3" \
  -ac 1 -c:a libopus -b:a 24k "${exact[@]}" "$out/noise.opus"

du -sh "$out"
