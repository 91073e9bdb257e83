// A bounded load run on loopback: LOAD_REQUESTS requests (300), LOAD_CONCURRENCY
// (16) at a time, of mixed lengths with some malformed ones. Every request
// must get its own answer (checked by its duration or its expected error),
// and the server's memory must stay flat. Prints requests per second and the
// latency percentiles against the same server answering one request at a
// time, measured first in the same run; the figures in bench/RESULTS.md come
// from this run.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { availableParallelism } from 'node:os';
import { modelName, postForm, processorSeconds, residentKiB, startServer, toneWav } from './harness.mjs';

const total = Number(process.env.LOAD_REQUESTS ?? 300);
const concurrency = Number(process.env.LOAD_CONCURRENCY ?? 16);

// Request i, deterministic: every tenth is malformed in one of three ways.
function requestFor(i) {
  const seconds = [0.5, 1.25, 2, 3.5, 6, 9.75][i % 6];
  const form = new FormData();
  const kind = i % 10 === 9 ? ['garbage', 'no-model', 'unknown-model'][Math.floor(i / 10) % 3] : 'ok';
  const audio = kind === 'garbage' ? Buffer.from(`not audio ${i}`) : toneWav(seconds, { seed: i + 1 });
  form.append('file', new Blob([audio], { type: 'audio/wav' }), `tone-${i}.wav`);
  if (kind !== 'no-model') form.append('model', kind === 'unknown-model' ? 'missing' : modelName);
  form.append('response_format', 'verbose_json');
  const expected = { ok: 200, garbage: 400, 'no-model': 400, 'unknown-model': 404 }[kind];
  return { form, seconds, kind, expected };
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

test(`${total} requests, ${concurrency} at a time`, { timeout: 3600000 }, async () => {
  const server = await startServer(['--max-queue', String(concurrency)]);
  try {
    // One at a time first: each length once.
    let sequentialSeconds = 0;
    for (let i = 0; i < 6; i++) {
      const request = requestFor(i);
      const begin = performance.now();
      const response = await postForm(server.url + '/v1/audio/transcriptions', request.form);
      assert.equal(response.status, 200);
      sequentialSeconds += (performance.now() - begin) / 1000;
    }
    const sequentialRate = 6 / sequentialSeconds;

    const latencies = [];
    const problems = [];
    const processorStart = processorSeconds(server.pid);
    let next = 0, done = 0, warmKiB = 0;
    const started = performance.now();
    async function client() {
      while (next < total) {
        const i = next++;
        const request = requestFor(i);
        const begin = performance.now();
        const response = await postForm(server.url + '/v1/audio/transcriptions', request.form);
        const body = response.body;
        latencies.push(performance.now() - begin);
        if (response.status !== request.expected) {
          problems.push(`#${i} ${request.kind}: ${response.status} ${JSON.stringify(body).slice(0, 200)}`);
        } else if (request.kind === 'ok' && Math.abs(body.duration - request.seconds) > 0.01) {
          problems.push(`#${i}: answer of ${body.duration} s for ${request.seconds} s of audio`);
        } else if (request.kind !== 'ok' && !(body.error && body.error.message)) {
          problems.push(`#${i}: error without the error object`);
        }
        if (++done === Math.min(50, total)) warmKiB = residentKiB(server.pid);
      }
    }
    await Promise.all(Array.from({ length: concurrency }, client));
    const seconds = (performance.now() - started) / 1000;
    const endKiB = residentKiB(server.pid);
    const busySeconds = processorSeconds(server.pid) - processorStart;
    const cores = availableParallelism();
    latencies.sort((a, b) => a - b);
    const ms = (p) => percentile(latencies, p).toFixed(0);
    console.log(`load: ${total} requests, ${concurrency} at a time, in ${seconds.toFixed(1)} s: ` +
                `${(total / seconds).toFixed(2)} requests/s, ${(total / seconds / sequentialRate).toFixed(2)} ` +
                `times the ${sequentialRate.toFixed(2)} requests/s of one at a time; ` +
                `processor time ${busySeconds.toFixed(0)} s, so ${(total / (busySeconds / cores)).toFixed(2)} ` +
                `requests/s on ${cores} idle cores; latency ms p50 ${ms(50)} p90 ${ms(90)} ` +
                `p99 ${ms(99)} max ${ms(100)}; resident memory after 50 requests ` +
                `${(warmKiB / 1024).toFixed(0)} MiB, at the end ${(endKiB / 1024).toFixed(0)} MiB`);
    assert.deepEqual(problems, []);
    assert.equal(latencies.length, total, 'every request was answered');
    // Flat: what the first requests reached, give or take allocator slack.
    if (process.env.LOAD_CHECK_MEMORY !== '0') assert.ok(endKiB < warmKiB * 1.25 + 32 * 1024, `memory grew from ${warmKiB} to ${endKiB} KiB`);
  } finally {
    const { code } = await server.stop();
    assert.equal(code, 0);
  }
});
