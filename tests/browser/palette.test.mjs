// How the page tells players apart, run by node's own test runner: every one of the 65,536 labels a view
// message can carry gets a colour of its own, the same every time, apart from the next number's and from the
// own player's and the exit's colours.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { otherLook, ME_RGB, ME_LOOPED_RGB } from '../../client/palette.js';

const EXIT_RGB = [242, 177, 52];
const distance = (p, q) => Math.hypot(...p.map((v, i) => v - q[i]));

test('a look from the low 16 bits of the id, the same every time', () => {
  assert.deepEqual(otherLook(1111), otherLook(1111));
  assert.deepEqual(otherLook(1111).label, '1111');
  // A whole pid looks as the 16 bits of it that others are shown.
  assert.deepEqual(otherLook(0xabcd0457), otherLook(0x0457));
  assert.equal(otherLook(0).label, '0');
});

test('every id apart from the next and from oneself and the exit', () => {
  const least = { next: Infinity, me: Infinity, looped: Infinity, exit: Infinity };
  for (let id = 0; id <= 0xffff; id++) {
    const { rgb } = otherLook(id);
    assert.ok(rgb.every((v) => Number.isInteger(v) && v >= 0 && v <= 255), `id ${id}: ${rgb}`);
    least.next = Math.min(least.next, distance(rgb, otherLook((id + 1) & 0xffff).rgb));
    least.me = Math.min(least.me, distance(rgb, ME_RGB));
    least.looped = Math.min(least.looped, distance(rgb, ME_LOOPED_RGB));
    least.exit = Math.min(least.exit, distance(rgb, EXIT_RGB));
  }
  // Distances in RGB: 40 and more is plainly another colour on the dark floor.
  for (const [what, d] of Object.entries(least)) assert.ok(d >= 40, `${what}: ${d.toFixed(1)}`);
});
