// The official OpenAI Node.js client against `kestrune serve`: every
// response format of both endpoints, word and segment timestamps, and
// streaming. The generated model's text means nothing, so the checks are on
// shapes, content types, event order and on each answer's duration, which
// tells that it belongs to the audio its request sent.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import OpenAI, { toFile } from 'openai';
import { modelName, startServer, toneWav } from './harness.mjs';

const key = 'sk-kestrune-test';
let server, client;

before(async () => {
  server = await startServer(['--api-key', key, '--workers', '2']);
  client = new OpenAI({ baseURL: server.url + '/v1', apiKey: key, maxRetries: 0, timeout: 300000 });
});
after(async () => {
  const { code } = await server.stop();
  assert.equal(code, 0, 'the server ends cleanly on SIGTERM');
});

// Subtitle cues: a timing, the text (random tokens may hold line breaks),
// a blank line; the cues must make up the whole body.
const srtCue = /(\d+)\n\d\d:\d\d:\d\d,\d\d\d --> \d\d:\d\d:\d\d,\d\d\d\n[\s\S]*?\n\n(?=\d+\n\d\d:|$)/gy;
const vttCue = /(\d\d:)?\d\d:\d\d\.\d\d\d --> (\d\d:)?\d\d:\d\d\.\d\d\d\n[\s\S]*?\n\n(?=(\d\d:)?\d\d:\d\d\.\d\d\d --> |$)/gy;

function cues(text, pattern) {
  const found = [...text.matchAll(pattern)];
  assert.equal(found.map((match) => match[0]).join(''), text, 'nothing but cues');
  return found;
}

const windowEnd = (seconds) => Math.ceil(seconds / 30) * 30 + 0.01;

function checkVerbose(body, { seconds, task, words, segments }) {
  assert.equal(body.task, task);
  assert.equal(typeof body.language, 'string');
  assert.ok(Math.abs(body.duration - seconds) < 0.01, `duration ${body.duration} for ${seconds} s`);
  assert.equal(typeof body.text, 'string');
  assert.equal(Array.isArray(body.segments), segments);
  assert.equal(Array.isArray(body.words), words);
  for (const segment of body.segments ?? []) {
    for (const key of ['id', 'seek', 'start', 'end', 'text', 'tokens', 'temperature', 'avg_logprob',
                       'compression_ratio', 'no_speech_prob']) {
      assert.ok(key in segment, `segment has ${key}`);
    }
    // Random weights put timestamps anywhere in the 30-second window.
    assert.ok(segment.start <= segment.end && segment.end <= windowEnd(seconds));
  }
  for (const word of body.words ?? []) {
    assert.equal(typeof word.word, 'string');
    assert.ok(word.start <= word.end && word.end <= windowEnd(seconds), JSON.stringify(word));
  }
}

for (const endpoint of ['transcriptions', 'translations']) {
  describe(endpoint, () => {
    const task = endpoint === 'transcriptions' ? 'transcribe' : 'translate';
    const seconds = endpoint === 'transcriptions' ? 2.5 : 3.25;
    const upload = () => toFile(toneWav(seconds), 'tone.wav', { type: 'audio/wav' });

    test('json and text', async () => {
      const { data, response } = await client.audio[endpoint]
        .create({ file: await upload(), model: modelName, response_format: 'json' }).withResponse();
      assert.match(response.headers.get('content-type'), /^application\/json/);
      assert.equal(typeof data.text, 'string');
      assert.equal(data.usage.seconds, Math.ceil(seconds));

      const text = await client.audio[endpoint]
        .create({ file: await upload(), model: 'whisper-1', response_format: 'text' }).withResponse();
      assert.match(text.response.headers.get('content-type'), /^text\/plain/);
      assert.equal(typeof text.data, 'string');
      assert.ok(text.data.endsWith('\n'));
    });

    test('srt and vtt', async () => {
      const srt = await client.audio[endpoint]
        .create({ file: await upload(), model: modelName, response_format: 'srt' });
      const srtCues = cues(srt, srtCue);
      srtCues.forEach((cue, index) => assert.equal(cue[1], String(index + 1)));
      const vtt = await client.audio[endpoint]
        .create({ file: await upload(), model: modelName, response_format: 'vtt' });
      assert.ok(vtt.startsWith('WEBVTT\n\n'), vtt);
      // Not compared with the SubRip cues: fallback passes sample at random,
      // so two requests may decode the random model differently.
      cues(vtt.slice('WEBVTT\n\n'.length), vttCue);
    });

    test('verbose_json with segment and word timestamps', async () => {
      const plain = await client.audio[endpoint]
        .create({ file: await upload(), model: modelName, response_format: 'verbose_json' });
      checkVerbose(plain, { seconds, task, words: false, segments: true });

      if (endpoint === 'translations') return;  // the API times words of transcriptions only
      const both = await client.audio.transcriptions.create({
        file: await upload(), model: modelName, response_format: 'verbose_json',
        timestamp_granularities: ['word', 'segment'],
      });
      checkVerbose(both, { seconds, task, words: true, segments: true });
      const wordsOnly = await client.audio.transcriptions.create({
        file: await upload(), model: modelName, response_format: 'verbose_json',
        timestamp_granularities: ['word'], language: 'en', temperature: 0.2, prompt: 'A tone.',
      });
      checkVerbose(wordsOnly, { seconds, task, words: true, segments: false });
      assert.equal(wordsOnly.language, 'english');
    });
  });
}

test('streaming sends deltas while windows are decoded, then the whole text', async () => {
  const seconds = 35;  // two windows of 30 s
  const stream = await client.audio.transcriptions.create({
    file: await toFile(toneWav(seconds, { seed: 7 }), 'long.wav'), model: modelName, stream: true,
  });
  const events = [];
  for await (const event of stream) events.push(event);
  const done = events.pop();
  assert.equal(done.type, 'transcript.text.done');
  assert.equal(done.usage.seconds, seconds);
  assert.ok(events.length >= 2, `a delta per window, got ${events.length}`);
  for (const event of events) assert.equal(event.type, 'transcript.text.delta');
  assert.equal(events.map((event) => event.delta).join('').trim(), done.text);
});

test('concurrent requests each get the answer to their own audio', async () => {
  const lengths = [1.0, 2.0, 4.5, 7.25, 1.5, 3.0];
  const answers = await Promise.all(lengths.map(async (seconds, index) =>
    client.audio.transcriptions.create({
      file: await toFile(toneWav(seconds, { seed: index + 1 }), `tone-${index}.wav`),
      model: modelName, response_format: 'verbose_json',
    })));
  answers.forEach((answer, index) => assert.ok(Math.abs(answer.duration - lengths[index]) < 0.01));
});

test('the client sees the API errors as its own error classes', async () => {
  const wrongKey = new OpenAI({ baseURL: server.url + '/v1', apiKey: 'sk-wrong', maxRetries: 0 });
  await assert.rejects(wrongKey.models.list(), OpenAI.AuthenticationError);
  await assert.rejects(
    client.audio.transcriptions.create({ file: await toFile(toneWav(1), 't.wav'), model: 'nope' }),
    (error) => error instanceof OpenAI.NotFoundError && error.code === 'model_not_found');
  await assert.rejects(
    client.audio.transcriptions.create({ file: await toFile(Buffer.from('not audio at all'), 'x.wav'),
                                         model: modelName }),
    (error) => error instanceof OpenAI.BadRequestError && error.param === 'file');
  const models = await client.models.list();
  assert.deepEqual(models.data.map((model) => model.id), [modelName]);
});
