// The page in Debian's Chromium, served and proxied by nginx in front of the real server: join, start, move,
// walls on the canvas, a second player in sight, a mark, a reload that resumes the player, a lost server.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { env, startStack, until } from '../browser/stack.mjs';

const require = createRequire(new URL('../browser/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const CELL_UP = 1, CELL_RIGHT = 2, CELL_DOWN = 4, CELL_LEFT = 8, CELL_EXIT = 16;
const SPEED = 2500;
// Spawns are random: about two in five put a second player within reach of the first in the 10x10 maze.
// Each new player is another draw; this many misses in a row is below one in a thousand.
const SIGHT_ATTEMPTS = 15;

const stateOf = (page) => page.evaluate(() => window.mazeState);

async function joinAndStart(page, number) {
  await page.fill('#join-number', String(number));
  await page.click('#join-form button');
  const joined = await until('the join and the connection', async () => {
    const s = await stateOf(page);
    return s.status === 'waiting' && s;
  });
  assert.equal(joined.id, number, 'the pid ends in the number picked');
  await page.keyboard.press('Enter');
  return until('the first view message', async () => {
    const s = await stateOf(page);
    return s.status === 'playing' && s.own && s;
  });
}

// Canvas colours at the middle and near both ends of every side of the window's cells that the view shows,
// against the sides the cell bits close. Points near the own player and its label are left out.
async function checkWalls(page, state) {
  const { camX, camY, cellPx, width, height, wallRGB } = state.draw;
  const cell = (c, r) => (c >= 0 && c < 7 && r >= 0 && r < 7 ? state.cells[r * 7 + c] : 0);
  const sides = [];
  for (let r = -1; r < 7; r++) {
    for (let c = -1; c < 7; c++) {
      // The right side of (c, r) and its top side; a side is a wall when a cell inside the maze on
      // either hand has it closed.
      const here = cell(c, r);
      const right = cell(c + 1, r);
      const above = cell(c, r + 1);
      sides.push({ wall: (here && !(here & CELL_RIGHT)) || (right && !(right & CELL_LEFT)),
        from: [c + 1, r], to: [c + 1, r + 1] });
      sides.push({ wall: (here && !(here & CELL_UP)) || (above && !(above & CELL_DOWN)),
        from: [c, r + 1], to: [c + 1, r + 1] });
    }
  }
  const points = [];
  for (const side of sides) {
    for (const t of [0.2, 0.5, 0.8]) {
      const wx = side.from[0] + t * (side.to[0] - side.from[0]);
      const wy = side.from[1] + t * (side.to[1] - side.from[1]);
      if (Math.hypot(wx - camX / 1000, wy - camY / 1000) < 0.6) continue;
      const x = Math.round(width / 2 + (wx - camX / 1000) * cellPx);
      const y = Math.round(height / 2 - (wy - camY / 1000) * cellPx);
      if (x < 2 || y < 2 || x > width - 3 || y > height - 3) continue;
      points.push({ x, y, wall: Boolean(side.wall) });
    }
  }
  const colours = await page.evaluate((pts) => {
    const ctx = document.getElementById('canvas').getContext('2d');
    return pts.map((p) => Array.from(ctx.getImageData(p.x, p.y, 1, 1).data.slice(0, 3)));
  }, points);
  const isWall = (rgb) => rgb.every((v, i) => Math.abs(v - wallRGB[i]) <= 12);
  const wrong = points.filter((p, i) => isWall(colours[i]) !== p.wall);
  assert.ok(points.some((p) => p.wall) && points.some((p) => !p.wall), 'both walls and passages are in view');
  assert.deepEqual(wrong, [], 'walls are drawn exactly where the cells are closed');
}

// The page against a stand-in WebSocket (the proxy still serves the page): the letters each key sends, the
// lap, a finished level, the close that ends the campaign, and text that is no view message.
async function clientOnItsOwn(browser, base) {
  const context = await browser.newContext();
  await context.addInitScript(() => {
    if (!sessionStorage.getItem('seeded')) {
      sessionStorage.setItem('seeded', '1');
      localStorage.setItem('maze.player', JSON.stringify({ pid: 65541, levels: 2 }));
    }
  });
  const sent = [];
  let socket = null;
  await context.routeWebSocket(/\/ws\?pid=65541$/, (ws) => {
    socket = ws;
    ws.onMessage((m) => sent.push(String(m)));
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.goto(base);
  await until('the stored player to connect', async () => (await stateOf(page)).status === 'waiting');

  const keys = [
    // [key, letters sent by press and release]
    ['ArrowUp', 'uU'], ['KeyW', 'uU'], ['ArrowDown', 'dD'], ['KeyS', 'dD'],
    ['ArrowLeft', 'lL'], ['KeyA', 'lL'], ['ArrowRight', 'rR'], ['KeyD', 'rR'],
    ['Enter', 's'], ['Space', 's'], ['KeyM', 'm'], ['KeyX', ''],
  ];
  for (const [key, letters] of keys) {
    sent.length = 0;
    await page.keyboard.down(key);
    await page.keyboard.down(key);  // held: the browser repeats it
    await page.keyboard.up(key);
    await page.keyboard.press('KeyM');  // a known last letter, so nothing is still on its way
    await until(`the letters of ${key}`, () => sent.at(-1) === 'm');
    assert.equal(sent.slice(0, -1).join(''), letters, key);
  }
  // Up held by two keys stops only when both are up.
  sent.length = 0;
  await page.keyboard.down('ArrowUp');
  await page.keyboard.down('KeyW');
  await page.keyboard.up('ArrowUp');
  await page.keyboard.up('KeyW');
  await page.keyboard.press('KeyM');
  await until('the letters of two up keys', () => sent.at(-1) === 'm');
  assert.equal(sent.join(''), 'uuUm');

  const window = String.fromCharCode(...Array(49).fill(32 + 15));  // every passage open
  socket.send(window + '3500,3500,0,0,0,5,1;');
  await until('the view message', async () => (await stateOf(page)).status === 'playing');
  assert.equal(await page.textContent('#lap'), 'second lap');
  socket.send('not a view message');
  socket.send('w');
  const done = await until('the finished level', async () => {
    const s = await stateOf(page);
    return s.status === 'levelComplete' && s;
  });
  assert.equal(done.messages, 1, 'text that is no view message is ignored');
  assert.equal(done.levels, 3, 'levels finished since joining, kept over reloads');
  assert.equal(await page.textContent('#banner'), 'Level complete – press Enter for the next maze');
  socket.close();
  const closed = await until('the close after the last maze', async () => {
    const s = await stateOf(page);
    return s.status === 'closed' && s;
  });
  assert.match(closed.closeReason, /finished the last maze/);
  await page.keyboard.press('Enter');
  await until('Enter to reconnect', async () => (await stateOf(page)).status === 'waiting');
  assert.deepEqual(errors, []);
  await context.close();
}

async function main() {
  const stack = await startStack('browser-play');
  const base = `http://127.0.0.1:${stack.port}/`;
  // launch() gives Chromium a fresh profile directory (its own --user-data-dir) and each context its own storage.
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  const pageErrors = [];
  const openPage = async () => {
    const context = await browser.newContext({ viewport: { width: 560, height: 860 } });
    const page = await context.newPage();
    page.on('pageerror', (err) => pageErrors.push(String(err)));
    await page.goto(base);
    return page;
  };
  try {
    await clientOnItsOwn(browser, base);

    // --- one player: join, start, move, stop, walls ---
    const a = await openPage();
    const first = await joinAndStart(a, 4242);
    const pidA = first.pid;

    const own = first.cells[3 * 7 + 3];
    const directions = [
      { bit: CELL_UP, key: 'ArrowUp', axis: 'y', sign: 1, next: [3, 4] },
      { bit: CELL_RIGHT, key: 'KeyD', axis: 'x', sign: 1, next: [4, 3] },
      { bit: CELL_DOWN, key: 'ArrowDown', axis: 'y', sign: -1, next: [3, 2] },
      { bit: CELL_LEFT, key: 'ArrowLeft', axis: 'x', sign: -1, next: [2, 3] },
    ].filter((d) => own & d.bit);
    assert.ok(directions.length > 0, `the own cell ${own} has a passage`);
    // Not into the exit cell: its first visit sends the player back and stops it.
    const go = directions.find((d) => !(first.cells[d.next[1] * 7 + d.next[0]] & CELL_EXIT)) ?? directions[0];
    const vel = go.axis === 'x' ? 'vx' : 'vy';

    await a.keyboard.down(go.key);
    const moving = await until('the velocity of the held key', async () => {
      const s = await stateOf(a);
      return s.own[vel] === go.sign * SPEED && s;
    });
    await until('the own player to move', async () => {
      const s = await stateOf(a);
      return (s.own[go.axis] - first.own[go.axis]) * go.sign > 0 || s.cells.join() !== first.cells.join();
    });
    await a.keyboard.up(go.key);
    const still = await until('the player to stop on key release', async () => {
      const s = await stateOf(a);
      return s.own.vx === 0 && s.own.vy === 0 && s.messages > moving.messages && s;
    });
    // Standing still, the drawing holds steady: what the state says is what the canvas shows.
    await until('a frame drawn at rest', async () => {
      const s = await stateOf(a);
      return s.draw && s.draw.camX === s.own.x && s.draw.camY === s.own.y;
    });
    await checkWalls(a, await stateOf(a));
    assert.equal(still.pid, pidA);
    await until('the counters in the corner', async () =>
      /^online \d+ · visitors [1-9]\d*$/.test(await a.textContent('#stats')));

    // --- a second player in the same maze, until the two are within reach of each other ---
    const b = await openPage();
    let sight = null;
    for (let attempt = 1; attempt <= SIGHT_ATTEMPTS && !sight; attempt++) {
      const started = await joinAndStart(b, 5000 + attempt);
      // Neither moves, so the first few messages decide it.
      const settled = await until('a few messages for the second player', async () => {
        const s = await stateOf(b);
        return s.messages >= started.messages + 3 && s;
      });
      const sa = await stateOf(a);
      const aSeesB = sa.others.find((o) => o.id === settled.id);
      const bSeesA = settled.others.find((o) => o.id === sa.id);
      if (aSeesB || bSeesA) {
        assert.ok(aSeesB && bSeesA, 'sight goes both ways');
        // Both records of the pair describe the same two points.
        assert.equal(aSeesB.x - sa.own.x, -(bSeesA.x - settled.own.x));
        assert.equal(aSeesB.y - sa.own.y, -(bSeesA.y - settled.own.y));
        sight = { attempt };
      } else {
        await b.click('#new-player');
        await until('the join form again', async () => (await stateOf(b)).status === 'join');
      }
    }
    assert.ok(sight, `no two of ${SIGHT_ATTEMPTS} spawns within reach`);

    const marksBefore = (await stateOf(a)).marksSeen;
    await b.keyboard.press('KeyM');
    await until('the mark seen by the first player', async () => (await stateOf(a)).marksSeen > marksBefore);
    const shot = path.join(env('MAZE_BUILD_DIR'), 'browser-play.png');
    await a.screenshot({ path: shot });
    console.log(`screenshot: ${shot} (second player in sight after ${sight.attempt} spawn(s))`);

    // --- a reload resumes the same player ---
    await a.reload();
    const resumed = await until('the player to resume after reload', async () => {
      const s = await stateOf(a);
      return s.status === 'waiting' && s;
    });
    assert.equal(resumed.pid, pidA);
    await a.keyboard.press('Enter');
    await until('view messages after the reload', async () => (await stateOf(a)).status === 'playing');

    // --- the server goes away: the page says so and offers to reconnect ---
    stack.server.kill('SIGTERM');
    const closed = await until('the page to notice the lost server', async () => {
      const s = await stateOf(a);
      return s.status === 'closed' && s;
    });
    assert.match(closed.closeReason, /lost/);
    assert.ok(await a.isVisible('#reconnect'));

    assert.deepEqual(pageErrors, [], 'no uncaught errors in the page');
    console.log('browser test passed');
  } finally {
    await browser.close();
    stack.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
