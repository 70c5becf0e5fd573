// The chart behind the page's map of the explored maze, run by node's own test runner: following the own cell
// by its crossings, finding it again after a late tick and after a new spawn, the first exit visit, and storage.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  newChart, chartStep, chartStart, chartWhere, chartLocated, chartCell, encodeChart, decodeChart, MAP_SIDE,
} from '../../client/chart.js';
import { makeMaze, viewAt, walkFrom, positions, pathTo, DIRS } from './mazes.mjs';

const centre = (c) => c * 1000 + 500;
const cellOf = ([X, Y]) => [Math.floor(X / 1000), Math.floor(Y / 1000)];

// Feeds the view messages of a walk through positions; each one is checked against the truth: the map cell
// followed is where the maze cell is, counted from an anchor (a map cell and the maze cell it stands for).
function feed(chart, maze, points, anchor, seen) {
  for (const [X, Y] of points) {
    chartStep(chart, viewAt(maze, X, Y));
    const [cx, cy] = cellOf([X, Y]);
    seen.add(`${cx},${cy}`);
    assert.ok(chartLocated(chart), `placed at (${X}, ${Y})`);
    assert.deepEqual([chart.x - anchor.map[0], chart.y - anchor.map[1]], [cx - anchor.maze[0], cy - anchor.maze[1]],
      `the cell followed at (${X}, ${Y})`);
  }
}

// The map holds exactly the windows around the cells in seen, each cell where it belongs.
function assertMapIs(chart, maze, anchor, seen) {
  const want = new Map();
  for (const key of seen) {
    const [cx, cy] = key.split(',').map(Number);
    for (let j = -3; j <= 3; j++) {
      for (let i = -3; i <= 3; i++) want.set(`${cx + i},${cy + j}`, maze.cell(cx + i, cy + j));
    }
  }
  const got = new Map();
  for (let y = 0; y < MAP_SIDE; y++) {
    for (let x = 0; x < MAP_SIDE; x++) {
      const v = chartCell(chart, x, y);
      if (v >= 0) got.set(`${x - anchor.map[0] + anchor.maze[0]},${y - anchor.map[1] + anchor.maze[1]}`, v);
    }
  }
  assert.deepEqual(got, want);
}

function start(maze, X, Y) {
  const chart = newChart(7, 0);
  chartStep(chart, viewAt(maze, X, Y));
  const anchor = { map: [chart.x, chart.y], maze: cellOf([X, Y]) };
  return { chart, anchor, seen: new Set([anchor.maze.join()]) };
}

test('follows its own cell by the crossings and keeps every window seen', () => {
  const maze = makeMaze(16, 1);
  const [X, Y] = [centre(7), centre(8)];
  const { chart, anchor, seen } = start(maze, X, Y);
  assert.deepEqual(chartWhere(chart), { x: anchor.map[0] + 0.5, y: anchor.map[1] + 0.5 });
  const dirs = walkFrom(maze, 7, 8, 40, 2);
  assert.ok(dirs.length >= 20, 'a long enough walk');
  feed(chart, maze, positions(X, Y, dirs), anchor, seen);
  assertMapIs(chart, maze, anchor, seen);
  assert.equal(chart.resyncs, 0);
});

test('finds its cell again when a late tick makes a crossing ambiguous', () => {
  // [name, the jump in thousandths along a straight stretch of two cells]: a crossing read as a step back,
  // and a jump past a whole cell.
  const cases = [['700 past the middle', 700], ['a cell and a half', 1500], ['two cells', 2000]];
  for (const [name, jump] of cases) {
    // Three mazes whose walk has a straight stretch of two cells after a few cells walked.
    for (let seed = 3, tried = 0; tried < 3; seed++) {
      const maze = makeMaze(16, seed);
      const dirs = walkFrom(maze, 8, 8, 40, seed);
      const k = dirs.findIndex((d, i) => i >= 4 && dirs[i + 1] === d && dirs[i + 2] === d);
      if (k < 0) continue;
      tried++;
      const [X, Y] = [centre(8), centre(8)];
      const { chart, anchor, seen } = start(maze, X, Y);
      const before = positions(X, Y, dirs.slice(0, k));
      feed(chart, maze, before, anchor, seen);
      const [x0, y0] = before.at(-1);
      const { dx, dy } = DIRS[dirs[k]];
      const late = [x0 + dx * jump, y0 + dy * jump];
      feed(chart, maze, [late], anchor, seen);
      const [cx, cy] = cellOf(late);
      const rest = pathTo(maze, [cx, cy], cellOf(before[0]));
      feed(chart, maze, positions(centre(cx), centre(cy), rest), anchor, seen);
      assertMapIs(chart, maze, anchor, seen);
      assert.ok(chart.resyncs >= 1, `${name}, seed ${seed}: the window did not fit where the crossing said`);
    }
  }
});

