// Browser tests of the dashboard in public/: the real service binary on
// port 3000 with the fake docker first on PATH, and Debian's chromium.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createHash } from 'node:crypto';
import { accessSync, constants, openSync, closeSync } from 'node:fs';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.SOURCE_DIR || path.resolve(here, '../..');
const serviceBin = process.env.SERVICE_BIN || '';
const fakeBin = process.env.FAKE_BIN || path.join(sourceDir, 'tests/fake');
const outputDir = process.env.BROWSER_OUTPUT_DIR || path.join(os.tmpdir(), 'container-api-browser-output');
const origin = 'http://localhost:3000';
const port = 3000;
const waitLimitMs = 10_000;
// A test that hangs fails on its own rather than at the runner's limit.
const perTest = { timeout: 60_000 };

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const candidate = path.join(dir || '.', name);
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // Not in this directory; try the next.
    }
  }
  return '';
}

// True when something accepts connections on the port at the address.
function answers(host) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

async function portTaken() {
  return (await answers('127.0.0.1')) || (await answers('::1'));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One run of the service in a scratch directory of its own, which holds a
// link to the repository's public/. env sets the fake docker's behaviour.
async function startService(env = {}) {
  // Another server on the port would answer in place of this one.
  if (await portTaken()) {
    throw new Error('port 3000 is taken by another process; the browser tests need it free');
  }
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'container-api-browser-'));
  await fs.symlink(path.join(sourceDir, 'public'), path.join(dir, 'public'));
  const outer = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('FAKE_DOCKER_')));
  const out = openSync(path.join(dir, 'stdout'), 'w');
  const err = openSync(path.join(dir, 'stderr'), 'w');
  const child = spawn(serviceBin, [], {
    cwd: dir,
    env: { ...outer, PATH: `${fakeBin}:${process.env.PATH}`, ...env },
    stdio: ['ignore', out, err],
  });
  closeSync(out);
  closeSync(err);
  let exited = false;
  const exit = once(child, 'exit').then(() => { exited = true; });
  const service = {
    dir,
    async stderr() { return fs.readFile(path.join(dir, 'stderr'), 'utf8').catch(() => ''); },
    async stop() {
      if (!exited) child.kill('SIGTERM');
      await exit;
    },
    async remove() {
      await service.stop();
      await fs.rm(dir, { recursive: true, force: true });
    },
  };
  const deadline = Date.now() + 20_000;
  while (!(await answers('127.0.0.1'))) {
    if (exited) {
      const text = await service.stderr();
      await service.remove();
      throw new Error(`the service ended at start; standard error: ${text}`);
    }
    if (Date.now() > deadline) {
      await service.remove();
      throw new Error('the service did not accept connections on port 3000 within 20 s');
    }
    await sleep(20);
  }
  // A service that lost the port to another process ends at once.
  await sleep(50);
  if (exited) {
    const text = await service.stderr();
    await service.remove();
    throw new Error(`the service ended at start; standard error: ${text}`);
  }
  return service;
}

// A file for FAKE_DOCKER_OUTPUT in the format the list command prints.
async function listingFile(dir, pairs) {
  const file = path.join(dir, 'listing');
  await fs.writeFile(file, pairs.map(([image, name]) => `'${image} ${name}'\n`).join(''));
  return file;
}

let browser;
let shots = 0;

before(async () => {
  if (!serviceBin) throw new Error('SERVICE_BIN is not set; it names the container-api binary to test');
  accessSync(serviceBin, constants.X_OK);
  if (await portTaken()) {
    throw new Error('port 3000 is taken by another process; the browser tests need it free');
  }
  const executablePath = process.env.CHROMIUM_BIN || findOnPath('chromium');
  if (!executablePath) throw new Error('no chromium on PATH; run scripts/install/browser-deps.sh');
  await fs.mkdir(outputDir, { recursive: true });
  browser = await chromium.launch({ executablePath, timeout: 30_000 });
});

after(async () => {
  await browser?.close();
});

