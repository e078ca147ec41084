// Browser tests of the dashboard's listing: the rows as text and in order,
// the empty list, refreshes that fail and the refresh that comes by itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {
  origin,
  perTest,
  answers,
  startService,
  listingFile,
  withPage,
  open,
  tableRows,
  waitForRowCount,
  resultParts,
  luminance,
  outputDir,
} from './support.mjs';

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
