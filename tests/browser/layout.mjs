// Browser tests of the dashboard's layout: a narrow screen in the dark
// scheme, and a focus ring that shows.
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
  waitForRowCount,
  cellLines,
  luminance,
} from './support.mjs';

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
