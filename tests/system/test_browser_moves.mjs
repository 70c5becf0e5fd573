// The page against a stand-in WebSocket (nginx still serves it), for what a player feels of the moves: a
// key held across the first exit and into the next maze moves on without being pressed again, and the first
// exit says what happened; the others are drawn within the walls and eased from one message to the next;
// the own disc never hides the exit's word; a connection the page reopens by itself says one thing at a
// time, never "Press Enter", and keeps the counters in the corner. Leaves browser-exit.png in the build
// folder.
import assert from 'node:assert/strict';
import path from 'node:path';
import { env, sleep, until } from '../browser/stack.mjs';
import { runPageTest, DESKTOP, stateOf, untilStatus, storedPlayer } from '../browser/pagetools.mjs';
import { ME_RGB } from '../../client/palette.js';

const OPEN = 15;  // a cell with its four passages open
const CELL_RIGHT = 2;
const CELL_EXIT = 16;
const PID = 0x10005;

// A view: the window's cells (49, or all open), the own record and the others' ([id, x, y, vx, vy]).
function view({ cells = Array(49).fill(OPEN), own = [3500, 3500], looped = false, others = [] } = {}) {
  const window = cells.map((c) => String.fromCharCode(32 + c)).join('');
  const rec = ([id, x, y, vx, vy]) => `${x},${y},${vx},${vy},${id >> 8},${id & 255},0;`;
  return window + `${own[0]},${own[1]},0,0,0,5,${looped ? 1 : 0};` + others.map(rec).join('');
}

// The x of the first other player's disc on the canvas, frame after frame for ms milliseconds.
const framesOfOther = (page, ms) => page.evaluate((span) => new Promise((resolve) => {
  const xs = [];
  const end = performance.now() + span;
  const step = () => {
    const d = window.mazeState.draw;
    if (d && d.others.length) xs.push({ x: d.others[0].x, camX: d.camX, cellPx: d.cellPx, width: d.width, t: performance.now() });
    if (performance.now() < end) requestAnimationFrame(step);
    else resolve(xs);
  };
  requestAnimationFrame(step);
}), ms);

