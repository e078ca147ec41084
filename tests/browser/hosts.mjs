// Browser tests of the Host rule: a page whose own name points at this
// machine (DNS rebinding) reads and starts nothing through the browser,
// while a name that the operator adds serves the dashboard as localhost does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import {
  perTest,
  startService,
  withPage,
  open,
  tableRows,
  reboundName,
  addedName,
} from './support.mjs';

const refusal = '403 forbidden: unknown host; to serve it, add its name to CONTAINER_API_HOSTS\n';

test('a page under a rebound name gets neither the list nor a start', perTest, async (t) => {
  const scratch = await fs.mkdtemp(path.join(os.tmpdir(), 'container-api-hosts-'));
  const calls = path.join(scratch, 'calls');
  const service = await startService({ FAKE_DOCKER_LOG: calls });
  t.after(async () => {
    await service.remove();
    await fs.rm(scratch, { recursive: true, force: true });
  });
  const at = `http://${reboundName}:3000`;
  await withPage(t, { at }, async (page) => {
    const sent = [];
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/service') sent.push(request);
    });
    // The files are public under any name.
    const response = await page.goto(`${at}/`);
    assert.equal(response.status(), 200);
    const answers = await page.evaluate(async () => {
      const list = await fetch('/service');
      const start = await fetch('/extension', { method: 'POST' });
      return [[list.status, await list.text()], [start.status, await start.text()]];
    });
    assert.deepEqual(answers, [[403, refusal], [403, refusal]]);
    // The list's request bore no sign of a browser: only its Host tells.
    assert.ok(sent.length > 0, 'no GET /service was seen');
    for (const request of sent) {
      const fields = Object.keys(await request.allHeaders());
      assert.deepEqual(fields.filter((name) => name === 'origin' || name.startsWith('sec-fetch-')), []);
      assert.equal((await request.allHeaders()).host, `${reboundName}:3000`);
    }
  });
  const ran = await fs.readFile(calls, 'utf8').catch(() => '');
  assert.equal(ran, '', 'the docker CLI ran for a refused request');
});

test('a name that the operator adds serves the dashboard', perTest, async (t) => {
  const service = await startService({ CONTAINER_API_HOSTS: addedName });
  t.after(() => service.remove());
  const at = `http://${addedName}:3000`;
  await withPage(t, { at }, async (page) => {
    await open(page, at);
    assert.deepEqual(await tableRows(page), [['No containers']]);
    const start = await page.evaluate(async () => (await fetch('/extension', { method: 'POST' })).status);
    assert.equal(start, 200);
  });
});
