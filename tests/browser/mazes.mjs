// Made-up mazes and the view messages a player walking them would get, for the map's tests: the unit test
// under node and the page against a stand-in socket.
import { WINDOW, CENTRE, CELL_UP, CELL_RIGHT, CELL_DOWN, CELL_LEFT, CELL_EXIT } from '../../client/view.js';

export const DIRS = {
  u: { dx: 0, dy: 1, bit: CELL_UP, back: CELL_DOWN },
  r: { dx: 1, dy: 0, bit: CELL_RIGHT, back: CELL_LEFT },
  d: { dx: 0, dy: -1, bit: CELL_DOWN, back: CELL_UP },
  l: { dx: -1, dy: 0, bit: CELL_LEFT, back: CELL_RIGHT },
};

// A small deterministic generator (mulberry32), so a failing case can be run again.
export function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// A perfect maze of side x side cells by a depth-first walk, with the exit at exit ([x, y]).
// Returns { side, cells, cell(x, y) } with 0 outside the maze, as the view window shows it.
export function makeMaze(side, seed, exit = [side - 1, side - 1]) {
  const rnd = random(seed);
  const cells = new Array(side * side).fill(0);
  const seen = new Array(side * side).fill(false);
  const stack = [[0, 0]];
  seen[0] = true;
  while (stack.length) {
    const [x, y] = stack.at(-1);
    const open = Object.values(DIRS).filter(({ dx, dy }) => {
      const nx = x + dx;
      const ny = y + dy;
      return nx >= 0 && ny >= 0 && nx < side && ny < side && !seen[ny * side + nx];
    });
    if (open.length === 0) {
      stack.pop();
      continue;
    }
    const d = open[Math.floor(rnd() * open.length)];
    const nx = x + d.dx;
    const ny = y + d.dy;
    cells[y * side + x] |= d.bit;
    cells[ny * side + nx] |= d.back;
    seen[ny * side + nx] = true;
    stack.push([nx, ny]);
  }
  cells[exit[1] * side + exit[0]] |= CELL_EXIT;
  const cell = (x, y) => (x >= 0 && y >= 0 && x < side && y < side ? cells[y * side + x] : 0);
  return { side, cells, cell };
}

// The 49 window cells around cell (cx, cy), lowest row first.
export function windowAt(maze, cx, cy) {
  const win = [];
  for (let j = 0; j < WINDOW; j++) {
    for (let i = 0; i < WINDOW; i++) win.push(maze.cell(cx + i - CENTRE, cy + j - CENTRE));
  }
  return win;
}

// The view message, as parseView returns it, of a player at maze position (X, Y) in thousandths.
export function viewAt(maze, X, Y, looped = false, centre = null) {
  const cx = Math.floor(X / 1000);
  const cy = Math.floor(Y / 1000);
  const [wx, wy] = centre ?? [cx, cy];
  return {
    cells: windowAt(maze, wx, wy),
    own: { x: 3000 + (X % 1000), y: 3000 + (Y % 1000), vx: 0, vy: 0, id: 1, looped, marking: false },
    others: [],
  };
}

// The same as the text the server sends.
export function viewText(view) {
  const { own } = view;
  return String.fromCharCode(...view.cells.map((v) => v + 32)) +
    `${own.x},${own.y},${own.vx},${own.vy},${own.id >> 8},${own.id & 255},${own.looped ? 1 : 0};`;
}

// A walk of n cells from (x, y) along open passages, never into the exit, preferring cells not yet
// visited: the list of directions taken.
export function walkFrom(maze, x, y, n, seed) {
  const rnd = random(seed);
  const visited = new Set([`${x},${y}`]);
  const dirs = [];
  for (let k = 0; k < n; k++) {
    const open = Object.entries(DIRS).filter(([, d]) => {
      const nx = x + d.dx;
      const ny = y + d.dy;
      return (maze.cell(x, y) & d.bit) && (maze.cell(nx, ny) & d.back) && !(maze.cell(nx, ny) & CELL_EXIT);
    });
    if (open.length === 0) break;
    const fresh = open.filter(([, d]) => !visited.has(`${x + d.dx},${y + d.dy}`));
    const [name, d] = (fresh.length ? fresh : open)[Math.floor(rnd() * (fresh.length || open.length))];
    dirs.push(name);
    x += d.dx;
    y += d.dy;
    visited.add(`${x},${y}`);
  }
  return dirs;
}

// The positions a player passes moving step thousandths a message along dirs from (X, Y), one cell per
// direction, ending in the middle of each cell's span on the axis it moved along.
export function positions(X, Y, dirs, step = 250) {
  const out = [];
  for (const name of dirs) {
    const { dx, dy } = DIRS[name];
    const tx = dx ? (Math.floor(X / 1000) + dx) * 1000 + 500 : X;
    const ty = dy ? (Math.floor(Y / 1000) + dy) * 1000 + 500 : Y;
    while (X !== tx || Y !== ty) {
      X = dx > 0 ? Math.min(X + step, tx) : dx < 0 ? Math.max(X - step, tx) : X;
      Y = dy > 0 ? Math.min(Y + step, ty) : dy < 0 ? Math.max(Y - step, ty) : Y;
      out.push([X, Y]);
    }
  }
  return out;
}

// The shortest walk from cell a to cell b along open passages, as directions; null when there is none.
export function pathTo(maze, [ax, ay], [bx, by]) {
  const from = new Map([[`${ax},${ay}`, null]]);
  const queue = [[ax, ay]];
  while (queue.length) {
    const [x, y] = queue.shift();
    if (x === bx && y === by) {
      const dirs = [];
      for (let key = `${x},${y}`; from.get(key); key = from.get(key).prev) dirs.unshift(from.get(key).name);
      return dirs;
    }
    for (const [name, d] of Object.entries(DIRS)) {
      const nx = x + d.dx;
      const ny = y + d.dy;
      if (!(maze.cell(x, y) & d.bit) || !(maze.cell(nx, ny) & d.back) || from.has(`${nx},${ny}`)) continue;
      from.set(`${nx},${ny}`, { prev: `${x},${y}`, name });
      queue.push([nx, ny]);
    }
  }
  return null;
}
