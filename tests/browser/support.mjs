// What the dashboard's browser tests share: the real service binary on
// port 3000 with the fake docker first on PATH, Debian's chromium (started
// once for all of them), a fresh page per test and the page's own queries.
import { after, before } from 'node:test';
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
export const outputDir = process.env.BROWSER_OUTPUT_DIR || path.join(os.tmpdir(), 'container-api-browser-output');
export const origin = 'http://localhost:3000';
// Names that the browser resolves to this machine's loopback address: one as
// an attacker's page would have its own pointed here (DNS rebinding), one as
// an operator's DNS name of the host.
export const reboundName = 'rebind.attacker.example';
export const addedName = 'dashboard.example.test';
const port = 3000;
const waitLimitMs = 10_000;
// A test that hangs fails on its own rather than at the runner's limit.
export const perTest = { timeout: 60_000 };

export function findOnPath(name) {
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
export function answers(host) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

export async function portTaken() {
  return (await answers('127.0.0.1')) || (await answers('::1'));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One run of the service in a scratch directory of its own, which holds a
// link to the repository's public/. env sets the fake docker's behaviour.
export async function startService(env = {}) {
  // Another server on the port would answer in place of this one.
  if (await portTaken()) {
    throw new Error('port 3000 is taken by another process; the browser tests need it free');
  }
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'container-api-browser-'));
  await fs.symlink(path.join(sourceDir, 'public'), path.join(dir, 'public'));
  const outer = Object.fromEntries(Object.entries(process.env)
    .filter(([k]) => !k.startsWith('FAKE_DOCKER_') && k !== 'CONTAINER_API_HOSTS'));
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
  // Another process that took the port meanwhile would answer in place of
  // this one, which then ends at once: the listener must be the service's.
  if (!(await listensOnThePort(child.pid))) {
    await Promise.race([exit, sleep(20_000)]);
    const text = await service.stderr();
    await service.remove();
    throw new Error(exited ? `the service ended at start; standard error: ${text}`
      : 'port 3000 answers, but the service does not listen on it');
  }
  return service;
}

// True when process pid holds the socket that listens on the port, as the
// kernel's socket tables and the process's descriptors tell it.
async function listensOnThePort(pid) {
  const listening = new Set();
  const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    const text = await fs.readFile(table, 'utf8').catch(() => '');
    // slot local remote state queues timer retransmits uid timeout inode
    for (const line of text.split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length > 9 && fields[3] === '0A' && fields[1].endsWith(`:${hexPort}`)) listening.add(fields[9]);
    }
  }
  for (const fd of await fs.readdir(`/proc/${pid}/fd`).catch(() => [])) {
    const link = await fs.readlink(`/proc/${pid}/fd/${fd}`).catch(() => '');
    const inode = /^socket:\[(\d+)\]$/.exec(link);
    if (inode && listening.has(inode[1])) return true;
  }
  return false;
}

// A file for FAKE_DOCKER_OUTPUT in the format the list command prints.
export async function listingFile(dir, pairs) {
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
  browser = await chromium.launch({
    executablePath,
    timeout: 30_000,
    args: [`--host-resolver-rules=MAP ${reboundName} 127.0.0.1, MAP ${addedName} 127.0.0.1`],
  });
});

after(async () => {
  await browser?.close();
});

// Runs body with a fresh page, records every request the page makes,
// saves a screenshot whatever the outcome, and checks that nothing came
// from another origin than at (the dashboard's, unless told). The page's
// clock stands still unless ownClock is set, so its timed refresh cannot
// stand in for the one under test.
export async function withPage(t, { ownClock = false, at = origin, ...options }, body) {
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
  const foreign = requests.filter((url) => !url.startsWith(`${at}/`));
  assert.deepEqual(foreign, [], 'the page loaded something from another origin');
  return requests;
}

export async function open(page, at = origin) {
  const response = await page.goto(`${at}/`);
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-type'], /^text\/html/);
  await page.locator('#refreshed time').waitFor();
}

export async function tableRows(page) {
  return page.$$eval('#rows tr', (rows) => rows.map((row) => [...row.cells].map((cell) => cell.textContent)));
}

export async function waitForRowCount(page, n) {
  await page.waitForFunction(
    (want) => document.querySelectorAll('#rows tr:not(.placeholder)').length === want, n);
}

// The text of a result line without the docker CLI's message and the hint below
// it, that message, and the hint with the commands it names.
export async function resultParts(page, selector) {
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

export const nameTakenHint = 'To start it again, free the name: remove the old container with docker rm TempContainer '
  + '(for the private engine or the Podman of make run, paste the line that it printed after '
  + 'to remove TempContainer from this engine, paste:), '
  + 'or, when make run started its private engine, stop it and run it again (that engine starts empty).';

// The lines a table cell holding exactly text is laid out in, as the
// browser broke them.
export async function cellLines(page, text) {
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
export function luminance(rgb) {
  const [r, g, b] = rgb.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
