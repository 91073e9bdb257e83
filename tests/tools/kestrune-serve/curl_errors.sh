#!/usr/bin/env bash
# Error answers of `kestrune serve` as curl sees them: each case is checked
# for its status and for the API's error object, and the server must go on
# answering afterwards.
set -uo pipefail
: "${KESTRUNE_BINARY:?}" "${SERVE_MODEL:?}" "${SERVE_WORK:?}"
work=$(mktemp -d "$SERVE_WORK/curl-XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

key=sk-curl-test
model=$(basename "$SERVE_MODEL")
# start_server OUT COMMAND...: runs the server, waits until it is ready and
# sets server_pid and url.
start_server() {
  local out=$1
  shift
  "$@" >"$out" 2>"$out.err" &
  server_pid=$!
  for _ in $(seq 1200); do
    grep -q ready "$out" && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$out.err"; exit 1; }
    sleep 0.1
  done
  url=$(sed -n 's/.*listening on \(http:[^ ]*\).*/\1/p' "$out")
  [ -n "$url" ] || { echo "server did not start"; cat "$out.err"; exit 1; }
}
start_server "$work/out" "$KESTRUNE_BINARY" serve --port 0 --model "$SERVE_MODEL" --api-key "$key" \
  --max-upload-mb 1 --workers 1 --max-queue 1

# Audio: a short tone, a long one, 2 MiB of audio (over the 1 MiB limit) and
# bytes that are no audio.
sox -n -r 16000 -c 1 -b 16 "$work/tone.wav" synth 1.5 sine 330 vol 0.5
sox -n -r 16000 -c 1 -b 16 "$work/long.wav" synth 30 sine 330 vol 0.5
sox -n -r 16000 -c 1 -b 16 "$work/large.wav" synth 66 sine 330 vol 0.5
head -c 50000 /dev/urandom >"$work/garbage.mp3"

auth=(-H "Authorization: Bearer $key")
endpoint="$url/v1/audio/transcriptions"

# expect NAME STATUS PARAM CODE -- curl arguments: PARAM and CODE are the
# expected "param" and "code" of the error, "null" for none, "-" for any.
expect() {
  local name=$1 status=$2 param=$3 code=$4
  shift 5
  local got
  got=$(curl -s -o "$work/body" -w '%{http_code}' "$@")
  if [ "$got" != "$status" ]; then
    fail "$name: status $got, expected $status: $(head -c 300 "$work/body")"
    return
  fi
  python3 - "$work/body" "$param" "$code" <<'PY' || fail "$name: $(head -c 300 "$work/body")"
import json, sys
body = json.load(open(sys.argv[1]))
error = body["error"]
assert set(error) == {"message", "type", "param", "code"}, error
assert isinstance(error["message"], str) and error["message"], error
assert isinstance(error["type"], str) and error["type"], error
for key, want in (("param", sys.argv[2]), ("code", sys.argv[3])):
    if want == "-":
        continue
    assert error[key] == (None if want == "null" else want), (key, error[key], want)
PY
}

expect "no key" 401 null invalid_api_key -- -F "file=@$work/tone.wav" -F model="$model" "$endpoint"
expect "wrong key" 401 null invalid_api_key -- -H "Authorization: Bearer sk-wrong" \
  -F "file=@$work/tone.wav" -F model="$model" "$endpoint"
expect "wrong key for the models" 401 null invalid_api_key -- -H "Authorization: Bearer x" \
  "$url/v1/models"
expect "no file" 400 file null -- "${auth[@]}" -F model="$model" "$endpoint"
expect "no model" 400 model null -- "${auth[@]}" -F "file=@$work/tone.wav" "$endpoint"
expect "bad response_format" 400 response_format null -- "${auth[@]}" -F "file=@$work/tone.wav" \
  -F model="$model" -F response_format=xml "$endpoint"
expect "bad temperature" 400 temperature null -- "${auth[@]}" -F "file=@$work/tone.wav" \
  -F model="$model" -F temperature=7 "$endpoint"
expect "bad language" 400 language null -- "${auth[@]}" -F "file=@$work/tone.wav" \
  -F model="$model" -F language=xx "$endpoint"
expect "unknown model" 404 model model_not_found -- "${auth[@]}" -F "file=@$work/tone.wav" \
  -F model=large-v9 "$endpoint"
expect "too large" 413 - - -- "${auth[@]}" -F "file=@$work/large.wav" -F model="$model" "$endpoint"
expect "too large, chunked" 413 - - -- "${auth[@]}" -H "Transfer-Encoding: chunked" \
  -F "file=@$work/large.wav" -F model="$model" "$endpoint"
expect "garbage audio" 400 file null -- "${auth[@]}" -F "file=@$work/garbage.mp3" \
  -F model="$model" "$endpoint"
expect "garbage audio, streamed" 400 file null -- "${auth[@]}" -F "file=@$work/garbage.mp3" \
  -F model="$model" -F stream=true "$endpoint"
expect "not a form" 400 null null -- "${auth[@]}" -H "Content-Type: application/json" \
  --data '{"model":"x"}' "$endpoint"
expect "unknown path" 404 null null -- "${auth[@]}" "$url/v1/audio/speech"
too_many=()
for i in $(seq 70); do too_many+=(-F "extra$i=x"); done
expect "too many form parts" 400 null null -- "${auth[@]}" "${too_many[@]}" \
  -F "file=@$work/tone.wav" -F model="$model" "$endpoint"
long_header="X-Filler: $(head -c 20000 /dev/zero | tr '\0' a)"
status=$(curl -s -o /dev/null -w '%{http_code}' -H "$long_header" "$url/health")
case "$status" in 4*) ;; *) fail "oversized header: status $status" ;; esac