runPageTest('browser-moves', {}, async ({ base, browser, errors }) => {
  const context = await browser.newContext(DESKTOP);
  const seed = storedPlayer({ pid: PID, n: 5, levels: 1, times: [], levelMs: 0 });
  await context.addInitScript(seed.fn, seed.arg);
  const sockets = [];
  await context.routeWebSocket(/\/ws\?pid=65541&n=5$/, (ws) => {
    const socket = { ws, sent: [] };
    ws.onMessage((m) => socket.sent.push(String(m)));
    sockets.push(socket);
  });
  let statsDown = false;
  await context.route(/\/stats/, (route) => (statsDown ? route.fulfill({ status: 502, body: '' }) : route.continue()));
  const page = await context.newPage();
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.goto(base);
  await untilStatus(page, 'waiting');
  const sent = () => sockets.at(-1).sent.join('');

  // --- a key held across the first exit and into the next maze ---
  await page.keyboard.down('ArrowRight');  // held before Start: the spawn stops the player all the same
  await page.keyboard.press('Enter');
  await until('the start', () => sent().endsWith('s'));
  sockets[0].ws.send(view());
  await untilStatus(page, 'playing');
  await until('the held key sent again once spawned', () => sent() === 'rsr');
  sockets[0].ws.send(view());
  // The exit's move back: the lap flag comes on, and the page presses the key still held again.
  sockets[0].ws.send(view({ looped: true }));
  await until('the held key sent again after the exit', () => sent() === 'rsrr');
  assert.equal(await page.textContent('#banner'), 'Found it — once more from your start.');
  assert.equal(await page.textContent('#lap'), 'second lap');
  sockets[0].ws.send(view({ looped: true }));
  await sleep(300);
  assert.equal(sent(), 'rsrr', 'pressed again once, not with every view');
  sockets[0].ws.send('w');
  await untilStatus(page, 'levelComplete');
  assert.equal(await page.textContent('#banner'), 'Level complete – press Enter for the next maze',
    'the first exit\'s words gone with the maze');
  await page.keyboard.press('Enter');
  sockets[0].ws.send(view());
  await until('the held key sent again in the next maze', () => sent() === 'rsrrsr');
  await page.keyboard.up('ArrowRight');
  await until('the release', () => sent() === 'rsrrsrR');

  // --- others within walls, eased from message to message ---
  // A wall on the right of the cell at column 5: the other pushes against it, its velocity on.
  const walled = Array(49).fill(OPEN);
  walled[3 * 7 + 5] = OPEN - CELL_RIGHT;
  walled[3 * 7 + 6] = OPEN - 8;  // and its neighbour's left side
  const A = 202;
  const pushing = setInterval(() => sockets[0].ws.send(view({ cells: walled, others: [[A, 5900, 3500, 2500, 0]] })), 100);
  let frames;
  try {
    frames = await framesOfOther(page, 600);
  } finally {
    clearInterval(pushing);
  }
  const beyond = frames.filter((f) => f.x > f.width / 2 + ((6000 - f.camX) / 1000) * f.cellPx + 0.5);
  assert.ok(frames.length > 10, `frames drawn: ${frames.length}`);
  assert.deepEqual(beyond, [], 'never drawn into the wall it pushes against');

  // A reversal: drawn ahead along its velocity for 200 ms, then the message that it turned back. It moves on
  // from where it was drawn, a little each frame, not half a cell at once.
  sockets[0].ws.send(view({ others: [[A, 4000, 3500, 2500, 0]] }));
  await sleep(200);
  const reversing = framesOfOther(page, 400);
  await sleep(50);
  sockets[0].ws.send(view({ others: [[A, 4000, 3500, -2500, 0]] }));
  frames = await reversing;
  // Beyond its own motion (2.5 cells a second), a frame moves it by what easing over about 80 ms takes of the
  // half cell to make up in the time since the last frame, and a little: a snap is the half cell at once,
  // however soon the frame.
  const EASE_MS = 80;
  const over = frames.slice(1).map((f, i) => {
    const dt = f.t - frames[i].t;
    return Math.abs(f.x - frames[i].x) / f.cellPx - 2.5 * dt / 1000 - 0.5 * (1 - Math.exp(-dt / EASE_MS));
  });
  assert.ok(Math.max(...over) < 0.05, `a jump in a frame beyond easing: ${Math.max(...over).toFixed(2)} cell`);

  // --- the own disc never hides the exit's word ---
  const exitNext = Array(49).fill(OPEN);
  exitNext[3 * 7 + 4] = OPEN + CELL_EXIT;
  sockets[0].ws.send(view({ cells: exitNext, own: [3990, 3500] }));
  const atExit = await until('the exit drawn', async () => {
    const s = await stateOf(page);
    return s.draw?.exits?.length === 1 && s.own.x === 3990 && s;
  });
  const word = atExit.draw.exits[0];
  const mine = await page.evaluate(({ b, me }) => {
    const ctx = document.getElementById('canvas').getContext('2d');
    const data = ctx.getImageData(Math.ceil(b.x), Math.ceil(b.y), Math.floor(b.w), Math.floor(b.h)).data;
    let n = 0;
    for (let k = 0; k < data.length; k += 4) if (me.every((v, i) => Math.abs(v - data[k + i]) <= 20)) n++;
    return n;
  }, { b: word, me: ME_RGB });
  assert.equal(mine, 0, 'no pixel of the own disc over the exit\'s word');
  const you = atExit.draw.labels.at(-1);
  const meet = (p, q) => p.x < q.x + q.w && q.x < p.x + p.w && p.y < q.y + q.h && q.y < p.y + p.h;
  assert.ok(!meet(you, word), 'the own label off the exit\'s word');
  const shot = path.join(env('MAZE_BUILD_DIR'), 'browser-exit.png');
  await page.screenshot({ path: shot });
  console.log(`screenshot: ${shot}`);

  // --- a reconnect by itself: one banner at a time, no "Press Enter", the counters kept ---
  await until('the counters in the corner', async () => /^online \d+ · visitors \d+$/.test(await page.textContent('#stats')));
  const counters = await page.textContent('#stats');
  statsDown = true;
  await page.clock.install();  // from now on the page's pauses pass when the test moves its clock
  sockets[0].ws.close({ code: 1012, reason: 'restarting' });
  await until('a connection at once', () => sockets.length === 2 && sockets[1].sent.includes('s'));
  const resuming = await untilStatus(page, 'resuming');
  assert.equal(resuming.notice, 'Reconnected: you go on in the same maze.');
  assert.equal(await page.textContent('#banner'), 'Reconnected: you go on in the same maze.', 'nothing to press');
  assert.equal(await page.textContent('#stats'), counters, 'the counters kept while the game is away');
  sockets[1].ws.send(view());
  await untilStatus(page, 'playing');
  // Lost again right away: the banner says so, and no longer that the page got back in.
  await page.clock.fastForward(3000);
  sockets[1].ws.close({ code: 1001 });
  await untilStatus(page, 'reconnecting');
  assert.equal(await page.textContent('#banner'), 'Connection lost, reconnecting…');
  await context.close();
});
