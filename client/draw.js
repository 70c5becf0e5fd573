// The canvas: the cells of the view window, their walls, the others and the own player, drawn every frame
// with the positions carried ahead along their velocities between messages.
import { cellAt, CENTRE, WINDOW, CELL_UP, CELL_RIGHT, CELL_DOWN, CELL_LEFT, CELL_EXIT } from './view.js';
import { game, flashes, MARK_FLASH_MS, OWN_FLASH } from './state.js';
import { $ } from './status.js';
import { COLOURS, otherLook } from './palette.js';

// Others are reported up to 4 cells away on each axis, one cell beyond the 7-cell window, so the view spans
// 4 cells on each side of the own player; the strip beyond the window shows players over darkness.
const VIEW_CELLS = 8;
// Positions are drawn ahead along the velocity between messages (10 a second); no further than this, in
// case the server goes quiet.
const PREDICT_CAP_S = 0.25;
// The others' discs are eased from where the last frame drew them to where the new message puts them, over
// about this long, rather than jumping there: a reversal or a push against a wall moves them a few pixels a
// frame, not half a cell at once. A jump further than EASE_MAX (thousandths of a cell) is a move of the
// player's own (a spawn, the exit's move back) and is drawn at once.
const EASE_MS = 80;
const EASE_MAX = 1500;
// Text on the canvas is never smaller than this, in CSS pixels, whatever the screen's pixel ratio.
const MIN_TEXT_CSS_PX = 11;
// Before the first view of a connection the board shows the last one of the maze dimmed, or, for a maze
// not seen yet, this made-up window, its exit included: what the game looks like, under what to do.
const BACKDROP = [1, 3, 9, 2, 10, 11, 8, 5, 5, 5, 3, 9, 22, 9, 6, 12, 6, 12, 6, 10, 13, 1, 3, 11, 10, 9, 1, 5, 7,
  12, 5, 2, 14, 12, 5, 6, 9, 5, 3, 9, 3, 12, 2, 12, 6, 12, 6, 14, 8];
const DIM = 'rgba(0, 0, 0, 0.55)';

const canvas = $('canvas');
const ctx = canvas.getContext('2d');
let lastDraw = null;

// Where the last frame put things: { camX, camY, cellPx, width, height, others, labels }, others the discs
// of the other players ({ id, x, y, rgb, label }), labels their boxes ({ text, x, y, w, h }, the own one
// last), in canvas pixels; null before the first view.
export function lastDrawn() {
  return lastDraw;
}

// Where a position in window thousandths lies ahead of the last message, along its velocity.
function ahead(record, dt) {
  return { x: record.x + record.vx * dt, y: record.y + record.vy * dt };
}

// A point (window thousandths) kept within the cell at window column col and row row and the open cells
// beside it: a position carried ahead never runs into a wall, the next message puts it right anyway. A cell
// outside the window (an other player up to a cell beyond it) has unknown walls: the point stays in it.
function withinWalls(cells, col, row, { x, y }) {
  const inside = col >= 0 && col < WINDOW && row >= 0 && row < WINDOW;
  const cell = inside ? cellAt(cells, col, row) : 0;
  const [lox, loy] = [col * 1000, row * 1000];
  const clamp = (v, min, max) => Math.min(Math.max(v, min), max);
  return {
    x: clamp(x, cell & CELL_LEFT ? lox - 1000 : lox, cell & CELL_RIGHT ? lox + 1999 : lox + 999),
    y: clamp(y, cell & CELL_DOWN ? loy - 1000 : loy, cell & CELL_UP ? loy + 1999 : loy + 999),
  };
}

// The own player and the others, carried ahead dt seconds along their velocities, within the walls.
function predict(cells, record, dt) {
  return withinWalls(cells, Math.floor(record.x / 1000), Math.floor(record.y / 1000), ahead(record, dt));
}

// Where each other player was drawn last (window thousandths of the view then) and the offset still to be
// eased out since the last message: id -> { x, y } and id -> { dx, dy }, with the view they belong to.
let drawnOthers = new Map();
let easing = { view: null, offsets: new Map() };

