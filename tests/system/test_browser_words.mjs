// What the page says and shows, on a phone and on a desktop, through nginx in front of the real server: the
// join screen's lines of what the game is, the words that fit the device (touch words on a phone, keys on a
// desktop, both on a phone once a key is pressed), the player as it can recognise itself (the number it
// picked, in its id too), the counters right after joining, the line over the board that stays put at Start,
// the map clear of the board, the labels of the touch pad, every control reached and worked from the keyboard
// with its focus in sight, and text that stands out from what is behind it. Against a stand-in WebSocket:
// other players in colours and labels of their own, the pulse of a mark, and a crowd whose labels all stay
// whole. Leaves four screenshots in the build folder: browser-phone-words.png, browser-desktop.png,
// browser-others.png and browser-crowd.png.
import assert from 'node:assert/strict';
import path from 'node:path';
import { env, until } from '../browser/stack.mjs';
import {
  runPageTest, PHONE, DESKTOP, stateOf, untilStatus, openPage, lowContrast, focused, storedPlayer,
} from '../browser/pagetools.mjs';
import { otherLook, ME_RGB, FLOOR_RGB } from '../../client/palette.js';

// The counters are polled every 5 s: only the ask when the connection opens puts the player there sooner.
const COUNTERS_SOON_MS = 2500;
const KEY_WORDS = /\b(Enter|Space|WASD|Tab|Shift|keys?|press)\b/i;
const TOUCH_WORDS = /\b(tap|touch|hold an arrow)\b/i;

const visibleText = (page) => page.evaluate(() => document.body.innerText);

// Who the page says the player is: the number it picked, its id in two halves (the picked number the second)
// and in full in the tooltip.
async function checkIdentity(page, number) {
  const s = await stateOf(page);
  assert.equal(s.id, number);
  assert.equal(await page.textContent('#who'), `Player ${number}`);
  assert.equal(await page.textContent('#pid'), `id ${s.pid >>> 16}-${number}`);
  assert.match(await page.getAttribute('#pid', 'title'), new RegExp(`\\b${s.pid}\\b`));
}

// The join screen says in a few lines what the game is, in the device's words.
async function checkAbout(page, mark) {
  await until('the number of mazes on the join screen', async () =>
    (await page.textContent('#about-mazes')) ===
      'Find the exit of each maze, twice: seven mazes, each larger than the last.');
  assert.equal(await page.textContent('#about-others'),
    `The others see you and you see them. ${mark} to put a ring around you for them.`);
  assert.ok(await page.isVisible('#about-others'));
}

// The boxes of the line over the board that must stay where they are.
const hudBoxes = (page) => page.$$eval(['#hud', '#who', '#pid', '#levels'].join(','), (els) =>
  els.map((el) => { const r = el.getBoundingClientRect(); return [el.id, r.x, r.y, r.width, r.height]; }));