// Runs body with a fresh page, records every request the page makes,
// saves a screenshot whatever the outcome, and checks that nothing came
// from another origin. The page's clock stands still unless ownClock is
// set, so its timed refresh cannot stand in for the one under test.
async function withPage(t, { ownClock = false, ...options }, body) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  context.setDefaultTimeout(waitLimitMs);
  const requests = [];
  context.on('request', (request) => requests.push(request.url()));
  const page = await context.newPage();
  if (!ownClock) {
    const now = Date.now();
    await page.clock.install({ time: now });
    await page.clock.pauseAt(now + 1000);
  }
  const shot = path.join(outputDir, `${String(++shots).padStart(2, '0')}-${t.name.replace(/[^a-z0-9]+/gi, '-')}.png`);
  try {
    await body(page);
  } finally {
    await page.screenshot({ path: shot, fullPage: true }).catch(() => {});
    await context.close();
  }
  assert.ok(requests.length > 0, 'the page made no request at all');
  const foreign = requests.filter((url) => !url.startsWith(`${origin}/`));
  assert.deepEqual(foreign, [], 'the page loaded something from another origin');
  return requests;
}

async function open(page) {
  const response = await page.goto(`${origin}/`);
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-type'], /^text\/html/);
  await page.locator('#refreshed time').waitFor();
}

async function tableRows(page) {
  return page.$$eval('#rows tr', (rows) => rows.map((row) => [...row.cells].map((cell) => cell.textContent)));
}

async function waitForRowCount(page, n) {
  await page.waitForFunction(
    (want) => document.querySelectorAll('#rows tr:not(.placeholder)').length === want, n);
}

// The text of a result line without the docker CLI's message and the hint below
// it, that message, and the hint with the commands it names.
async function resultParts(page, selector) {
  return page.$eval(selector, (line) => {
    const message = line.querySelector('.tool-message');
    const hint = line.querySelector('.hint');
    const summary = [...line.childNodes].filter((node) => node !== message && node !== hint)
      .map((node) => node.textContent).join('');
    return {
      summary,
      message: message ? message.textContent : null,
      hint: hint ? hint.textContent : null,
      hintCode: hint ? [...hint.querySelectorAll('code')].map((code) => code.textContent) : [],
      hintAfterMessage: Boolean(message && hint && (message.compareDocumentPosition(hint) & Node.DOCUMENT_POSITION_FOLLOWING)),
    };
  });
}

const nameTakenHint = 'To start it again, free the name: remove the old container with docker rm TempContainer, '
  + 'or, when make run started its private engine, stop make run and run it again (that engine starts empty).';

// The lines a table cell holding exactly text is laid out in, as the
// browser broke them.
async function cellLines(page, text) {
  return page.evaluate((want) => {
    const cell = [...document.querySelectorAll('#rows td, #rows th')].find((c) => c.textContent === want);
    if (!cell) return null;
    const lines = [];
    let top = null;
    const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.length; i++) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const rect = range.getClientRects()[0];
        if (!rect) continue;
        if (top === null || rect.top > top + 1) {
          lines.push('');
          top = rect.top;
        }
        lines[lines.length - 1] += node.data[i];
      }
    }
    return lines;
  }, text);
}