// A new view: each other player drawn last frame keeps, as an offset that fades out, the distance from
// where it was drawn to where the new message puts it. The window moves by whole cells as the own player
// crosses a border; the own record's step between the two views tells by how many.
function easeInto(view) {
  const before = easing.view;
  const offsets = new Map();
  if (before && before.own && view.own) {
    const shiftX = Math.round((before.own.x - view.own.x) / 1000) * 1000;
    const shiftY = Math.round((before.own.y - view.own.y) / 1000) * 1000;
    for (const other of view.others) {
      const was = drawnOthers.get(other.id);
      if (!was) continue;
      const dx = was.x - shiftX - other.x;
      const dy = was.y - shiftY - other.y;
      if (Math.hypot(dx, dy) <= EASE_MAX) offsets.set(other.id, { dx, dy });
    }
  }
  easing = { view, offsets };
}

const pixelRatio = () => window.devicePixelRatio || 1;

// The canvas pixels of a text MIN_TEXT_CSS_PX high at least, else wanted.
export function textPx(wanted) {
  return Math.max(Math.round(MIN_TEXT_CSS_PX * pixelRatio()), Math.round(wanted));
}

// Gives a canvas as many pixels as the screen has under it.
export function fitCanvas(canvas) {
  const ratio = pixelRatio();
  const width = Math.round(canvas.clientWidth * ratio);
  const height = Math.round(canvas.clientHeight * ratio);
  if (width > 0 && (canvas.width !== width || canvas.height !== height)) {
    canvas.width = width;
    canvas.height = height;
  }
}

export function draw(now) {
  fitCanvas(canvas);
  const W = canvas.width;
  const H = canvas.height;
  ctx.fillStyle = COLOURS.outside;
  ctx.fillRect(0, 0, W, H);
  const view = game.view;
  if (view === null) {
    lastDraw = null;
    drawDimmed(W, H);
    return;
  }
  if (easing.view !== view) easeInto(view);
  const dt = Math.min(Math.max(now - game.viewAt, 0) / 1000, PREDICT_CAP_S);
  const me = predict(view.cells, view.own, dt);
  const px = Math.min(W, H) / VIEW_CELLS;
  // Window thousandths to canvas pixels, the own player in the middle; rows grow upwards.
  const sx = (x) => W / 2 + ((x - me.x) / 1000) * px;
  const sy = (y) => H / 2 - ((y - me.y) / 1000) * px;
  const exits = drawCells(view.cells, sx, sy, px);
  const { others, labels } = drawPlayers(view, now, dt, sx, sy, px, exits);
  lastDraw = { camX: me.x, camY: me.y, cellPx: px, width: W, height: H, others, labels, exits };
}

// Before the play: the last view of this maze, or the made-up one, under a dark veil, with nobody in it.
function drawDimmed(W, H) {
  const cells = game.backdrop ? game.backdrop.cells : BACKDROP;
  const px = Math.min(W, H) / VIEW_CELLS;
  const middle = CENTRE * 1000 + 500;  // the own cell's middle, in the middle of the board
  const sx = (x) => W / 2 + ((x - middle) / 1000) * px;
  const sy = (y) => H / 2 - ((y - middle) / 1000) * px;
  drawCells(cells, sx, sy, px);
  for (const box of drawExitWords(cells, sx, sy, px)) drawExitWord(box);
  ctx.fillStyle = DIM;
  ctx.fillRect(0, 0, W, H);
}

// The cells of the window, their walls, and where the words of exit cells go (drawn later, over the players):
// [{ text, x, y, w, h }] in canvas pixels.
function drawCells(cells, sx, sy, px) {
  for (let row = 0; row < WINDOW; row++) {
    for (let col = 0; col < WINDOW; col++) {
      const cell = cellAt(cells, col, row);
      if (cell === 0) continue;  // outside the maze
      // Edges on whole pixels, shared by neighbouring cells: no seam of the background between them.
      const [left, right] = [Math.round(sx(col * 1000)), Math.round(sx((col + 1) * 1000))];
      const [top, bottom] = [Math.round(sy((row + 1) * 1000)), Math.round(sy(row * 1000))];
      ctx.fillStyle = cell & CELL_EXIT ? COLOURS.exit : COLOURS.floor;
      ctx.fillRect(left, top, right - left, bottom - top);
    }
  }

  ctx.strokeStyle = COLOURS.wall;
  ctx.lineWidth = Math.max(2, Math.round(px * 0.07));
  ctx.lineCap = 'square';
  ctx.beginPath();
  const line = (x0, y0, x1, y1) => {
    ctx.moveTo(sx(x0 * 1000), sy(y0 * 1000));
    ctx.lineTo(sx(x1 * 1000), sy(y1 * 1000));
  };
  for (let row = 0; row < WINDOW; row++) {
    for (let col = 0; col < WINDOW; col++) {
      const cell = cellAt(cells, col, row);
      if (cell === 0) continue;
      if (!(cell & CELL_UP)) line(col, row + 1, col + 1, row + 1);
      if (!(cell & CELL_RIGHT)) line(col + 1, row, col + 1, row + 1);
      if (!(cell & CELL_DOWN)) line(col, row, col + 1, row);
      if (!(cell & CELL_LEFT)) line(col, row, col, row + 1);
    }
  }
  ctx.stroke();
  return drawExitWords(cells, sx, sy, px);
}