async function phone(browser, base, errors) {
  const page = await openPage(browser, PHONE, base, errors);
  assert.doesNotMatch(await visibleText(page), KEY_WORDS, 'the join form names no keys');
  await checkAbout(page, 'Tap Mark');
  await page.fill('#join-number', '1111');
  await page.tap('#join-form button');
  const opened = Date.now();
  await untilStatus(page, 'waiting');
  await until('the corner to count the player', async () =>
    /^online [1-9]\d* · visitors [1-9]/.test(await page.textContent('#stats')), COUNTERS_SOON_MS);
  assert.ok(Date.now() - opened < COUNTERS_SOON_MS);
  await checkIdentity(page, 1111);

  assert.deepEqual((await stateOf(page)).device, { touch: true, keys: false });
  assert.equal(await page.textContent('#banner'), 'Tap Start to play');
  const shown = await visibleText(page);
  assert.doesNotMatch(shown, KEY_WORDS, 'a phone is told of no keys');
  assert.match(shown, /Hold an arrow to move · Start starts/);
  assert.equal(await page.getAttribute('#map-toggle', 'title'), '');

  // The touch pad: a name for a screen reader on every button; the map clear of the board.
  const names = await page.$$eval('.pad button', (bs) => bs.map((b) => b.getAttribute('aria-label') || ''));
  assert.deepEqual(names, ['move up', 'move left', 'move right', 'move down', 'Start',
    'Mark: the others see a ring around you']);
  const waitingHud = await hudBoxes(page);
  await page.tap('#pad-taps [data-tap="s"]');
  await untilStatus(page, 'playing', (s) => s.draw !== null && s.map.draw !== null);
  // The lap comes in, and nothing of the line over the board moves.
  assert.equal(await page.textContent('#lap'), 'first lap');
  assert.deepEqual(await hudBoxes(page), waitingHud, 'the line over the board keeps its layout at Start');
  const box = (sel) => page.locator(sel).boundingBox();
  const [board, map] = [await box('#board'), await box('#map')];
  assert.ok(map.y >= board.y + board.height || map.x >= board.x + board.width, 'the map covers none of the board');
  assert.ok(board.x >= 0 && board.x + board.width <= PHONE.viewport.width, 'the board fits the screen across');
  assert.deepEqual(await lowContrast(page), [], 'text in contrast with its background');
  const shot = path.join(env('MAZE_BUILD_DIR'), 'browser-phone-words.png');
  await page.screenshot({ path: shot });
  console.log(`screenshot: ${shot}`);

  // A keyboard attached to the phone: a key pressed, and the page names keys and the pad both.
  await page.keyboard.press('KeyM');
  await until('both kinds of words', async () => {
    const s = await stateOf(page);
    return s.device.touch && s.device.keys;
  });
  const both = await visibleText(page);
  assert.match(both, /Arrows or WASD move/);
  assert.match(both, /Hold an arrow to move/);
  await page.context().close();
}

// The focus moved by Shift+Tab from where it is, n times: the ids reached, each checked for a ring and a name.
async function shiftTabs(page, n) {
  const reached = [];
  for (let i = 0; i < n; i++) {
    await page.keyboard.press('Shift+Tab');
    const f = await focused(page);
    assert.ok(f, 'Shift+Tab reaches a control');
    assert.ok(f.ring, `${f.id} shows its focus`);
    assert.ok(f.label, `${f.id} has a name`);
    reached.push(f.id);
  }
  return reached;
}

