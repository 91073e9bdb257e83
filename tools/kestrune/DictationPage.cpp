/*
 * Holds the dictation page as one raw string literal and hands it out. The page fetches the model
 * list from /v1/models. It posts recordings or chosen files to /v1/audio/transcriptions as form
 * data asking for verbose JSON, word timestamps and streaming, then reads the streamed events as
 * they arrive. The API key is kept in localStorage and sent as a Bearer header. Changing the key
 * reloads the model list.
 */
#include "tools/kestrune/DictationPage.hpp"

namespace kestrune::cli {

namespace {

// In the page's script, a busy flag drops any new upload while one is running. The streamed reply
// is split into blocks at each blank line. The "data: " lines of a block are joined and parsed as
// one JSON event. An event carrying an error makes the whole run fail after the stream ends. Delta
// events append words as spans with their timing, or append plain text. The recorder hands over a
// chunk every 250 ms. The recording's extension is ogg or webm, taken from its MIME type. An empty
// model choice sends "whisper-1".
constexpr std::string_view page = R"page(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kestrune dictation</title>
<style>
  body { font: 16px/1.5 system-ui, sans-serif; margin: 2rem auto; max-width: 46rem; padding: 0 1rem;
         color: #1d1d1f; background: #fafafa; }
  h1 { font-size: 1.4rem; }
  .bar { display: flex; gap: .6rem; flex-wrap: wrap; align-items: center; margin: 1rem 0; }
  button { font: inherit; padding: .45rem 1rem; border-radius: .4rem; border: 1px solid #888;
           background: #fff; cursor: pointer; }
  button.recording { background: #c62828; color: #fff; border-color: #c62828; }
  button:disabled { opacity: .5; cursor: default; }
  select, input { font: inherit; padding: .3rem; }
  #drop { border: 2px dashed #999; border-radius: .6rem; padding: 1rem; text-align: center;
          color: #555; margin: 1rem 0; }
  #drop.over { border-color: #1565c0; background: #e3f2fd; }
  #transcript { min-height: 8rem; background: #fff; border: 1px solid #ccc; border-radius: .4rem;
                padding: .8rem; white-space: pre-wrap; }
  #transcript .word:hover { background: #fff59d; }
  #status { color: #555; font-size: .9rem; }
</style>
</head>
<body>
<h1>Kestrune dictation</h1>
<div class="bar">
  <label>Model <select id="model"></select></label>
  <label>Language <input id="language" size="6" placeholder="auto"></label>
  <label>API key <input id="key" type="password" size="14" placeholder="none"></label>
</div>
<div class="bar">
  <button id="record">Record</button>
  <button id="copy" disabled>Copy text</button>
  <span id="status">Loading models…</span>
</div>
<div id="drop">Drop an audio file here, or <label><u>choose one</u>
  <input id="file" type="file" accept="audio/*,video/*" hidden></label></div>
<div id="transcript" aria-live="polite"></div>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
const transcript = $("transcript"), statusLine = $("status"), recordButton = $("record");
let recorder = null, chunks = [], busy = false;

$("key").value = localStorage.getItem("kestrune-key") || "";
$("key").addEventListener("change", () => {
  localStorage.setItem("kestrune-key", $("key").value);
  loadModels();
});

function setStatus(text, state) {
  statusLine.textContent = text;
  statusLine.dataset.state = state;
}

function headers() {
  const key = $("key").value.trim();
  return key ? { Authorization: "Bearer " + key } : {};
}

async function loadModels() {
  $("model").replaceChildren();
  try {
    const response = await fetch("/v1/models", { headers: headers() });
    const body = await response.json();
    if (!response.ok) throw new Error(body.error ? body.error.message : response.statusText);
    for (const model of body.data) {
      const option = document.createElement("option");
      option.value = option.textContent = model.id;
      $("model").append(option);
    }
    setStatus("Ready", "ready");
  } catch (error) {
    setStatus("Cannot list the models: " + error.message, "error");
  }
}

function seconds(value) { return value.toFixed(2) + " s"; }

// Words become spans whose tooltip tells their timing; text without word
// timings is added as it is.
function appendDelta(event) {
  if (event.words && event.words.length) {
    for (const word of event.words) {
      const span = document.createElement("span");
      span.className = "word";
      span.textContent = (transcript.textContent ? " " : "") + word.word;
      span.title = seconds(word.start) + " – " + seconds(word.end);
      span.dataset.start = word.start;
      span.dataset.end = word.end;
      transcript.append(span);
    }
  } else if (event.delta) {
    transcript.append(document.createTextNode(transcript.textContent ? event.delta
                                                                     : event.delta.trimStart()));
  }
}

async function readEvents(response, onEvent) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let pending = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    pending += decoder.decode(value, { stream: true });
    let end;
    while ((end = pending.indexOf("\n\n")) >= 0) {
      const block = pending.slice(0, end);
      pending = pending.slice(end + 2);
      const data = block.split("\n").filter((l) => l.startsWith("data: "))
                        .map((l) => l.slice(6)).join("\n");
      if (data) onEvent(JSON.parse(data));
    }
  }
}

async function transcribe(blob, name) {
  if (busy) return;
  busy = true;
  recordButton.disabled = true;
  transcript.textContent = "";
  delete transcript.dataset.duration;
  $("copy").disabled = true;
  setStatus("Transcribing " + name + "…", "working");
  const form = new FormData();
  form.append("file", blob, name);
  form.append("model", $("model").value || "whisper-1");
  form.append("response_format", "verbose_json");
  form.append("timestamp_granularities[]", "word");
  form.append("stream", "true");
  if ($("language").value.trim()) form.append("language", $("language").value.trim());
  try {
    const response = await fetch("/v1/audio/transcriptions",
                                 { method: "POST", body: form, headers: headers() });
    if (!response.ok) {
      const body = await response.json().catch(() => ({}));
      throw new Error(body.error ? body.error.message : response.statusText);
    }
    let failure = null, deltas = 0;
    await readEvents(response, (event) => {
      if (event.error) failure = event.error.message;
      else if (event.type === "transcript.text.delta") { deltas++; appendDelta(event); }
      else if (event.type === "transcript.text.done") {
        transcript.dataset.duration = event.usage ? event.usage.seconds : "";
        transcript.dataset.deltas = deltas;
      }
    });
    if (failure) throw new Error(failure);
    setStatus("Done", "done");
  } catch (error) {
    setStatus("Failed: " + error.message, "error");
  } finally {
    busy = false;
    recordButton.disabled = false;
    $("copy").disabled = !transcript.textContent;
  }
}

recordButton.addEventListener("click", async () => {
  if (recorder) {
    recorder.stop();
    return;
  }
  try {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    chunks = [];
    recorder = new MediaRecorder(stream);
    recorder.ondataavailable = (event) => { if (event.data.size) chunks.push(event.data); };
    recorder.onstop = () => {
      stream.getTracks().forEach((track) => track.stop());
      recordButton.classList.remove("recording");
      recordButton.textContent = "Record";
      const type = recorder.mimeType || "audio/webm";
      recorder = null;
      transcribe(new Blob(chunks, { type }), "recording." + (type.includes("ogg") ? "ogg" : "webm"));
    };
    recorder.start(250);
    recordButton.classList.add("recording");
    recordButton.textContent = "Stop";
    setStatus("Recording…", "recording");
  } catch (error) {
    setStatus("No microphone: " + error.message, "error");
  }
});

$("copy").addEventListener("click", async () => {
  try {
    await navigator.clipboard.writeText(transcript.textContent);
    setStatus("Copied", "copied");
  } catch (error) {
    setStatus("Cannot copy: " + error.message, "error");
  }
});

const drop = $("drop");
drop.addEventListener("dragover", (event) => { event.preventDefault(); drop.classList.add("over"); });
drop.addEventListener("dragleave", () => drop.classList.remove("over"));
drop.addEventListener("drop", (event) => {
  event.preventDefault();
  drop.classList.remove("over");
  const file = event.dataTransfer.files[0];
  if (file) transcribe(file, file.name);
});
$("file").addEventListener("change", () => {
  const file = $("file").files[0];
  if (file) transcribe(file, file.name);
  $("file").value = "";
});

loadModels();
</script>
</body>
</html>
)page";

}  // namespace

// The view refers to a static literal, so it stays valid for the whole program run.
std::string_view dictationPage() {
  return page;
}

}  // namespace kestrune::cli