# A full queue: one request runs, one waits, the rest are turned away at once.
for i in 1 2 3 4 5; do
  curl -s -o "$work/busy$i" -w '%{http_code}\n' "${auth[@]}" -F "file=@$work/long.wav" \
    -F model="$model" "$endpoint" >"$work/busy$i.status" &
done
wait $(jobs -p | grep -v "^$server_pid$") 2>/dev/null
statuses=$(cat "$work"/busy*.status | sort | tr '\n' ' ')
echo "queue statuses: $statuses"
[[ "$statuses" == *200* ]] || fail "no request of the burst was served: $statuses"
[[ "$statuses" == *429* ]] || fail "no request of the burst was refused: $statuses"
for i in 1 2 3 4 5; do
  if [ "$(cat "$work/busy$i.status")" = 429 ]; then
    python3 -c "import json,sys; e=json.load(open(sys.argv[1]))['error']; assert e['code']=='queue_full'" \
      "$work/busy$i" || fail "429 without the error object"
  fi
done

# Still healthy, and still answering properly.
[ "$(curl -s "$url/health")" = "{\"status\":\"ready\",\"models\":[\"$model\"]}" ] ||
  fail "health after the errors: $(curl -s "$url/health")"
status=$(curl -s -o "$work/ok" -w '%{http_code}' "${auth[@]}" -F "file=@$work/tone.wav" \
  -F model="$model" -F response_format=verbose_json "$endpoint")
[ "$status" = 200 ] && python3 -c "import json,sys; assert abs(json.load(open(sys.argv[1]))['duration']-1.5)<0.01" \
  "$work/ok" || fail "a good request after the errors: $status $(head -c 300 "$work/ok")"

kill "$server_pid"
wait "$server_pid"
status=$?
server_pid=""
[ "$status" = 0 ] || fail "server exit status $status after SIGTERM"

# An upload that cannot be stored for decoding (a file-size limit stands in
# for a full disk) is the server's fault, leaves no partial file behind, and
# the server goes on.
mkdir "$work/tmp"
start_server "$work/out-full" bash -c 'trap "" XFSZ; ulimit -f 64; exec "$@"' server \
  env TMPDIR="$work/tmp" "$KESTRUNE_BINARY" serve --port 0 --model "$SERVE_MODEL" --workers 1
endpoint="$url/v1/audio/transcriptions"
expect "upload that cannot be stored" 500 null - -- -F "file=@$work/long.wav" -F model="$model" \
  "$endpoint"
grep -q "File too large" "$work/body" || fail "the reason is not given: $(head -c 300 "$work/body")"
leftovers=$(ls -A "$work/tmp")
[ -z "$leftovers" ] || fail "the upload that failed left files behind: $leftovers"
[ "$(curl -s "$url/health")" = "{\"status\":\"ready\",\"models\":[\"$model\"]}" ] ||
  fail "health after the failed upload"
if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all error cases answered as expected"
