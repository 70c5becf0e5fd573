// The chart: what the map of the explored maze knows (minimap.js draws it), every cell the view messages of
// this level have shown, and where the own player stands on it. Pure functions over a plain object, no DOM,
// so node's test runner imports it too; only loadChart, keepChart and flushChart at the end touch the
// browser's local storage.
//
// The server never says where in the maze a player is, so the map has an origin of its own: the first spawn
// of the level, in the middle of a grid big enough for the largest maze whichever corner that spawn is in.
// The own cell is followed by the border crossings of the own record: its position inside the cell jumps by
// nearly a whole cell the other way when it crosses. A late tick can carry the player further than that
// can tell; then the window no longer fits the map at the cell followed, and is matched against the map
// around it.
//
// Every connection spawns the player afresh at a random point of the same maze, so the first window after a
// reload is looked for on the whole map. Where it fits nowhere for certain, the cells seen from then on go
// into a part of their own, with its own origin, which joins the map as soon as one of its windows fits.
import { WINDOW, CENTRE } from './view.js';

export const MAP_SIDE = 96;  // twice the largest maze (40) plus the window's reach, with room to spare
export const MAP_ORIGIN = MAP_SIDE / 2;
const REACH = 3;  // cells around the followed one where a late tick may have put the player
// A window is placed on the whole map only when this many of its cells inside the maze agree with it: a few
// cells of corridor can match in many places.
const MIN_AGREE = 12;
const OWN_OFFSET = CENTRE * 1000;  // own record coordinates are thousandths from the window's corner

// A part of the map: MAP_SIDE * MAP_SIDE cell bytes, -1 where not seen; known counts the others.
function part() {
  return { cells: new Int8Array(MAP_SIDE * MAP_SIDE).fill(-1), known: 0 };
}

// The chart of one level of one player. base is the map; cur is the part the own cell is followed in, base
// itself once placed. x, y: the own cell in cur; inx, iny: the position inside it, thousandths.
export function newChart(pid, level) {
  const base = part();
  return {
    pid, level, base, cur: base, x: MAP_ORIGIN, y: MAP_ORIGIN, inx: 0, iny: 0,
    aside: null,    // a map that another part outgrew, kept in memory until a window fits it
    spawn: null,    // the spawn cell in cur, where the first exit visit sends the player back; null: unknown
    looped: false,
    fresh: true,    // the next view message is the first after a spawn
    resyncs: 0,     // windows that did not fit where the crossings said
  };
}

// The player is about to be spawned again (a new connection): the next view message is placed afresh.
export function chartStart(chart) {
  chart.fresh = true;
}

export function chartLocated(chart) {
  return !chart.fresh && chart.cur === chart.base;
}

const at = (x, y) => y * MAP_SIDE + x;
const inMap = (x, y) => x >= 0 && y >= 0 && x < MAP_SIDE && y < MAP_SIDE;

// The cell byte of the map at (x, y), -1 when not seen.
export function chartCell(chart, x, y) {
  return inMap(x, y) ? chart.base.cells[at(x, y)] : -1;
}

// Where the own player stands on the map, in cells (the fraction is the position inside the cell), or null
// while the map cannot place it.
export function chartWhere(chart) {
  if (!chartLocated(chart)) return null;
  return { x: chart.x + chart.inx / 1000, y: chart.y + chart.iny / 1000 };
}

// The box around the cells seen, { x0, y0, x1, y1 } inclusive, or null when none; solid: only cells inside
// the maze (a place outside it shows as 0, as an enclosed cell does).
function box(p, solid) {
  let x0 = MAP_SIDE, y0 = MAP_SIDE, x1 = -1, y1 = -1;
  for (let y = 0; y < MAP_SIDE; y++) {
    for (let x = 0; x < MAP_SIDE; x++) {
      const v = p.cells[at(x, y)];
      if (v < 0 || (solid && v === 0)) continue;
      if (x < x0) x0 = x;
      if (x > x1) x1 = x;
      if (y < y0) y0 = y;
      if (y > y1) y1 = y;
    }
  }
  return x1 < 0 ? null : { x0, y0, x1, y1 };
}

export function chartBounds(chart) {
  return box(chart.base, true);
}

// How the window fits part p centred on (x, y): -1 when a cell seen before says otherwise, else the number
// of cells inside the maze it confirms.
function agreement(p, win, x, y) {
  let agree = 0;
  for (let j = 0; j < WINDOW; j++) {
    for (let i = 0; i < WINDOW; i++) {
      const mx = x + i - CENTRE;
      const my = y + j - CENTRE;
      if (!inMap(mx, my)) return -1;
      const known = p.cells[at(mx, my)];
      if (known < 0) continue;
      const seen = win[j * WINDOW + i];
      if (known !== seen) return -1;
      if (seen !== 0) agree++;
    }
  }
  return agree;
}

