// Starts `kestrune serve` on a free loopback port for a test and makes the
// audio the tests upload. The paths come from ctest's environment.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';

export const kestrune = process.env.KESTRUNE_BINARY;
export const modelFolder = process.env.SERVE_MODEL;
export const modelName = modelFolder ? modelFolder.split('/').filter(Boolean).pop() : '';
export const workFolder = process.env.SERVE_WORK;

if (!kestrune || !modelFolder || !workFolder) {
  throw new Error('KESTRUNE_BINARY, SERVE_MODEL and SERVE_WORK must be set (ctest sets them)');
}

// Resolves once the server has loaded its models; `stop()` ends it with
// SIGTERM and resolves with its exit status.
export function startServer(extraArguments = [], extraEnvironment = {}) {
  const child = spawn(kestrune, ['serve', '--port', '0', '--model', modelFolder, ...extraArguments],
                      { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...extraEnvironment } });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return new Promise((resolve, reject) => {
    let stdout = '', url = null;
    const timer = setTimeout(() => reject(new Error('server not ready in 120 s: ' + stderr)), 120000);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const listening = stdout.match(/listening on (http:\/\/[^\s]+)/);
      if (listening) url = listening[1];
      if (url && stdout.includes('ready')) {
        clearTimeout(timer);
        resolve({
          url,
          pid: child.pid,
          stderr: () => stderr,
          exited,
          stop: async () => { child.kill('SIGTERM'); return exited; },
        });
      }
    });
    exited.then(({ code }) => { clearTimeout(timer); reject(new Error(`server exited with ${code}: ${stderr}`)); });
  });
}

// A 16-bit mono WAV of a gliding tone with a little noise; `seed` varies
// the noise so that uploads differ.
export function toneWav(seconds, { rate = 16000, seed = 1 } = {}) {
  const frames = Math.round(seconds * rate);
  const bytes = Buffer.alloc(44 + frames * 2);
  bytes.write('RIFF', 0); bytes.writeUInt32LE(36 + frames * 2, 4); bytes.write('WAVEfmt ', 8);
  bytes.writeUInt32LE(16, 16); bytes.writeUInt16LE(1, 20); bytes.writeUInt16LE(1, 22);
  bytes.writeUInt32LE(rate, 24); bytes.writeUInt32LE(rate * 2, 28); bytes.writeUInt16LE(2, 32);
  bytes.writeUInt16LE(16, 34); bytes.write('data', 36); bytes.writeUInt32LE(frames * 2, 40);
  let noise = seed;
  for (let i = 0; i < frames; i++) {
    const t = i / rate;
    noise = (noise * 1103515245 + 12345) >>> 0;
    const sample = 0.4 * Math.sin(2 * Math.PI * (220 + 80 * Math.sin(t)) * t) * Math.sin(Math.PI * t / seconds)
                 + 0.02 * ((noise >>> 16) / 32768 - 1);
    bytes.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(sample * 32767))), 44 + i * 2);
  }
  return bytes;
}

// Resident memory of a process in KiB.
export function residentKiB(pid) {
  const match = readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/);
  return match ? Number(match[1]) : 0;
}

// Processor seconds (user and system, all threads) a process has used.
export function processorSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ').pop().split(' ');
  // utime and stime, fields 14 and 15 of the line, in clock ticks of 1/100 s.
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// POSTs a form and resolves with the status and the parsed JSON body. Unlike
// fetch, no client-side timeout: under load a request may rightly wait for
// the whole queue ahead of it.
export async function postForm(url, form) {
  const encoded = new Request(url, { method: 'POST', body: form });
  const body = Buffer.from(await encoded.arrayBuffer());
  return new Promise((resolve, reject) => {
    // A connection of its own: a kept-alive one the server has just closed
    // would fail the request.
    const sent = httpRequest(url, {
      method: 'POST',
      agent: false,
      headers: { 'Content-Type': encoded.headers.get('content-type'), 'Content-Length': body.length },
    }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => {
        try {
          resolve({ status: response.statusCode, body: JSON.parse(Buffer.concat(chunks).toString()) });
        } catch (error) {
          reject(error);
        }
      });
    });
    sent.on('error', reject);
    sent.end(body);
  });
}
