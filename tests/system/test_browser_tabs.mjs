// Players kept in a browser, and the player kept through its server's restart, in Debian's Chromium through
// nginx. Two tabs of one browser play two players, and neither loses the other: each reloads to its own, a
// third tab takes the player played last and lists both to continue as; a player another tab plays is
// listed, not to be taken.
// Against a stand-in WebSocket: a server that closes with 1012 (it starts again) has the page back at once,
// as the same player, playing again without a key pressed; a connection lost otherwise is back after a
// pause, playing too. Leaves browser-players.png in the build folder.
import assert from 'node:assert/strict';
import path from 'node:path';
import { env, until } from '../browser/stack.mjs';
import { runPageTest, DESKTOP, stateOf, untilStatus, lowContrast, focused, storedPlayer } from '../browser/pagetools.mjs';

const RETRY_DELAY_MS = 500;  // the pause before a lost connection is tried again (client/net.js)
// What the page says of a connection it opened again stays this long into the play (client/session.js),
// longer than a connection must be open to be reopened by itself when it closes (client/net.js).
const NOTICE_HOLD_MS = 4000;

async function tab(context, base, errors) {
  const page = await context.newPage();
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.goto(base);
  return page;
}

async function joinAs(page, number) {
  await page.fill('#join-number', String(number));
  await page.click('#join-form button');
  return untilStatus(page, 'waiting');
}

// The join screen's list: [[text, disabled]] of its buttons, once the other tabs had their say.
async function keptList(page, want) {
  return until('the players of this browser listed', async () => {
    if (await page.getAttribute('#kept-list', 'aria-busy') !== 'false') return null;
    const items = await page.$$eval('#kept-list button', (bs) => bs.map((b) => [b.textContent, b.disabled]));
    return items.length === want && items;
  });
}

async function twoTabs(browser, base, errors) {
  const context = await browser.newContext(DESKTOP);
  const one = await tab(context, base, errors);
  const first = await joinAs(one, 1111);
  await one.keyboard.press('Enter');
  await untilStatus(one, 'playing');

  // A second tab finds 1111 played and takes a new player: the first keeps its own.
  const two = await tab(context, base, errors);
  await untilStatus(two, 'join');
  assert.deepEqual(await keptList(two, 1), [['Continue as 1111playing in another tab', true]]);
  const second = await joinAs(two, 2222);
  assert.notEqual(second.pid, first.pid);
  // Each tab, reloaded, is back with its own player; the first was playing, and is again.
  await one.reload();
  assert.equal((await untilStatus(one, 'waiting')).pid, first.pid);
  await two.reload();
  assert.equal((await untilStatus(two, 'waiting')).pid, second.pid);

  // Both closed, the first played last: a new tab lists both to continue as, one tap away, the one played
  // last first and with the focus, so Enter continues as it.
  await two.close({ runBeforeUnload: true });
  await one.keyboard.press('Enter');
  await untilStatus(one, 'playing');
  await one.close({ runBeforeUnload: true });
  const three = await tab(context, base, errors);
  await untilStatus(three, 'join');
  assert.deepEqual(await keptList(three, 2),
    [['Continue as 1111maze 1 of 7', false], ['Continue as 2222maze 1 of 7', false]]);
  await until('the focus on the player played last', async () => (await focused(three))?.label === 'Continue as 1111maze 1 of 7');
  await three.keyboard.press('Enter');
  assert.equal((await untilStatus(three, 'waiting')).pid, first.pid, 'the player played last');
  await three.click('#new-player');
  await untilStatus(three, 'join');
  assert.deepEqual(await keptList(three, 2),
    [['Continue as 1111maze 1 of 7', false], ['Continue as 2222maze 1 of 7', false]]);
  assert.deepEqual(await lowContrast(three), [], 'the list in contrast');
  const shot = path.join(env('MAZE_BUILD_DIR'), 'browser-players.png');
  await three.screenshot({ path: shot });
  console.log(`screenshot: ${shot}`);
  await three.click(`#kept-list button[data-pid="${second.pid}"]`);
  assert.equal((await untilStatus(three, 'waiting')).pid, second.pid);
  await context.close();
}

// A window of open floor with the own player in its middle.
const VIEW = `${String.fromCharCode(32 + 15).repeat(49)}3500,3500,0,0,0,5,0;`;

async function restarts(browser, base, errors) {
  const stored = { pid: 0x10005, n: 5, levels: 2, times: [], levelMs: 0 };
  const context = await browser.newContext(DESKTOP);
  const seed = storedPlayer(stored);
  await context.addInitScript(seed.fn, seed.arg);
  // Every connection of the page: its query and the letters it sent.
  const sockets = [];
  await context.routeWebSocket(/\/ws\?/, (ws) => {
    const socket = { ws, query: new URL(ws.url()).search, sent: [] };
    ws.onMessage((m) => socket.sent.push(String(m)));
    sockets.push(socket);
  });
  await context.clock.install();
  const page = await context.newPage();
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.goto(base);
  await untilStatus(page, 'waiting');
  await page.keyboard.press('Enter');
  await until('the start', () => sockets[0].sent.includes('s'));
  sockets[0].ws.send(VIEW);
  await untilStatus(page, 'playing');

  // The clock stands still: whatever the page does now, it does without waiting for a timer.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  sockets[0].ws.close({ code: 1012, reason: 'restarting' });
  await until('a connection at once', () => sockets.length === 2 && sockets[1].sent.includes('s'));
  assert.equal(sockets[1].query, '?pid=65541&n=5', 'the same player');
  assert.deepEqual(sockets[1].sent, ['s'], 'started by itself');
  sockets[1].ws.send(VIEW);
  const back = await untilStatus(page, 'playing', (s) => s.messages === 2);
  assert.equal(back.levels, 2, 'in the same maze');
  assert.equal(await page.textContent('#banner'), 'Reconnected: you go on in the same maze.',
    'what happened, said over the play');

  // A connection lost otherwise (a process gone, the player taken over by another): back after a pause,
  // and playing again by itself too.
  await page.clock.fastForward(NOTICE_HOLD_MS);  // and past STEADY_MS
  assert.equal(await page.textContent('#banner'), '', 'the notice gone after a while');
  sockets[1].ws.close({ code: 1001 });
  await untilStatus(page, 'reconnecting');
  assert.equal(sockets.length, 2, 'no connection before the pause');
  await page.clock.fastForward(RETRY_DELAY_MS);
  await until('the connection after the pause', () => sockets.length === 3 && sockets[2].sent.includes('s'));
  assert.equal(sockets[2].query, '?pid=65541&n=5');
  sockets[2].ws.send(VIEW);
  await untilStatus(page, 'playing', (s) => s.messages === 3);
  assert.equal(await page.textContent('#banner'), 'Reconnected: you go on in the same maze.');
  await page.clock.fastForward(NOTICE_HOLD_MS);
  assert.equal(await page.textContent('#banner'), '');
  await context.close();
}

runPageTest('browser-tabs', {}, async ({ base, browser, errors }) => {
  await twoTabs(browser, base, errors);
  await restarts(browser, base, errors);
});