function remember(p, win, x, y) {
  for (let j = 0; j < WINDOW; j++) {
    for (let i = 0; i < WINDOW; i++) {
      const mx = x + i - CENTRE;
      const my = y + j - CENTRE;
      if (!inMap(mx, my)) continue;
      const k = at(mx, my);
      if (p.cells[k] < 0) p.known++;
      p.cells[k] = win[j * WINDOW + i];
    }
  }
}

// The one place on the whole of p where the window fits best, or null when no place confirms enough cells
// or two confirm as many.
function locate(p, win) {
  const b = box(p, true);
  if (b === null) return null;
  let best = MIN_AGREE - 1;
  let found = null;
  let tied = false;
  // Windows further out than this do not reach a cell of the box.
  const lo = (v) => Math.max(CENTRE, v - CENTRE);
  const hi = (v) => Math.min(MAP_SIDE - 1 - CENTRE, v + CENTRE);
  for (let y = lo(b.y0); y <= hi(b.y1); y++) {
    for (let x = lo(b.x0); x <= hi(b.x1); x++) {
      const agree = agreement(p, win, x, y);
      if (agree > best) {
        best = agree;
        found = { x, y };
        tied = false;
      } else if (agree === best && found !== null) {
        tied = true;
      }
    }
  }
  return tied ? null : found;
}

// Where the window fits around (x, y), ring by ring, the best fit of the nearest ring that has one.
function nearest(p, win, x, y) {
  for (let r = 1; r <= REACH; r++) {
    let best = -1;
    let found = null;
    for (let dy = -r; dy <= r; dy++) {
      for (let dx = -r; dx <= r; dx++) {
        if (Math.abs(dx) !== r && Math.abs(dy) !== r) continue;
        const agree = agreement(p, win, x + dx, y + dy);
        if (agree > best) {
          best = agree;
          found = { x: x + dx, y: y + dy };
        }
      }
    }
    if (found !== null) return found;
  }
  return null;
}

// A move by at most half a cell, which the nominal step of a quarter cell per tick keeps to: the record
// only shows the position inside the cell, so a crossing shows as a jump by nearly a cell the other way.
function crossing(before, after) {
  let d = after - before;
  if (d >= 500) d -= 1000;
  if (d < -500) d += 1000;
  const t = before + d;
  return t < 0 ? -1 : t >= 1000 ? 1 : 0;
}

// Puts the window on the map where it fits for certain (anywhere on an empty map: the origin), else starts
// a part of its own for it.
function place(chart, win) {
  const base = chart.base;
  const spot = base.known === 0 ? { x: MAP_ORIGIN, y: MAP_ORIGIN } : locate(base, win);
  chart.cur = spot ? base : part();
  chart.x = spot ? spot.x : MAP_ORIGIN;
  chart.y = spot ? spot.y : MAP_ORIGIN;
  remember(chart.cur, win, chart.x, chart.y);
}

// Copies part p, moved by (dx, dy), into the map, unless a cell of it says otherwise than the map.
function merge(base, p, dx, dy) {
  for (let pass = 0; pass < 2; pass++) {
    for (let y = 0; y < MAP_SIDE; y++) {
      for (let x = 0; x < MAP_SIDE; x++) {
        const v = p.cells[at(x, y)];
        if (v < 0) continue;
        if (!inMap(x + dx, y + dy)) return false;
        const k = at(x + dx, y + dy);
        if (pass === 0 && base.cells[k] >= 0 && base.cells[k] !== v) return false;
        if (pass === 1 && base.cells[k] < 0) {
          base.cells[k] = v;
          base.known++;
        }
      }
    }
  }
  return true;
}

// The part followed since a reload (or since the player was lost) joins the map where the window fits the
// map. A part that grows to twice the size of the map becomes the map (that map may have been wrong), and the
// old one waits aside until a window fits it in turn.
function join(chart, win) {
  const base = chart.base;
  if (chart.cur !== base) {
    const spot = locate(base, win);
    const dx = spot ? spot.x - chart.x : 0;
    const dy = spot ? spot.y - chart.y : 0;
    if (spot && merge(base, chart.cur, dx, dy)) {
      chart.cur = base;
      chart.x += dx;
      chart.y += dy;
      if (chart.spawn) chart.spawn = { x: chart.spawn.x + dx, y: chart.spawn.y + dy };
    } else if (chart.cur.known > 2 * base.known) {
      chart.aside = base;
      chart.base = chart.cur;
    }
  } else if (chart.aside) {
    const spot = locate(chart.aside, win);
    if (spot && merge(base, chart.aside, chart.x - spot.x, chart.y - spot.y)) chart.aside = null;
  }
}

