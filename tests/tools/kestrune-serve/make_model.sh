#!/usr/bin/env bash
# Makes the model folder the serve tests share: a generated checkpoint with
# random weights and the multilingual tokenizer, converted by `kestrune convert`.
set -euo pipefail
: "${MAKE_TEST_MODEL:?}" "${KESTRUNE_BINARY:?}" "${TOKENIZERS:?}" "${SERVE_MODEL:?}"
preset=()
if [ -n "${MODEL_PRESET:-}" ]; then preset=(--preset "$MODEL_PRESET"); fi
checkpoint="$(dirname "$SERVE_MODEL")/checkpoint-$(basename "$SERVE_MODEL")"
rm -rf "$checkpoint" "$SERVE_MODEL"
"$MAKE_TEST_MODEL" "$checkpoint" "${preset[@]}" --tokenizer "$TOKENIZERS/multilingual"
"$KESTRUNE_BINARY" convert "$checkpoint" "$SERVE_MODEL"
rm -rf "$checkpoint"
