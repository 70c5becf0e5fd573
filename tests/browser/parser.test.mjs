// The browser's view-message parser, run by node's own test runner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseView, cellAt } from '../../client/view.js';

// A made-up state: player 70000 at (4250, 2600) in a 10-wide maze, so the window's lowest row lies outside
// the maze; pid 300 is marking, pid 511 stands exactly 4000 away and has looped.
const ROWS = [
  [0, 0, 0, 0, 0, 0, 0],
  [9, 3, 9, 2, 11, 9, 3],
  [6, 12, 5, 3, 12, 5, 6],
  [10, 9, 6, 12, 1, 6, 10],
  [2, 14, 9, 3, 13, 3, 9],
  [9, 2, 13, 5, 4, 5, 5],
  [6, 9, 5, 5, 3, 12, 6],
];
const WINDOW = ROWS.flat().map((v) => String.fromCharCode(v + 32)).join('');
const EXAMPLE = WINDOW + '3250,3600,2500,0,17,112,0;' + '1100,6400,0,-2500,1,44,2;' + '7250,3600,0,0,1,255,1;';

test('reads the worked example', () => {
  assert.equal(EXAMPLE.length, 122);
  const view = parseView(EXAMPLE);
  assert.deepEqual(view.cells, ROWS.flat());
  assert.equal(cellAt(view.cells, 0, 1), 9);   // row 0 of the maze, first column
  assert.equal(cellAt(view.cells, 3, 3), 12);  // the own cell (4, 2), sent as ","
  assert.equal(cellAt(view.cells, 7, 3), 0);   // beyond the window
  assert.deepEqual(view.own, { x: 3250, y: 3600, vx: 2500, vy: 0, id: 4464, looped: false, marking: false });
  assert.deepEqual(view.others, [
    { x: 1100, y: 6400, vx: 0, vy: -2500, id: 300, looped: false, marking: true },
    { x: 7250, y: 3600, vx: 0, vy: 0, id: 511, looped: true, marking: false },
  ]);
});

test('takes "," and ";" inside the window as cells, not separators', () => {
  // Cell values 12 and 27 are the characters "," and ";"; the first window row says so in the example too.
  const window = ',;'.repeat(24) + ',';
  const view = parseView(window + '3000,3999,0,0,0,1,1;');
  assert.deepEqual(view.cells.slice(0, 3), [12, 27, 12]);
  assert.deepEqual(view.own, { x: 3000, y: 3999, vx: 0, vy: 0, id: 1, looped: true, marking: false });
  assert.deepEqual(view.others, []);
});

test('ignores what it cannot read', () => {
  const own = '3250,3600,0,0,0,5,0;';
  const cases = [
    // [name, text, expected own id or null, expected ids of others]
    ['the "w" message', 'w', undefined, undefined],
    ['a window cut short', WINDOW.slice(0, 48), undefined, undefined],
    ['a window with no records', WINDOW, null, []],
    ['an unreadable own record', WINDOW + '3250,3600,x,0,0,5,0;1100,6400,0,0,0,7,0;', null, [7]],
    ['a record with six fields', WINDOW + own + '1,2,3,4,5,6;1100,6400,0,0,0,7,0;', 5, [7]],
    ['an id byte above 255', WINDOW + own + '1,2,0,0,256,0,0;', 5, []],
    ['a record with no ";"', WINDOW + own + '1100,6400,0,0,0,7,0', 5, []],
    ['an empty record', WINDOW + own + ';1100,6400,0,0,0,7,0;', 5, [7]],
  ];
  for (const [name, text, ownId, otherIds] of cases) {
    const view = parseView(text);
    if (ownId === undefined) {
      assert.equal(view, null, name);
      continue;
    }
    assert.equal(view.own === null ? null : view.own.id, ownId, name);
    assert.deepEqual(view.others.map((r) => r.id), otherIds, name);
  }
});
