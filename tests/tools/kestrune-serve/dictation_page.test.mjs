// The dictation page in headless Chromium: the fake microphone plays a
// synthesised sentence, the test presses record and stop, and reads what the
// page shows; then a file goes through the file picker. A screenshot is kept
// under the build folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { startServer, workFolder } from './harness.mjs';

const key = 'sk-page-test';
let server, context, page, scratch;

before(async () => {
  scratch = mkdtempSync(join(workFolder, 'page-'));
  const speech = join(scratch, 'speech.wav');
  execFileSync('espeak-ng', ['-w', join(scratch, 'spoken.wav'), 'Hello from the dictation page. This is a test.']);
  // The fake capture device wants 16-bit PCM; pad with a second of silence.
  execFileSync('sox', [join(scratch, 'spoken.wav'), '-r', '48000', '-c', '1', '-b', '16', speech, 'pad', '0', '1']);
  server = await startServer(['--workers', '1'], { KESTRUNE_API_KEY: key });
  context = await chromium.launchPersistentContext(join(scratch, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
           `--use-file-for-fake-audio-capture=${speech}`],
  });
  await context.grantPermissions(['microphone', 'clipboard-read', 'clipboard-write'],
                                 { origin: server.url });
  page = await context.newPage();
  page.on('pageerror', (error) => { throw error; });
});

after(async () => {
  await context?.close();
  await server?.stop();
  rmSync(scratch, { recursive: true, force: true });
});

// An error state ends the wait at once, unless the page is still showing
// the error that the wait is meant to see cleared (a slow server may not
// have answered the new request at the first poll).
async function waitForState(state, { timeout = 180000, errorEnds = true } = {}) {
  await page.waitForFunction(([want, stopOnError]) => {
    const got = document.getElementById('status').dataset.state;
    if (got === want) return true;
    if (got === 'error' && stopOnError) {
      throw new Error(document.getElementById('status').textContent);
    }
    return false;
  }, [state, errorEnds], { timeout, polling: 100 });
}

test('recording from the microphone streams its text onto the page', async () => {
  await page.goto(server.url + '/');
  // Without the key the models cannot be listed; once it is typed they are.
  await waitForState('error');
  await page.fill('#key', key);
  await page.dispatchEvent('#key', 'change');
  await waitForState('ready', { errorEnds: false });
  assert.equal(await page.locator('#model option').count(), 1);

  await page.click('#record');
  await waitForState('recording');
  await page.waitForTimeout(3000);
  await page.click('#record');
  await waitForState('done');

  const transcript = page.locator('#transcript');
  const duration = Number(await transcript.getAttribute('data-duration'));
  assert.ok(duration >= 2 && duration <= 6, `the recording's ${duration} s arrived`);
  assert.ok(Number(await transcript.getAttribute('data-deltas')) >= 1, 'text came as a stream');
  const text = await transcript.textContent();
  const words = page.locator('#transcript .word');
  if (await words.count() > 0) {
    await words.first().hover();
    assert.match(await words.first().getAttribute('title'), /^\d+\.\d\d s – \d+\.\d\d s$/);
  }
  if (text.length > 0) {
    await page.click('#copy');
    await waitForState('copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), text);
  }
  await page.screenshot({ path: join(workFolder, 'dictation-page.png'), fullPage: true });
});

test('a chosen file is transcribed the same way', async () => {
  const file = join(scratch, 'file.wav');
  execFileSync('sox', ['-n', '-r', '16000', '-c', '1', '-b', '16', file, 'synth', '4.2', 'sine', '300']);
  await page.setInputFiles('#file', file);
  await waitForState('done');
  assert.equal(await page.locator('#transcript').getAttribute('data-duration'), '5');
});
