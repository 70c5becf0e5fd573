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

// The own player is kept out of walls the prediction would cross: the next message puts it right anyway.
function predictOwn(view, dt) {
  const { x, y } = ahead(view.own, dt);
  const cell = cellAt(view.cells, CENTRE, CENTRE);
  const lo = CENTRE * 1000;
  const hi = lo + 999;
  const clamp = (v, min, max) => Math.min(Math.max(v, min), max);
  return {
    x: clamp(x, cell & CELL_LEFT ? lo - 1000 : lo, cell & CELL_RIGHT ? hi + 1000 : hi),
    y: clamp(y, cell & CELL_DOWN ? lo - 1000 : lo, cell & CELL_UP ? hi + 1000 : hi),
  };
}

// Gives a canvas as many pixels as the screen has under it.
export function fitCanvas(canvas) {
  const ratio = window.devicePixelRatio || 1;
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
    return;
  }
  const dt = Math.min(Math.max(now - game.viewAt, 0) / 1000, PREDICT_CAP_S);
  const me = predictOwn(view, dt);
  const px = Math.min(W, H) / VIEW_CELLS;
  // Window thousandths to canvas pixels, the own player in the middle; rows grow upwards.
  const sx = (x) => W / 2 + ((x - me.x) / 1000) * px;
  const sy = (y) => H / 2 - ((y - me.y) / 1000) * px;

  for (let row = 0; row < WINDOW; row++) {
    for (let col = 0; col < WINDOW; col++) {
      const cell = cellAt(view.cells, col, row);
      if (cell === 0) continue;  // outside the maze
      // Edges on whole pixels, shared by neighbouring cells: no seam of the background between them.
      const [left, right] = [Math.round(sx(col * 1000)), Math.round(sx((col + 1) * 1000))];
      const [top, bottom] = [Math.round(sy((row + 1) * 1000)), Math.round(sy(row * 1000))];
      ctx.fillStyle = cell & CELL_EXIT ? COLOURS.exit : COLOURS.floor;
      ctx.fillRect(left, top, right - left, bottom - top);
      if (cell & CELL_EXIT) {
        ctx.fillStyle = COLOURS.outside;
        ctx.font = `bold ${Math.round(px * 0.22)}px system-ui, sans-serif`;
        ctx.textAlign = 'center';
        ctx.textBaseline = 'middle';
        ctx.fillText('EXIT', sx(col * 1000 + 500), sy(row * 1000 + 500));
      }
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
      const cell = cellAt(view.cells, col, row);
      if (cell === 0) continue;
      if (!(cell & CELL_UP)) line(col, row + 1, col + 1, row + 1);
      if (!(cell & CELL_RIGHT)) line(col + 1, row, col + 1, row + 1);
      if (!(cell & CELL_DOWN)) line(col, row, col + 1, row);
      if (!(cell & CELL_LEFT)) line(col, row, col, row + 1);
    }
  }
  ctx.stroke();

  const { others, labels } = drawPlayers(view, now, dt, sx, sy, px);
  lastDraw = { camX: me.x, camY: me.y, cellPx: px, width: W, height: H, others, labels };
}

// The others and the own player, then every label over everything, walls and other discs included; sx, sy:
// window thousandths to canvas pixels, px: a cell's side. Returns what lastDrawn tells of them.
function drawPlayers(view, now, dt, sx, sy, px) {
  const radius = px * 0.28;
  const labels = [];
  const others = [];
  for (const other of view.others) {
    const at = ahead(other, dt);
    const x = sx(at.x);
    const y = sy(at.y);
    const look = otherLook(other.id);
    pulse(flashes.get(other.id), now, x, y, radius, px, look.rgb);
    disc(x, y, radius, `rgb(${look.rgb})`);
    labels.push([look.label, x, y]);
    others.push({ id: other.id, x, y, rgb: look.rgb, label: look.label });
  }
  const [mx, my] = [canvas.width / 2, canvas.height / 2];
  pulse(flashes.get(OWN_FLASH), now, mx, my, radius, px, null);
  disc(mx, my, radius, view.own.looped ? COLOURS.meLooped : COLOURS.me);
  labels.push(['you', mx, my]);
  // Each label sits on its disc, on a backing of its own: no wall runs through it. Labels of players close
  // together would cover each other: each moves aside to the first place free of those placed before it.
  const size = Math.max(11, Math.round(px * 0.2));
  ctx.font = `${size}px system-ui, sans-serif`;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  const h = size * 1.2;
  const wanted = labels.map(([text, x, y]) => ({ text, x, y, w: ctx.measureText(text).width + size * 0.6 }));
  // The own label first: it keeps its place over its disc whoever comes near.
  const placed = new Array(wanted.length);
  const taken = [];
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