async function desktop(browser, base, errors) {
  const page = await openPage(browser, DESKTOP, base, errors);
  await checkAbout(page, 'Press M');
  assert.deepEqual(await lowContrast(page), [], 'the join form in contrast');
  // The join form by keys alone.
  await page.keyboard.press('Tab');
  assert.equal((await focused(page)).id, 'join-number');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('2222');
  await page.keyboard.press('Enter');
  await untilStatus(page, 'waiting');
  await checkIdentity(page, 2222);
  assert.deepEqual((await stateOf(page)).device, { touch: false, keys: true });
  assert.equal(await page.textContent('#banner'), 'Press Enter to play');
  const shown = await visibleText(page);
  assert.doesNotMatch(shown, TOUCH_WORDS, 'a desktop is told of no touch pad');
  assert.match(shown, /Arrows or WASD move · Enter or Space starts/);
  assert.equal(await page.isVisible('#pad-move'), false);
  assert.equal(await page.getAttribute('#map-toggle', 'title'), 'Tab');
  await page.keyboard.press('Enter');
  const playing = await untilStatus(page, 'playing', (s) => s.draw !== null);
  assert.deepEqual(await lowContrast(page), [], 'the game in contrast');

  // The own label: on a backing of its own, which no wall line crosses (its side margins hold no wall colour).
  const { labels, wallRGB } = playing.draw;
  const you = labels.at(-1);
  assert.equal(you.text, 'you');
  const margins = await page.evaluate(({ b }) => {
    const ctx = document.getElementById('canvas').getContext('2d');
    const out = [];
    for (const x of [Math.ceil(b.x + 2), Math.floor(b.x + b.w - 3)]) {
      for (let y = Math.ceil(b.y + 3); y <= b.y + b.h - 4; y++) out.push(Array.from(ctx.getImageData(x, y, 1, 1).data));
    }
    return out;
  }, { b: you });
  const wallish = margins.filter((p) => wallRGB.every((v, i) => Math.abs(v - p[i]) <= 40));
  assert.deepEqual(wallish, [], 'no wall through the own label');
  const shot = path.join(env('MAZE_BUILD_DIR'), 'browser-desktop.png');
  await page.screenshot({ path: shot });
  console.log(`screenshot: ${shot}`);

  // Shift+Tab reaches every button, each with its focus in sight and a name; from a button Tab moves on.
  const reached = await shiftTabs(page, 2);
  assert.deepEqual(reached, ['map-toggle', 'new-player']);
  await page.keyboard.press('Tab');
  assert.equal((await focused(page)).id, 'map-toggle', 'Tab moves on from a button');
  assert.equal((await stateOf(page)).map.shown, true, 'and leaves the map alone');
  // Enter and Space press the focused button, as with any button, and start nothing.
  await page.keyboard.press('Enter');
  assert.equal((await stateOf(page)).map.shown, false);
  await page.keyboard.press('Space');
  assert.equal((await stateOf(page)).map.shown, true);
  assert.equal(await page.getAttribute('#map-toggle', 'aria-pressed'), 'true');
  // Escape hands the keys back to the game: Tab toggles the map again.
  await page.keyboard.press('Escape');
  assert.equal(await focused(page), null);
  await page.keyboard.press('Tab');
  assert.equal((await stateOf(page)).map.shown, false);
  await page.keyboard.press('Tab');
  assert.equal((await stateOf(page)).map.shown, true);
  // New player by keys: the join form, the player left there to continue as, and the field, in reach.
  await shiftTabs(page, 2);
  assert.equal((await focused(page)).id, 'new-player');
  await page.keyboard.press('Enter');
  await untilStatus(page, 'join');
  await until('the other tabs asked', async () => (await page.getAttribute('#kept-list', 'aria-busy')) === 'false');
  await page.keyboard.press('Tab');
  const kept = await focused(page);
  assert.ok(kept.ring, 'the kept player shows its focus');
  assert.match(kept.label, /^Continue as 2222maze 1 of 7$/);
  await page.keyboard.press('Tab');
  assert.equal((await focused(page)).id, 'join-number');
  await page.context().close();
}

// A window of open floor, the own player in its middle, and others: [id, x, y, marking].
function viewWith(others) {
  const window = String.fromCharCode(32 + 15).repeat(49);
  const rec = ([id, x, y, marking]) => `${x},${y},0,0,${id >> 8},${id & 255},${marking ? 2 : 0};`;
  return window + rec([5, 3500, 3500, false]) + others.map(rec).join('');
}

