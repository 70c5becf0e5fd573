// How the page tells players apart, run by node's own test runner: every one of the 65,536 labels a view
// message can carry gets a colour, the same every time; any two of 0 to 63 (and of every other block of 64
// from a multiple of 64) look clearly apart, as do numbers people like to pick; and every colour stands apart
// from the floor, the walls, the own player's disc and the exit. Distances are measured in OKLab (times 100),
// where equal distances look about equally different.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { otherLook, CUES, ME_RGB, ME_LOOPED_RGB, EXIT_RGB, FLOOR_RGB, WALL_RGB } from '../../client/palette.js';

function oklab([r, g, b]) {
  const lin = (c) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
  [r, g, b] = [lin(r), lin(g), lin(b)];
  const l = Math.cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const m = Math.cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const s = Math.cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return [0.2104542553 * l + 0.793617785 * m - 0.0040720468 * s,
    1.9779984951 * l - 2.428592205 * m + 0.4505937099 * s,
    0.0259040371 * l + 0.7827717662 * m - 0.808675766 * s];
}
const distance = (p, q) => {
  const [a, b] = [oklab(p), oklab(q)];
  return 100 * Math.hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
};

// Two discs side by side this far apart are plainly two colours (about 2 is the least an eye tells apart);
// a disc this far from the floor stands out of it.
const APART = 7.5;
// Closer than this, two discs side by side may still be taken for one colour at a glance: their marks differ.
const AT_A_GLANCE = 12;
const FROM_OWN = 12;
const FROM_FLOOR = 25;

test('a look from the low 16 bits of the id, the same every time', () => {
  assert.deepEqual(otherLook(1111), otherLook(1111));
  assert.deepEqual(otherLook(1111).label, '1111');
  // A whole pid looks as the 16 bits of it that others are shown.
  assert.deepEqual(otherLook(0xabcd0457), otherLook(0x0457));
  assert.equal(otherLook(0).label, '0');
  for (let id = 0; id <= 0xffff; id += 97) {
    const { rgb } = otherLook(id);
    assert.ok(rgb.length === 3 && rgb.every((v) => Number.isInteger(v) && v >= 0 && v <= 255), `id ${id}: ${rgb}`);
  }
});

test('any two numbers of a block of 64 apart, and numbers people pick', () => {
  const pairs = [];
  for (let i = 0; i < 64; i++) for (let j = i + 1; j < 64; j++) pairs.push([i, j]);
  // The first block, and another.
  for (let i = 0; i < 64; i++) for (let j = i + 1; j < 64; j++) pairs.push([40000 + i, 40000 + j]);
  const repeats = [1111, 2222, 3333, 4444, 5555, 6666, 7777, 8888, 9999, 1234, 4242, 4243, 12345];
  for (const a of repeats) for (const b of repeats) if (a < b) pairs.push([a, b]);
  const close = pairs.map(([a, b]) => [a, b, distance(otherLook(a).rgb, otherLook(b).rgb)])
    .filter(([, , d]) => d < APART).map(([a, b, d]) => `${a}/${b}: ${d.toFixed(1)}`);
  assert.deepEqual(close, []);
});

test('colours close enough to be taken for each other carry different marks', () => {
  const blocks = [0, 64 * 3, 64 * 6, 40000 - (40000 % 64)];  // 202 and 404 (7.5 apart) among them
  const alike = [];
  const seen = new Set();
  for (const from of blocks) {
    for (let i = from; i < from + 64; i++) {
      for (let j = i + 1; j < from + 64; j++) {
        const [a, b] = [otherLook(i), otherLook(j)];
        assert.ok(CUES.includes(a.cue), `id ${i}: ${a.cue}`);
        seen.add(a.cue);
        if (distance(a.rgb, b.rgb) < AT_A_GLANCE && a.cue === b.cue) alike.push(`${i}/${j}`);
      }
    }
  }
  assert.deepEqual(alike, []);
  assert.notEqual(otherLook(202).cue, otherLook(404).cue);
  assert.deepEqual(seen, new Set(CUES), 'every mark in use');
});

test('every colour apart from the floor, the walls, oneself and the exit', () => {
  const least = { floor: Infinity, wall: Infinity, me: Infinity, looped: Infinity, exit: Infinity };
  for (let id = 0; id < 64; id++) {
    const { rgb } = otherLook(id);  // the 64 colours there are
    least.floor = Math.min(least.floor, distance(rgb, FLOOR_RGB));
    least.wall = Math.min(least.wall, distance(rgb, WALL_RGB));
    least.me = Math.min(least.me, distance(rgb, ME_RGB));
    least.looped = Math.min(least.looped, distance(rgb, ME_LOOPED_RGB));
    least.exit = Math.min(least.exit, distance(rgb, EXIT_RGB));
  }
  const floor = least.floor;
  delete least.floor;
  assert.ok(floor >= FROM_FLOOR, `floor: ${floor.toFixed(1)}`);
  for (const [what, d] of Object.entries(least)) assert.ok(d >= FROM_OWN, `${what}: ${d.toFixed(1)}`);
});