test('goes back to its spawn cell on the first exit visit, and the window of that tick is not kept', () => {
  const maze = makeMaze(10, 6, [6, 5]);
  const spawn = [2, 3];
  const { chart, anchor, seen } = start(maze, centre(spawn[0]), centre(spawn[1]));
  const toExit = pathTo(maze, spawn, [6, 5]);
  const walk = positions(centre(spawn[0]), centre(spawn[1]), toExit);
  // Every position but the one in the exit cell, whose tick sends the player back to its spawn point and
  // still centres the window on the exit.
  const inExit = walk.findIndex((p) => cellOf(p).join() === '6,5');
  feed(chart, maze, walk.slice(0, inExit), anchor, seen);
  chartStep(chart, viewAt(maze, centre(spawn[0]), centre(spawn[1]), true, [6, 5]));
  assert.deepEqual([chart.x, chart.y], anchor.map, 'back on the spawn cell');
  const away = walkFrom(maze, spawn[0], spawn[1], 6, 9);
  for (const [X, Y] of positions(centre(spawn[0]), centre(spawn[1]), away)) {
    chartStep(chart, viewAt(maze, X, Y, true));
    seen.add(cellOf([X, Y]).join());
  }
  assert.deepEqual([chart.x - anchor.map[0], chart.y - anchor.map[1]],
    [cellOf(positions(centre(spawn[0]), centre(spawn[1]), away).at(-1))[0] - spawn[0],
      cellOf(positions(centre(spawn[0]), centre(spawn[1]), away).at(-1))[1] - spawn[1]]);
  assertMapIs(chart, maze, anchor, seen);
});

test('after a reload, finds the new spawn on the stored map, or joins what it sees later to it', () => {
  const maze = makeMaze(20, 8);
  const first = [4, 4];
  const { chart, anchor, seen } = start(maze, centre(first[0]), centre(first[1]));
  const walk = positions(centre(first[0]), centre(first[1]), walkFrom(maze, first[0], first[1], 12, 10));
  feed(chart, maze, walk, anchor, seen);
  const stored = JSON.parse(JSON.stringify(encodeChart(chart)));

  // A spawn in a cell walked before: found at once.
  const again = decodeChart(stored, 7, 0);
  chartStart(again);
  const [sx, sy] = cellOf(walk[walk.length >> 1]);
  const resumed = new Set(seen);
  feed(again, maze, [[centre(sx), centre(sy)]], anchor, resumed);
  assert.deepEqual(again.spawn, { x: again.x, y: again.y }, 'the new spawn is where the first exit visit sends it');
  assertMapIs(again, maze, anchor, resumed);

  // A spawn away from the cells seen: the map keeps what it had and does not place the player, until the
  // walk back brings a window onto it; then what was seen on the way is part of the map too. [spawn, whether
  // the map stays in its own coordinates]: a short walk back joins what it saw to the map; a long one makes
  // a part twice the size of the stored map, which becomes the map, and the stored one joins it.
  for (const [away, ownCoordinates] of [[[12, 4], true], [[17, 17], false]]) {
    const far = decodeChart(stored, 7, 0);
    chartStart(far);
    chartStep(far, viewAt(maze, centre(away[0]), centre(away[1])));
    assert.equal(chartWhere(far), null, `${away}: not placed on a map it does not fit`);
    assert.equal(encodeChart(far).rows, stored.rows, `${away}: the map as it was`);
    const farSeen = new Set([...seen, away.join()]);
    for (const p of positions(centre(away[0]), centre(away[1]), pathTo(maze, away, first))) {
      chartStep(far, viewAt(maze, ...p));
      farSeen.add(cellOf(p).join());
    }
    assert.ok(chartLocated(far), `${away}: placed once back on known ground`);
    assert.equal(far.x === anchor.map[0] && far.y === anchor.map[1], ownCoordinates,
      `${away}: which part joined which`);
    assertMapIs(far, maze, { map: [far.x, far.y], maze: first }, farSeen);
  }
});

test('keeps the map of one player and level only', () => {
  const maze = makeMaze(10, 11);
  const { chart } = start(maze, centre(5), centre(5));
  const stored = JSON.parse(JSON.stringify(encodeChart(chart)));
  const cases = [
    // [name, what is stored, pid, level, cells expected]
    ['the same player and level', stored, 7, 0, chart.base.known],
    ['another level', stored, 7, 1, 0],
    ['another player', stored, 8, 0, 0],
    ['nothing', null, 7, 0, 0],
    ['rows cut short', { ...stored, rows: stored.rows.slice(1) }, 7, 0, 0],
    ['a byte no cell has', { ...stored, rows: 'z' + stored.rows.slice(1) }, 7, 0, 0],
    ['a box beyond the map', { ...stored, x0: MAP_SIDE }, 7, 0, 0],
  ];
  for (const [name, saved, pid, level, known] of cases) {
    const got = decodeChart(saved, pid, level);
    assert.equal(got.base.known, known, name);
    assert.equal(got.fresh, true, `${name}: the next message is a spawn`);
  }
  assert.deepEqual(encodeChart(newChart(7, 1)), { pid: 7, level: 1, x0: 0, y0: 0, w: 0, h: 0, rows: '' });
});