// One view message in ({ cells, own } as parseView gives it, own not null).
export function chartStep(chart, view) {
  const win = view.cells;
  const own = view.own;
  const nx = own.x - OWN_OFFSET;
  const ny = own.y - OWN_OFFSET;
  if (chart.fresh) {
    chart.fresh = false;
    chart.looped = own.looped;
    chart.inx = nx;
    chart.iny = ny;
    place(chart, win);
    chart.spawn = { x: chart.x, y: chart.y };
    return;
  }
  if (own.looped && !chart.looped) {
    // First exit visit: the server put the player back on its spawn point and stopped it. This message's
    // window is still centred on the exit, so it is not remembered.
    chart.looped = true;
    chart.inx = nx;
    chart.iny = ny;
    if (chart.spawn) {
      chart.x = chart.spawn.x;
      chart.y = chart.spawn.y;
    } else {
      chart.fresh = true;  // the next window, around the spawn point, is placed afresh
    }
    return;
  }
  chart.looped = own.looped;
  let x = chart.x + crossing(chart.inx, nx);
  let y = chart.y + crossing(chart.iny, ny);
  chart.inx = nx;
  chart.iny = ny;
  if (agreement(chart.cur, win, x, y) < 0) {
    chart.resyncs++;
    const spot = nearest(chart.cur, win, x, y);
    if (spot === null) {
      // Lost: the cell followed is wrong by more than a late tick explains.
      const was = chart.cur;
      place(chart, win);
      if (chart.cur !== was) chart.spawn = null;
      return;
    }
    x = spot.x;
    y = spot.y;
  }
  const moved = x !== chart.x || y !== chart.y;
  chart.x = x;
  chart.y = y;
  remember(chart.cur, win, x, y);
  if (moved && (chart.cur !== chart.base || chart.aside)) join(chart, win);
}

// The map as stored: the box of the cells seen, a character a cell, "~" where not seen, else "0" plus the
// cell byte (all printable, none that JSON escapes).
export function encodeChart(chart) {
  const b = box(chart.base, false);
  const out = { pid: chart.pid, level: chart.level, x0: 0, y0: 0, w: 0, h: 0, rows: '' };
  if (b === null) return out;
  const chars = [];
  for (let y = b.y0; y <= b.y1; y++) {
    for (let x = b.x0; x <= b.x1; x++) {
      const v = chart.base.cells[at(x, y)];
      chars.push(v < 0 ? '~' : String.fromCharCode(48 + v));
    }
  }
  return { ...out, x0: b.x0, y0: b.y0, w: b.x1 - b.x0 + 1, h: b.y1 - b.y0 + 1, rows: chars.join('') };
}

// The chart of this player and level from what encodeChart gave; an empty one when it belongs to another
// player or level, or is not what encodeChart writes.
export function decodeChart(saved, pid, level) {
  const chart = newChart(pid, level);
  if (!saved || saved.pid !== pid || saved.level !== level) return chart;
  const { x0, y0, w, h, rows } = saved;
  const whole = [x0, y0, w, h].every((v) => Number.isInteger(v) && v >= 0);
  if (!whole || x0 + w > MAP_SIDE || y0 + h > MAP_SIDE || typeof rows !== 'string' || rows.length !== w * h) {
    return chart;
  }
  const base = chart.base;
  for (let k = 0; k < rows.length; k++) {
    if (rows[k] === '~') continue;
    const v = rows.charCodeAt(k) - 48;
    if (v < 0 || v > 31) return newChart(pid, level);
    base.cells[at(x0 + (k % w), y0 + Math.floor(k / w))] = v;
    base.known++;
  }
  return chart;
}

// --- in the browser's local storage: one map per player, of the level it plays ---

// Each player's own key, so that two tabs playing two players never write over each other's map. A page of
// before kept one map under the bare key: it is still read for the player it belongs to.
const MAP_KEY = 'maze.map';
const KEEP_EVERY_MS = 1000;  // a map changes with every crossing; it is written at most this often
let unsaved = null;
let keepTimer = 0;

const mapKey = (pid) => `${MAP_KEY}.${pid}`;

export function loadChart(pid, level) {
  try {
    const own = localStorage.getItem(mapKey(pid));
    return decodeChart(JSON.parse(own ?? localStorage.getItem(MAP_KEY)), pid, level);
  } catch {
    return newChart(pid, level);  // no storage or garbage in it
  }
}

// The player's map is forgotten with the player (storage.js).
export function forgetChart(pid) {
  try { localStorage.removeItem(mapKey(pid)); } catch { /* no storage */ }
}

export function flushChart() {
  clearTimeout(keepTimer);
  keepTimer = 0;
  if (unsaved === null) return;
  try {
    localStorage.setItem(mapKey(unsaved.pid), JSON.stringify(encodeChart(unsaved)));
  } catch { /* private mode or full: the map is lost on reload, nothing worse */ }
  unsaved = null;
}

// Stores the chart soon; now when it is a new one (a new level or player), so a reload never finds the old.
export function keepChart(chart, now = false) {
  unsaved = chart;
  if (now) flushChart();
  else if (!keepTimer) keepTimer = setTimeout(flushChart, KEEP_EVERY_MS);
}
