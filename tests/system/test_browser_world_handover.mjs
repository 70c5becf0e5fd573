// A rolling restart under two pages, in Debian's Chromium through the front of a world of two processes (a
// redis-server and the processes of the test's own, on ports from 23400): each page's player walks a little
// and stands; each process in turn is stopped with SIGTERM (it drains: the players' places handed over, then
// their connections closed with 1012) and started again. Every page comes back on the other process by
// itself, plays on, and stands where it stood: the same window of cells, the same spot in its cell (within
// half a cell), its map still knowing where it is. The offsets are printed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { until, sleep } from '../browser/stack.mjs';
import { runWorldTest, openPage, stateOf, untilStatus, DESKTOP } from '../browser/pagetools.mjs';

const HALF_CELL = 500;
const KEYS = [[1, 'ArrowUp'], [2, 'ArrowRight'], [4, 'ArrowDown'], [8, 'ArrowLeft']];  // the cell's passage bits

// Joins with a number the front sends to process `on`, from `from` up; returns the number.
async function joinOn(world, page, on, from) {
  for (let n = from; ; n++) {
    await page.fill('#join-number', String(n));
    await page.click('#join-form button');
    await untilStatus(page, 'waiting');
    if (world.joinedOn(n) === on) return n;
    await page.click('#new-player');
    await untilStatus(page, 'join');
  }
}

// Starts, walks a moment along a passage of the spawn cell, and stands: the state once still.
async function walkAndStand(page) {
  await page.keyboard.press('Enter');
  const first = await untilStatus(page, 'playing', (s) => s.own !== null);
  const [, key] = KEYS.find(([bit]) => first.cells[24] & bit);
  await page.keyboard.down(key);
  await sleep(250);
  await page.keyboard.up(key);
  return still(page);
}

// The state once the player has stood still for a few messages.
async function still(page, pred = () => true) {
  let last = null;
  return until('the player standing', async () => {
    const s = await stateOf(page);
    const standing = s.status === 'playing' && s.own && s.own.vx === 0 && s.own.vy === 0 && pred(s);
    if (!standing) {
      last = null;
      return null;
    }
    if (!last || last.cells.join() !== s.cells.join() || last.own.x !== s.own.x || last.own.y !== s.own.y) {
      last = { ...s, messagesAt: s.messages };
      return null;
    }
    return s.messages >= last.messagesAt + 3 && s;
  }, 15000);
}

// How far the player is from where it stood, in thousandths of a cell: the same window of cells and the spot
// in it, or Infinity when the window is another.
function offset(before, after) {
  if (before.cells.join() !== after.cells.join()) return Infinity;
  return Math.hypot(after.own.x - before.own.x, after.own.y - before.own.y);
}

runWorldTest('browser-world-handover', 2, 23400, async ({ world, base, browser, errors }) => {
  const offsets = [];
  const pages = [];
  for (const [on, from] of [[0, 8100], [1, 8200]]) {
    const page = await openPage(browser, DESKTOP, base, errors);
    const n = await joinOn(world, page, on, from);
    pages.push({ page, n, stood: await walkAndStand(page) });
  }
  for (const stopped of [0, 1]) {
    const before = await Promise.all(pages.map(async (p) => ({ ...p, messages: (await stateOf(p.page)).messages })));
    await world.restart(stopped);
    for (const p of before) {
      // Back by itself, playing on, standing still: several messages of the new connection.
      const back = await still(p.page, (s) => s.messages > p.messages + 5);
      const d = offset(p.stood, back);
      offsets.push(`${p.n} at the restart of process ${stopped}: ${d}`);
      assert.ok(d <= HALF_CELL, `player ${p.n} after process ${stopped} restarted: ${d} thousandths of a cell away`);
      assert.ok(back.map.located, `player ${p.n}: the map knows where it is`);
      p.stood = back;
    }
  }
  // Each player the stops handed back went on where it stood: so say the logs of the processes that took them.
  const text = fs.readdirSync(world.runDir).filter((f) => /^server-.*\.log$/.test(f))
    .map((f) => fs.readFileSync(path.join(world.runDir, f), 'utf8')).join('');
  const placed = (text.match(/World: player \d+ goes on where it stood/g) ?? []).length;
  const handedBack = [...text.matchAll(/Got SIGTERM: (\d+) players? handed back/g)].reduce((a, m) => a + Number(m[1]), 0);
  assert.ok(handedBack >= pages.length, `players handed back: ${handedBack}`);
  assert.equal(placed, handedBack, 'every player handed back went on where it stood');
  console.log(`offsets, thousandths of a cell: ${offsets.join('; ')}`);
});
