// The page in Debian's Chromium, served and proxied by nginx in front of the real server: join, start, move,
// walls on the canvas, the map of the cells walked, a second player in sight, a mark, a reload that resumes
// the player and its map, another tab that leaves the player alone. (A server that restarts and forgets the
// player, and one lost for good: test_browser_restart.mjs and test_browser_lost.mjs; several players in
// the tabs of one browser: test_browser_tabs.mjs.)
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { env, startStack, until } from '../browser/stack.mjs';
import { makeMaze, viewAt, viewText, walkFrom, positions, windowAt, DIRS } from '../browser/mazes.mjs';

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
const KEYS = { u: 'ArrowUp', r: 'KeyD', d: 'ArrowDown', l: 'ArrowLeft' };

// The map the windows in `seen` make ([{ at: [x, y], cells }], at in cells from some fixed cell), placed so
// that `here` (a cell in the same terms) is the map cell the page puts its player in: "x,y" -> cell byte.
function mapOf(seen, here, state) {
  const me = [Math.floor(state.map.me.x), Math.floor(state.map.me.y)];
  const map = new Map();
  for (const { at, cells } of seen) {
    for (let j = 0; j < 7; j++) {
      for (let i = 0; i < 7; i++) {
        map.set(`${me[0] + at[0] - here[0] + i - 3},${me[1] + at[1] - here[1] + j - 3}`, cells[j * 7 + i]);
      }
    }
  }
  return map;
}

// The map canvas against the map expected ("x,y" -> cell byte): the middle and both ends of every side of
// every cell expected are wall-coloured exactly where a cell inside the maze on either hand closes them;
// cells inside the maze have the floor in their middle, all others the background. Points near the own
// player's mark are left out.
async function checkMap(page, state, expected) {
  // What the page keeps first, cell by cell; then what it draws.
  const { x0, y0, w, rows } = state.map.stored;
  const kept = new Map();
  for (let k = 0; k < rows.length; k++) {
    if (rows[k] !== '~') kept.set(`${x0 + (k % w)},${y0 + Math.floor(k / w)}`, rows.charCodeAt(k) - 48);
  }
  const sorted = (m) => new Map([...m].sort(([p], [q]) => (p < q ? -1 : p > q ? 1 : 0)));
  assert.deepEqual(sorted(kept), sorted(expected), 'the map keeps the cells seen, where they were seen');

  const { originX, originY, cellPx, wallRGB, floorRGB, backRGB } = state.map.draw;
  const me = state.map.me;
  const cell = (x, y) => expected.get(`${x},${y}`) ?? 0;
  const xy = [...expected.keys()].map((k) => k.split(',').map(Number));
  const points = [];
  const add = (wx, wy, kind) => {
    if (Math.hypot(wx - me.x, wy - me.y) < 0.6) return;
    points.push({ x: Math.round(originX + wx * cellPx), y: Math.round(originY - wy * cellPx), wx, wy, kind });
  };
  for (const [x, y] of xy) {
    const here = cell(x, y);
    const sides = [
      // [closed by this cell or by the neighbour beyond, from, to]
      [(here && !(here & CELL_RIGHT)) || (cell(x + 1, y) && !(cell(x + 1, y) & CELL_LEFT)), [x + 1, y], [x + 1, y + 1]],
      [(here && !(here & CELL_UP)) || (cell(x, y + 1) && !(cell(x, y + 1) & CELL_DOWN)), [x, y + 1], [x + 1, y + 1]],
      [(here && !(here & CELL_LEFT)) || (cell(x - 1, y) && !(cell(x - 1, y) & CELL_RIGHT)), [x, y], [x, y + 1]],
      [(here && !(here & CELL_DOWN)) || (cell(x, y - 1) && !(cell(x, y - 1) & CELL_UP)), [x, y], [x + 1, y]],
    ];
    for (const [wall, from, to] of sides) {
      for (const t of [0.2, 0.5, 0.8]) {
        add(from[0] + t * (to[0] - from[0]), from[1] + t * (to[1] - from[1]), wall ? 'wall' : 'open');
      }
    }
    if (!(here & CELL_EXIT)) add(x + 0.5, y + 0.5, here ? 'floor' : 'back');
  }
  // A ring of cells around those expected, never seen: background.
  for (const [x, y] of xy) {
    for (const [dx, dy] of [[1, 0], [-1, 0], [0, 1], [0, -1]]) {
      if (!expected.has(`${x + dx},${y + dy}`)) add(x + dx + 0.5, y + dy + 0.5, 'back');
    }
  }
  const inside = points.filter((p) => p.x >= 0 && p.y >= 0 && p.x < state.map.draw.width && p.y < state.map.draw.height);
  const colours = await page.evaluate((pts) => {
    const ctx = document.getElementById('map').getContext('2d');
    return pts.map((p) => Array.from(ctx.getImageData(p.x, p.y, 1, 1).data));
  }, inside);
  const near = (rgba, rgb) => rgb.every((v, i) => Math.abs(v - rgba[i]) <= 12);
  const looks = (rgba) =>
    (near(rgba, wallRGB) ? 'wall' : near(rgba, floorRGB) ? 'floor' : near(rgba, backRGB) ? 'back' : 'other');
  const wrong = inside.map((p, i) => ({ ...p, seen: looks(colours[i]) }))
    .filter((p) => (p.kind === 'wall' ? p.seen !== 'wall' : p.kind === 'open' ? p.seen === 'wall' : p.seen !== p.kind));
  const drawn = (p) => p.kind === 'wall' || p.kind === 'floor';
  assert.equal(inside.filter(drawn).length, points.filter(drawn).length, 'every cell inside the maze is on the canvas');
  assert.ok(points.some((p) => p.kind === 'wall') && points.some((p) => p.kind === 'open'),
    'walls and passages on the map');
  assert.deepEqual(wrong, [], 'the map shows the cells seen, their walls, and nothing else');
}

