// Browser tests of the dashboard's start button: the new id, the error of
// a taken name and the hint that comes with the engine's conflict only.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { createHash } from 'node:crypto';
import {
  origin,
  perTest,
  startService,
  withPage,
  open,
  tableRows,
  waitForRowCount,
  resultParts,
  nameTakenHint,
  outputDir,
} from './support.mjs';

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
    assert.deepEqual(hintCode,
      ['docker rm TempContainer', 'make run', 'to remove TempContainer from this engine, paste:', 'make run']);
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