// Relative luminance of a computed rgb() colour, 0 for black, 1 for white.
function luminance(rgb) {
  const [r, g, b] = rgb.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

test('lists the containers sorted by name, with their count, as text', perTest, async (t) => {
  const scratch = await fs.mkdtemp(path.join(os.tmpdir(), 'container-api-listing-'));
  const injected = '<img/src=x/onerror=window.injected=1>';
  const output = await listingFile(scratch, [
    ['hello-world', 'TempContainer'],
    ['nginx', 'web'],
    ['redis:7', 'cache'],
    ['busybox', 'web10'],
    ['alpine', 'web9'],
    ['evil', injected],
  ]);
  const service = await startService({ FAKE_DOCKER_OUTPUT: output });
  t.after(async () => {
    await service.remove();
    await fs.rm(scratch, { recursive: true, force: true });
  });
  const requests = await withPage(t, {}, async (page) => {
    await open(page);
    await waitForRowCount(page, 6);
    assert.deepEqual(await tableRows(page), [
      [injected, 'evil'],
      ['cache', 'redis:7'],
      ['TempContainer', 'hello-world'],
      ['web', 'nginx'],
      ['web9', 'alpine'],
      ['web10', 'busybox'],
    ]);
    assert.equal(await page.locator('#count').textContent(), '6 containers');
    assert.match(await page.locator('#refreshed').textContent(), /^Last refreshed at \d/);
    assert.equal(await page.locator('#list-error').isVisible(), false);
    // The name stays text: no element made of it, no script run by it.
    assert.equal(await page.locator('#rows img').count(), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    // Row headers carry the names; the column headers are scoped.
    assert.equal(await page.locator('#rows th[scope="row"]').count(), 6);
    assert.equal(await page.locator('thead th[scope="col"]').count(), 2);
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.ok(luminance(background) > 0.8, `light scheme background ${background}`);
  });
  const paths = requests.map((url) => new URL(url).pathname);
  for (const p of ['/', '/app.css', '/app.js', '/service']) assert.ok(paths.includes(p), `no request for ${p}`);
});

test('an empty list shows No containers', perTest, async (t) => {
  const service = await startService();
  t.after(() => service.remove());
  await withPage(t, {}, async (page) => {
    await open(page);
    assert.deepEqual(await tableRows(page), [['No containers']]);
    assert.equal(await page.locator('#count').textContent(), '0 containers');
  });
});

test('the start button shows the new id, then the error of the taken name', perTest, async (t) => {
  const state = await fs.mkdtemp(path.join(os.tmpdir(), 'container-api-state-'));
  const service = await startService({ FAKE_DOCKER_STATE: state });
  t.after(async () => {
    await service.remove();
    await fs.rm(state, { recursive: true, force: true });
  });
  await withPage(t, {}, async (page) => {
    await open(page);
    assert.deepEqual(await tableRows(page), [['No containers']]);

    // Hold the first start until the button has been seen disabled.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let seen;
    const arrived = new Promise((resolve) => { seen = resolve; });
    await page.route('**/extension', async (route) => {
      seen();
      await held;
      await route.continue();
    }, { times: 1 });
    const button = page.locator('#start');
    await button.click();
    await arrived;
    assert.equal(await button.isDisabled(), true, 'the button is enabled while the request runs');
    release();

    const result = page.locator('#start-result');
    await page.locator('#start-result[data-state="ok"]').waitFor();
    const id = createHash('sha256').update('TempContainer').digest('hex');
    assert.equal(await result.textContent(), `Started TempContainer with the id ${id}`);
    assert.equal(await page.locator('#start-result code').textContent(), id);
    assert.equal(await button.isEnabled(), true);
    // The table follows the start without a click on Refresh.
    await waitForRowCount(page, 1);
    assert.deepEqual(await tableRows(page), [['TempContainer', 'hello-world']]);
    assert.equal(await page.locator('#count').textContent(), '1 container');

    // The second start fails, and the page shows why in the docker CLI's words.
    await button.click();
    await page.locator('#start-result[data-state="error"]').waitFor();
    const { summary, message, hint, hintCode, hintAfterMessage } = await resultParts(page, '#start-result');
    assert.match(summary, /^Could not start: POST \/extension: 500\b.*: exit status 125$/);
    assert.equal(message,
      'docker: Error response from daemon: Conflict. The container name "/TempContainer" is already in use.');
    assert.equal(await page.locator('#start-result .tool-message').isVisible(), true);
    // Next to the engine's message, how to free the name.
    assert.equal(hint, nameTakenHint);
    assert.deepEqual(hintCode, ['docker rm TempContainer', 'make run', 'make run']);
    assert.ok(hintAfterMessage, 'the hint is not below the tool message');
    assert.equal(await page.locator('#start-result .hint').isVisible(), true);
    await page.screenshot({ path: path.join(outputDir, 'failed-start-tool-message.png') });
    assert.equal(await button.isEnabled(), true);
    assert.deepEqual(await tableRows(page), [['TempContainer', 'hello-world']]);
  });
});

test('the hint to free the name comes with the engine\'s conflict over TempContainer only', perTest, async (t) => {
  const scratch = await fs.mkdtemp(path.join(os.tmpdir(), 'container-api-said-'));
  const said = path.join(scratch, 'said');
  await fs.writeFile(said, '');
  const service = await startService({ FAKE_DOCKER_EXIT: '125', FAKE_DOCKER_STDERR_FILE: said });
  t.after(async () => {
    await service.remove();
    await fs.rm(scratch, { recursive: true, force: true });
  });
  // What the docker CLI wrote, and whether the hint belongs under it.
  const cases = [
    ['Debian 12\'s docker.io on a taken name',
      'docker: Error response from daemon: Conflict. The container name "/TempContainer" is already in use '
      + 'by container "3fb8c4a1d2e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f". You have to remove '
      + '(or rename) that container to be able to reuse that name.\nSee \'docker run --help\'.\n', true],
    ['a missing image',
      'Unable to find image \'hello-world:latest\' locally\ndocker: Error response from daemon: pull access '
      + 'denied for hello-world, repository does not exist or may require \'docker login\'.\n', false],
    ['a conflict over another name',
      'docker: Error response from daemon: Conflict. The container name "/TempContainer2" is already in use '
      + 'by container "0123".\n', false],
    ['no message at all', '', false],
  ];
  await withPage(t, {}, async (page) => {
    const response = await page.goto(`${origin}/`);
    assert.equal(response.status(), 200);
    // The listing fails with this docker CLI as well; the start is under test.
    await page.locator('#list-error').waitFor();
    for (const [name, text, hinted] of cases) {
      await fs.writeFile(said, text);
      // The click disables the button at once; it is enabled again once the
      // answer is shown.
      await Promise.all([page.waitForResponse('**/extension'), page.locator('#start').click()]);
      await page.locator('#start:enabled').waitFor();
      const parts = await resultParts(page, '#start-result');
      assert.match(parts.summary, /^Could not start: POST \/extension: 500\b.*: exit status 125$/, name);
      assert.equal(parts.message, text.trim() || null, name);
      assert.equal(parts.hint, hinted ? nameTakenHint : null, name);
      if (hinted) {
        // The refresh after the start failed with the same words, and a
        // listing has no name to free.
        await page.waitForFunction((want) => document.querySelector('#list-error .tool-message')?.textContent === want,
          text.trim());
        assert.equal(await page.locator('#list-error .hint').count(), 0, name);
      }
    }
  });
});

test('a failed refresh shows the status and body and keeps the last rows', perTest, async (t) => {
  const scratch = await fs.mkdtemp(path.join(os.tmpdir(), 'container-api-listing-'));
  const two = await listingFile(scratch, [['nginx', 'web'], ['redis', 'cache']]);
  let service = await startService({ FAKE_DOCKER_OUTPUT: two });
  t.after(async () => {
    await service.remove();
    await fs.rm(scratch, { recursive: true, force: true });
  });
  await withPage(t, {}, async (page) => {
    await open(page);
    await waitForRowCount(page, 2);
    const good = await tableRows(page);
    const refreshed = await page.locator('#refreshed').textContent();

    // The same port, now with a docker CLI that fails.
    await service.remove();
    service = await startService({ FAKE_DOCKER_OUTPUT: two, FAKE_DOCKER_EXIT: '1' });
    await page.locator('#refresh').click();
    const error = page.locator('#list-error');
    await page.waitForFunction(() => /exit status 1$/.test(document.getElementById('list-error').textContent));
    assert.equal(await error.isVisible(), true);
    assert.match(await error.textContent(), /^Refresh at .+ failed: GET \/service: 500\b.*: exit status 1$/);
    // The docker CLI said nothing, so there is no message block.
    assert.equal(await page.locator('#list-error .tool-message').count(), 0);
    assert.deepEqual(await tableRows(page), good);
    assert.equal(await page.locator('#count').textContent(), '2 containers');
    assert.equal(await page.locator('#refreshed').textContent(), refreshed);
    await page.screenshot({ path: path.join(outputDir, 'failed-refresh-error-line.png') });

    // Once the docker CLI answers again the error goes and the rows follow.
    await service.remove();
    service = await startService();
    await page.locator('#refresh').click();
    await error.waitFor({ state: 'hidden' });
    assert.deepEqual(await tableRows(page), [['No containers']]);
  });
});

test('a first refresh that fails shows the error and what the docker CLI said', perTest, async (t) => {
  const said = 'Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?';
  let service = await startService({ FAKE_DOCKER_EXIT: '1', FAKE_DOCKER_STDERR: said });
  t.after(() => service.remove());
  await withPage(t, {}, async (page) => {
    const response = await page.goto(`${origin}/`);
    assert.equal(response.status(), 200);
    const error = page.locator('#list-error');
    await error.waitFor();
    const { summary, message } = await resultParts(page, '#list-error');
    assert.match(summary, /^Refresh at .+ failed: GET \/service: 500\b.*: exit status 1$/);
    assert.equal(message, said);
    // No list was ever shown: the table says so rather than loading for ever.
    assert.deepEqual(await tableRows(page), [['The list could not be loaded']]);
    assert.equal(await page.locator('#count').textContent(), 'unknown');
    assert.equal(await page.locator('#refreshed').textContent(), 'Not refreshed yet');
    await page.screenshot({ path: path.join(outputDir, 'first-refresh-failed.png') });

    // Once the docker CLI answers, the list comes.
    await service.remove();
    service = await startService();
    await page.locator('#refresh').click();
    await error.waitFor({ state: 'hidden' });
    assert.deepEqual(await tableRows(page), [['No containers']]);
    assert.equal(await page.locator('#count').textContent(), '0 containers');
  });
});

test('refreshes by itself every few seconds', perTest, async (t) => {
  const state = await fs.mkdtemp(path.join(os.tmpdir(), 'container-api-state-'));
  const service = await startService({ FAKE_DOCKER_STATE: state });
  t.after(async () => {
    await service.remove();
    await fs.rm(state, { recursive: true, force: true });
  });
  await withPage(t, { ownClock: true }, async (page) => {
    // The page's timers run on a clock the test moves.
    await page.clock.install();
    await open(page);
    assert.deepEqual(await tableRows(page), [['No containers']]);
    await fs.writeFile(path.join(state, 'web'), 'nginx');
    await page.clock.fastForward(10_000);
    await waitForRowCount(page, 1);
    assert.deepEqual(await tableRows(page), [['web', 'nginx']]);
  });
});

test('fits 320 px in the dark scheme, with a visible focus ring', perTest, async (t) => {
  const state = await fs.mkdtemp(path.join(os.tmpdir(), 'container-api-state-'));
  await fs.writeFile(path.join(state, 'a-container-with-a-long-name-0123456789abcdef'),
    'registry.example.com/team/a-rather-long-image-name:2024.06.01');
  await fs.writeFile(path.join(state, 'web'), 'nginx');
  const service = await startService({ FAKE_DOCKER_STATE: state });
  t.after(async () => {
    await service.remove();
    await fs.rm(state, { recursive: true, force: true });
  });
  await withPage(t, { viewport: { width: 320, height: 640 }, colorScheme: 'dark' }, async (page) => {
    await open(page);
    await waitForRowCount(page, 2);
    // The 64-hex id of the started container is the longest word shown.
    await page.locator('#start').click();
    await page.locator('#start-result[data-state="ok"]').waitFor();
    await waitForRowCount(page, 3);
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 320, `the page is ${width} px wide at a 320 px viewport`);

    // The long image reference breaks after / : - or ., never inside a word.
    const image = 'registry.example.com/team/a-rather-long-image-name:2024.06.01';
    const lines = await cellLines(page, image);
    assert.ok(lines && lines.length > 1, `the image is on ${lines?.length} line(s): ${lines}`);
    assert.equal(lines.join(''), image);
    for (const line of lines.slice(0, -1)) assert.match(line, /[/:.-]$/, `a line ends inside a word: ${lines}`);

    const colours = await page.evaluate(() => {
      const style = getComputedStyle(document.body);
      return { background: style.backgroundColor, text: style.color };
    });
    assert.ok(luminance(colours.background) < 0.1, `dark scheme background ${colours.background}`);
    assert.ok(luminance(colours.text) > 0.6, `dark scheme text ${colours.text}`);

    // After the start, the keyboard goes on from the start button.
    await page.keyboard.press('Tab');
    const focus = await page.evaluate(() => {
      const el = document.activeElement;
      const style = getComputedStyle(el);
      return { id: el.id, style: style.outlineStyle, width: parseFloat(style.outlineWidth) };
    });
    assert.equal(focus.id, 'refresh');
    assert.equal(focus.style, 'solid');
    assert.ok(focus.width >= 2, `focus ring ${focus.width} px`);
  });
});