// Nothing but the background on the map canvas.
async function checkMapEmpty(page) {
  const state = await stateOf(page);
  assert.equal(state.map.known, 0, 'no cell on the map');
  const back = state.map.draw.backRGB;
  const others = await page.evaluate((rgb) => {
    const c = document.getElementById('map');
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let k = 0; k < data.length; k += 4) if (rgb.some((v, i) => Math.abs(v - data[k + i]) > 12)) n++;
    return n;
  }, back);
  assert.equal(others, 0, 'the map canvas is blank');
}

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
// against the sides the cell bits close. Points near the own player and under a label are left out.
async function checkWalls(page, state) {
  const { camX, camY, cellPx, width, height, wallRGB, labels } = state.draw;
  const labelled = (x, y) => labels.some((b) => x >= b.x - 1 && x <= b.x + b.w + 1 && y >= b.y - 1 && y <= b.y + b.h + 1);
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
      if (x < 2 || y < 2 || x > width - 3 || y > height - 3 || labelled(x, y)) continue;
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

// The page on a phone against a stand-in WebSocket (the proxy still serves the page): the letters each key
// sends, the map of a made-up maze walked and its place on a small screen, the lap, a finished level that
// empties the map, the close that ends the campaign, and text that is no view message. The player is stored
// in the single `maze.player` key of older pages, without its number, so the page takes the number from the pid. Keys are pressed on this phone,
// so the page names both them and the touch pad.
async function clientOnItsOwn(browser, base) {
  const context = await browser.newContext({ viewport: { width: 375, height: 740 }, isMobile: true, hasTouch: true });
  await context.addInitScript(() => {
    if (!sessionStorage.getItem('seeded')) {
      sessionStorage.setItem('seeded', '1');
      localStorage.setItem('maze.player', JSON.stringify({ pid: 65541, levels: 2 }));
      sessionStorage.setItem('maze.tab', '65541');  // as the tab played it before a reload
    }
  });
  const sent = [];
  let socket = null;
  await context.routeWebSocket(/\/ws\?pid=65541&n=5$/, (ws) => {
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

  // On a small screen the map lies under the board, between the pad's arrows and its buttons.
  const box = async (sel) => page.locator(sel).boundingBox();
  const [board, map, move, taps] = [await box('#board'), await box('#map'), await box('#pad-move'), await box('#pad-taps')];
  assert.ok(await page.isVisible('#map') && await page.isVisible('#pad-taps [data-tap="s"]'), 'the map and the touch pad are shown');
  assert.ok(map.y >= board.y + board.height && move.y >= board.y + board.height, 'the map and the pad below the board');
  assert.ok(move.x + move.width <= map.x && map.x + map.width <= taps.x, 'the map between the arrows and the buttons');

  // A walk through a made-up maze: the map shows every window seen, where it was seen.
  const maze = makeMaze(10, 21);
  const spawn = [4, 4];
  const dirs = walkFrom(maze, ...spawn, 5, 22);
  const start = [spawn[0] * 1000 + 500, spawn[1] * 1000 + 500];
  const walk = [start, ...positions(...start, dirs)];
  for (const [X, Y] of walk) socket.send(viewText(viewAt(maze, X, Y)));
  const walked = await until('the walk on the map', async () => {
    const s = await stateOf(page);
    return s.messages === walk.length && s.map.draw && s;
  });
  const cellsOf = (X, Y) => [Math.floor(X / 1000), Math.floor(Y / 1000)];
  const seen = walk.map(([X, Y]) => ({ at: cellsOf(X, Y), cells: windowAt(maze, ...cellsOf(X, Y)) }));
  await checkMap(page, walked, mapOf(seen, cellsOf(...walk.at(-1)), walked));
  const shot = path.join(env('MAZE_BUILD_DIR'), 'browser-phone.png');
  await page.screenshot({ path: shot });
  console.log(`screenshot: ${shot}`);

  const window = String.fromCharCode(...Array(49).fill(32 + 15));  // every passage open
  socket.send(window + '3500,3500,0,0,0,5,1;');
  await until('the lap', async () => (await page.textContent('#lap')) === 'second lap');
  socket.send('not a view message');
  socket.send('w');
  const done = await until('the finished level', async () => {
    const s = await stateOf(page);
    return s.status === 'levelComplete' && s;
  });
  assert.equal(done.messages, walk.length + 1, 'text that is no view message is ignored');
  await checkMapEmpty(page);
  assert.equal(done.levels, 3, 'levels finished since joining, kept over reloads');
  assert.equal(await page.textContent('#banner'), 'Level complete – press Enter or tap Start for the next maze');
  socket.close();
  const ended = await until('the close after the last maze', async () => {
    const s = await stateOf(page);
    return s.status === 'finished' && s;
  });
  assert.equal(ended.ending.times.length, 1, 'the time of the one maze played here');
  assert.match(await page.textContent('#ending-summary'), /^You found the way out of all 7 mazes\. The last one, played in this browser, took \d+ s of play\.$/);
  await page.keyboard.press('Enter');  // "Play again" has the focus
  const again = await until('Enter to play again', async () => {
    const s = await stateOf(page);
    return s.status === 'waiting' && s;
  });
  assert.equal(again.levels, 0, 'the campaign starts again');
  assert.deepEqual(errors, []);
  await context.close();
}

// How many cells a window moved along d between two views of it: the smallest k (up to 3) for which every
// cell both show agrees, or -1.
function shiftOf(before, after, d) {
  for (let k = 0; k <= 3; k++) {
    let same = true;
    for (let j = 0; j < 7 && same; j++) {
      for (let i = 0; i < 7 && same; i++) {
        const bi = i + k * d.dx;
        const bj = j + k * d.dy;
        if (bi >= 0 && bi < 7 && bj >= 0 && bj < 7) same = after[j * 7 + i] === before[bj * 7 + bi];
      }
    }
    if (same) return k;
  }
  return -1;
}

// Walks the real maze a cell at a time (a key held until the window changes), preferring cells not yet
// walked, never towards the exit; adds each window at rest to seen. pos: the own cell, in cells from the
// spawn. Returns the cell walked to.
async function walkCells(page, seen, pos, steps) {
  const walked = new Set(seen.map((w) => w.at.join()));
  for (let n = 0; n < steps; n++) {
    const before = await stateOf(page);
    const own = before.cells[24];
    const ways = Object.entries(DIRS).filter(([, d]) => {
      const next = before.cells[(3 + d.dy) * 7 + 3 + d.dx];
      const beyond = before.cells[(3 + 2 * d.dy) * 7 + 3 + 2 * d.dx];
      return (own & d.bit) && (next & d.back) && !(next & CELL_EXIT) && !(beyond & CELL_EXIT);
    });
    assert.ok(ways.length > 0, `a way out of the cell ${own}`);
    const fresh = ways.filter(([, d]) => !walked.has(`${pos[0] + d.dx},${pos[1] + d.dy}`));
    const [name, d] = (fresh.length ? fresh : ways)[0];
    await page.keyboard.down(KEYS[name]);
    await until(`a step ${name}`, async () => (await stateOf(page)).cells.join() !== before.cells.join());
    await page.keyboard.up(KEYS[name]);
    const released = (await stateOf(page)).messages;
    const after = await until('the player to stop', async () => {
      const st = await stateOf(page);
      return st.messages > released && st.own.vx === 0 && st.own.vy === 0 && st;
    });
    const k = shiftOf(before.cells, after.cells, d);
    assert.ok(k > 0, `the window moved ${name} by whole cells`);
    pos = [pos[0] + k * d.dx, pos[1] + k * d.dy];
    walked.add(pos.join());
    seen.push({ at: pos, cells: after.cells });
  }
  return pos;
}

async function main() {
  const stack = await startStack('browser-play');
  const base = `http://127.0.0.1:${stack.port}/`;
  // launch() gives Chromium a fresh profile directory (its own --user-data-dir) and each context its own storage.
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  const pageErrors = [];
  // clock: Playwright's clock in the page, which runs as the real one until the test moves it on.
  const openPage = async ({ clock = false } = {}) => {
    const context = await browser.newContext({ viewport: { width: 560, height: 860 } });
    if (clock) await context.clock.install();
    const page = await context.newPage();
    page.on('pageerror', (err) => pageErrors.push(String(err)));
    await page.goto(base);
    return page;
  };
  try {
    await clientOnItsOwn(browser, base);

    // --- one player: join, start, move, stop, walls ---
    const a = await openPage({ clock: true });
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
    // The counters are asked for every five seconds: the page's clock is moved on past the next time.
    await a.clock.fastForward(5000);
    await until('the counters in the corner', async () =>
      /^online \d+ · visitors [1-9]\d*$/.test(await a.textContent('#stats')));

    // --- the map: a few cells walked, each window where it was seen, walls and all ---
    const goD = { dx: go.next[0] - 3, dy: go.next[1] - 3 };
    const k0 = shiftOf(first.cells, still.cells, goD);
    assert.ok(k0 >= 0, 'the first move went by whole cells');
    const seen = [{ at: [0, 0], cells: first.cells }, { at: [k0 * goD.dx, k0 * goD.dy], cells: still.cells }];
    const here = await walkCells(a, seen, seen[1].at, 4);
    const mapped = await until('the map at rest', async () => {
      const st = await stateOf(a);
      return st.map.draw && st.map.me && st;
    });
    await checkMap(a, mapped, mapOf(seen, here, mapped));
    const mapShot = path.join(env('MAZE_BUILD_DIR'), 'browser-map.png');
    await a.screenshot({ path: mapShot });
    console.log(`screenshot: ${mapShot} (${seen.length} windows seen)`);
    // Tab hides the map, the button shows it again.
    await a.keyboard.press('Tab');
    assert.equal((await stateOf(a)).map.shown, false);
    assert.equal(await a.isVisible('#map'), false);
    await a.click('#map-toggle');
    assert.equal((await stateOf(a)).map.shown, true);
    assert.equal(await a.isVisible('#map'), true);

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
    // Its upgrades would count against the front's limit per address when the server goes away below.
    await b.context().close();

    // --- a reload resumes the same player, and its map ---
    const mapBefore = (await stateOf(a)).map.stored;
    await a.reload();
    const resumed = await until('the player to resume after reload', async () => {
      const s = await stateOf(a);
      return s.status === 'waiting' && s;
    });
    assert.equal(resumed.pid, pidA);
    assert.deepEqual(resumed.map.stored, mapBefore, 'the map as it was before the reload');
    await a.keyboard.press('Enter');
    await until('view messages after the reload', async () => {
      const s = await stateOf(a);
      return s.status === 'playing' && s;
    });

    // --- another tab of the same browser finds the player in use, and leaves it so: it offers a new one ---
    const twin = await a.context().newPage();
    twin.on('pageerror', (err) => pageErrors.push(String(err)));
    await twin.goto(base);
    await until('the other tab to list the player as played elsewhere', async () =>
      (await stateOf(twin)).status === 'join' && (await twin.getAttribute('#kept-list', 'aria-busy')) === 'false');
    assert.ok(await twin.isDisabled(`#kept-list button[data-pid="${pidA}"]`));
    assert.equal(await twin.textContent(`#kept-list button[data-pid="${pidA}"]`),
      'Continue as 4242playing in another tab');
    await twin.close();
    assert.equal((await stateOf(a)).status, 'playing');

    assert.deepEqual(pageErrors, [], 'no uncaught errors in the page');
    console.log('browser test passed');
  } finally {
    await browser.close();
    await stack.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