// The boxes of the exit cells' word, in the middle of each exit cell of the window.
function drawExitWords(cells, sx, sy, px) {
  const size = textPx(px * 0.22);
  ctx.font = `bold ${size}px system-ui, sans-serif`;
  const w = ctx.measureText('EXIT').width + size * 0.4;
  const h = size * 1.2;
  const boxes = [];
  for (let row = 0; row < WINDOW; row++) {
    for (let col = 0; col < WINDOW; col++) {
      if (!(cellAt(cells, col, row) & CELL_EXIT)) continue;
      const [x, y] = [sx(col * 1000 + 500), sy(row * 1000 + 500)];
      boxes.push({ text: 'EXIT', x: x - w / 2, y: y - h / 2, w, h, size });
    }
  }
  return boxes;
}

// The exit's word, on the gold of its cell, which it takes with it over whoever stands there.
function drawExitWord({ text, x, y, w, h, size }) {
  ctx.fillStyle = COLOURS.exit;
  ctx.fillRect(x, y, w, h);
  ctx.fillStyle = COLOURS.outside;
  ctx.font = `bold ${size}px system-ui, sans-serif`;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.fillText(text, x + w / 2, y + h / 2);
}

// The others and the own player, the exits' words over them, then every label over everything, walls and
// other discs included; sx, sy: window thousandths to canvas pixels, px: a cell's side, exits: the boxes of
// the exits' words. Returns what lastDrawn tells of them.
function drawPlayers(view, now, dt, sx, sy, px, exits) {
  const radius = px * 0.28;
  const labels = [];
  const others = [];
  const fade = Math.exp(-Math.max(now - game.viewAt, 0) / EASE_MS);
  const drawn = new Map();
  for (const other of view.others) {
    const target = predict(view.cells, other, dt);
    const offset = easing.offsets.get(other.id);
    const at = offset
      ? withinWalls(view.cells, Math.floor(other.x / 1000), Math.floor(other.y / 1000),
        { x: target.x + offset.dx * fade, y: target.y + offset.dy * fade })
      : target;
    drawn.set(other.id, at);
    const x = sx(at.x);
    const y = sy(at.y);
    const look = otherLook(other.id);
    pulse(flashes.get(other.id), now, x, y, radius, px, look.rgb);
    disc(x, y, radius, `rgb(${look.rgb})`);
    cue(look.cue, x, y, radius);
    labels.push([look.label, x, y]);
    others.push({ id: other.id, x, y, rgb: look.rgb, cue: look.cue, label: look.label });
  }
  drawnOthers = drawn;
  const [mx, my] = [canvas.width / 2, canvas.height / 2];
  pulse(flashes.get(OWN_FLASH), now, mx, my, radius, px, null);
  disc(mx, my, radius, view.own.looped ? COLOURS.meLooped : COLOURS.me);
  for (const box of exits) drawExitWord(box);
  labels.push(['you', mx, my]);
  // Each label sits on its disc, on a backing of its own: no wall runs through it. Labels of players close
  // together would cover each other, or an exit's word: each moves aside to the first place free of those
  // placed before it.
  const size = textPx(px * 0.2);
  ctx.font = `${size}px system-ui, sans-serif`;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  const h = size * 1.2;
  const wanted = labels.map(([text, x, y]) => ({ text, x, y, w: ctx.measureText(text).width + size * 0.6 }));
  // The own label first: it keeps its place over its disc whoever comes near.
  const placed = new Array(wanted.length);
  const taken = [...exits];
  const order = [wanted.length - 1, ...Array.from({ length: wanted.length - 1 }, (_, i) => i)];
  for (const i of order) {
    const box = placeLabel(wanted[i], radius, h, taken);
    placed[i] = box;
    taken.push(box);
  }
  const boxes = [];
  for (const box of placed) {
    ctx.fillStyle = COLOURS.labelBack;
    ctx.beginPath();
    ctx.roundRect(box.x, box.y, box.w, box.h, box.h / 3);
    ctx.fill();
    ctx.fillStyle = COLOURS.label;
    ctx.fillText(box.text, box.x + box.w / 2, box.y + box.h / 2);
    boxes.push(box);
  }
  return { others, labels: boxes };
}