// Two others in view, one of them marking: each in the colour its id gives, labelled with it; a ring pulses
// around the one that marks and around no other.
async function others(browser, base, errors) {
  const stored = { pid: 0x10005, n: 5 };
  let socket = null;
  const context = await browser.newContext(DESKTOP);
  const seed = storedPlayer(stored);
  await context.addInitScript(seed.fn, seed.arg);
  await context.routeWebSocket(/\/ws\?pid=65541&n=5$/, (ws) => { socket = ws; });
  const page = await context.newPage();
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.goto(base);
  await untilStatus(page, 'waiting');
  const [A, B] = [4242, 4243];  // numbers next to each other look apart all the same
  socket.send(viewWith([[A, 1700, 3500, false], [B, 5300, 3500, false]]));
  const drawn = await untilStatus(page, 'playing', (s) => s.draw && s.draw.others.length === 2);
  const pixel = (x, y) => page.evaluate(([px, py]) =>
    Array.from(document.getElementById('canvas').getContext('2d').getImageData(px, py, 1, 1).data.slice(0, 3)),
  [Math.round(x), Math.round(y)]);
  const near = (p, q, d = 4) => p.every((v, i) => Math.abs(v - q[i]) <= d);
  // The colour where no mark is: between a disc's middle and its rim.
  const rim = drawn.draw.cellPx * 0.28 * 0.57;
  for (const o of drawn.draw.others) {
    const look = otherLook(o.id);
    assert.deepEqual([o.label, o.rgb, o.cue], [String(o.id), look.rgb, look.cue]);
    assert.ok(near(await pixel(o.x + rim, o.y - rim), look.rgb), `player ${o.id} in its colour`);
  }
  const [ra, rb] = [otherLook(A).rgb, otherLook(B).rgb];
  const apart = (p, q) => p.reduce((sum, v, i) => sum + Math.abs(v - q[i]), 0) > 90;
  assert.ok(apart(ra, rb) && apart(ra, ME_RGB) && apart(rb, ME_RGB), 'the others and oneself look apart');
  assert.deepEqual(drawn.draw.labels.map((b) => b.text), [String(A), String(B), 'you']);

  // B marks, message after message: its ring shows, A stays ringless.
  const ringed = (o) => page.evaluate(({ x, y, r, floor }) => {
    const ctx = document.getElementById('canvas').getContext('2d');
    let n = 0;
    for (let k = 0; k < 32; k++) {
      const a = (2 * Math.PI * k) / 32;
      if (Math.sin(a) > 0.3) continue;  // not up, where the label is
      for (let d = r * 1.15; d <= r * 2.8; d += 2) {
        const p = ctx.getImageData(Math.round(x + d * Math.cos(a)), Math.round(y - d * Math.sin(a)), 1, 1).data;
        if (floor.some((v, i) => Math.abs(v - p[i]) > 12)) n++;
      }
    }
    return n;
  }, { x: o.x, y: o.y, r: drawn.draw.cellPx * 0.28, floor: FLOOR_RGB });
  const before = (await stateOf(page)).marksSeen;
  const marking = setInterval(() => socket.send(viewWith([[A, 1700, 3500, false], [B, 5300, 3500, true]])), 100);
  try {
    await until('the pulse of the mark', async () => {
      const s = await stateOf(page);
      const [a, b] = s.draw.others;
      return s.marksSeen > before && (await ringed(b)) > 0 && (await ringed(a)) === 0;
    });
    const shot = path.join(env('MAZE_BUILD_DIR'), 'browser-others.png');
    await page.screenshot({ path: shot });
    console.log(`screenshot: ${shot}`);
  } finally {
    clearInterval(marking);
  }

  // A crowd: two others on the own player's very spot, more a little beside it. Every label stays whole:
  // no two label boxes meet, and the own one keeps its place over its disc.
  const crowd = [[5555, 3500, 3500], [4444, 3500, 3500], [1111, 3600, 3500], [A, 3400, 3600], [B, 3500, 3380]];
  socket.send(viewWith(crowd.map(([id, x, y]) => [id, x, y, false])));
  const crowded = await until('the crowd drawn', async () => {
    const s = await stateOf(page);
    return s.draw.others.length === crowd.length && s;
  });
  const boxes = crowded.draw.labels;
  assert.deepEqual(boxes.map((b) => b.text), [...crowd.map(([id]) => String(id)), 'you']);
  const meet = (p, q) => p.x < q.x + q.w && q.x < p.x + p.w && p.y < q.y + q.h && q.y < p.y + p.h;
  for (let i = 0; i < boxes.length; i++) {
    for (let j = i + 1; j < boxes.length; j++) {
      assert.ok(!meet(boxes[i], boxes[j]), `the labels ${boxes[i].text} and ${boxes[j].text} meet`);
    }
  }
  const you = boxes.at(-1);
  const { width, height, cellPx } = crowded.draw;
  assert.ok(Math.abs(you.x + you.w / 2 - width / 2) < 1 && you.y + you.h < height / 2 - cellPx * 0.28,
    'the own label over the own disc');
  const crowdShot = path.join(env('MAZE_BUILD_DIR'), 'browser-crowd.png');
  await page.screenshot({ path: crowdShot });
  console.log(`screenshot: ${crowdShot}`);
  await context.close();
}

runPageTest('browser-words', {}, async ({ base, browser, errors }) => {
  await phone(browser, base, errors);
  await desktop(browser, base, errors);
  await others(browser, base, errors);
});