// The second cue of an other player's disc, beside its colour (palette.js): two colours close enough to
// be taken for each other never share one. A dark mark in the middle, clear of the disc's rim.
function cue(kind, x, y, r) {
  if (kind === 'plain') return;
  ctx.fillStyle = CUE_INK;
  ctx.strokeStyle = CUE_INK;
  ctx.beginPath();
  if (kind === 'ring') {
    ctx.lineWidth = r * 0.18;
    ctx.arc(x, y, r * 0.55, 0, 2 * Math.PI);
    ctx.stroke();
  } else if (kind === 'dot') {
    ctx.arc(x, y, r * 0.3, 0, 2 * Math.PI);
    ctx.fill();
  } else if (kind === 'bar') {
    ctx.rect(x - r * 0.62, y - r * 0.12, r * 1.24, r * 0.24);
    ctx.fill();
  } else if (kind === 'pillar') {
    ctx.rect(x - r * 0.12, y - r * 0.62, r * 0.24, r * 1.24);
    ctx.fill();
  }
}
const CUE_INK = 'rgba(10, 12, 18, 0.7)';

const LABEL_GAP = 2;  // pixels kept free between two labels, and between a label and its disc

const overlaps = (a, b) => a.x < b.x + b.w + LABEL_GAP && b.x < a.x + a.w + LABEL_GAP &&
  a.y < b.y + b.h + LABEL_GAP && b.y < a.y + a.h + LABEL_GAP;

// Where the label of a disc at (x, y) goes, { text, x, y, w, h }: over the disc where that is free of the
// boxes taken, else under it, beside it, or stacked further over or under it, whichever comes first free.
// Each box taken blocks a few of these places at most, so one of them is always free.
function placeLabel({ text, x, y, w }, radius, h, taken) {
  const over = y - radius - LABEL_GAP - h;
  const under = y + radius + LABEL_GAP;
  const places = [[x - w / 2, over], [x - w / 2, under], [x + radius + LABEL_GAP, y - h / 2],
    [x - radius - LABEL_GAP - w, y - h / 2]];
  for (let k = 1; k <= taken.length + 1; k++) {
    places.push([x - w / 2, over - k * (h + LABEL_GAP)], [x - w / 2, under + k * (h + LABEL_GAP)]);
  }
  for (const [bx, by] of places) {
    const box = { text, x: bx, y: by, w, h };
    if (!taken.some((t) => overlaps(box, t))) return box;
  }
  return { text, x: places[0][0], y: places[0][1], w, h };  // not reached: see above
}

// A mark: a ring that grows out of the disc and fades, from the message that carried it on. rgb: the ring's
// colour under the white, or null for white alone.
function pulse(end, now, x, y, radius, px, rgb) {
  if (!(end > now)) return;
  const left = (end - now) / MARK_FLASH_MS;  // 1 down to 0
  const r = radius * (1 + 1.8 * (1 - left));
  ctx.globalAlpha = left;
  if (rgb) {
    ctx.strokeStyle = `rgb(${rgb})`;
    ctx.lineWidth = Math.max(4, px * 0.12);
    ctx.beginPath();
    ctx.arc(x, y, r, 0, 2 * Math.PI);
    ctx.stroke();
  }
  ctx.strokeStyle = COLOURS.flash;
  ctx.lineWidth = Math.max(2, px * 0.05);
  ctx.beginPath();
  ctx.arc(x, y, r, 0, 2 * Math.PI);
  ctx.stroke();
  ctx.globalAlpha = 1;
}

function disc(x, y, r, colour) {
  ctx.fillStyle = colour;
  ctx.beginPath();
  ctx.arc(x, y, r, 0, 2 * Math.PI);
  ctx.fill();
}

function frame(now) {
  draw(now);
  requestAnimationFrame(frame);
}

export function startDrawing() {
  requestAnimationFrame(frame);
}
