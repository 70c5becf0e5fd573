// The canvas: the cells of the view window, their walls, the others and the own player, drawn every frame
// with the positions carried ahead along their velocities between messages.
import { cellAt, CENTRE, WINDOW, CELL_UP, CELL_RIGHT, CELL_DOWN, CELL_LEFT, CELL_EXIT } from './view.js';
import { game, flashes, MARK_FLASH_MS } from './state.js';
import { $ } from './status.js';

// Others are reported up to 4 cells away on each axis, one cell beyond the 7-cell window, so the view spans
// 4 cells on each side of the own player; the strip beyond the window shows players over darkness.
const VIEW_CELLS = 8;
// Positions are drawn ahead along the velocity between messages (10 a second); no further than this, in
// case the server goes quiet.
const PREDICT_CAP_S = 0.25;
export const WALL_RGB = [232, 228, 216];
export const FLOOR_RGB = [35, 40, 56];
export const COLOURS = {
  outside: '#000000', floor: `rgb(${FLOOR_RGB})`, exit: '#f2b134', wall: `rgb(${WALL_RGB})`,
  me: '#4fc3f7', meLooped: '#b39dfa', other: '#ff8a65', label: '#e8e4d8', flash: '#ffffff',
};

const canvas = $('canvas');
const ctx = canvas.getContext('2d');
let lastDraw = null;

// Where the last frame put things: { camX, camY, cellPx, width, height }, or null before the first view.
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

function fitCanvas() {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.round(canvas.clientWidth * ratio);
  const height = Math.round(canvas.clientHeight * ratio);
  if (width > 0 && (canvas.width !== width || canvas.height !== height)) {
    canvas.width = width;
    canvas.height = height;
  }
}

export function draw(now) {
  fitCanvas();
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
      ctx.fillStyle = cell & CELL_EXIT ? COLOURS.exit : COLOURS.floor;
      ctx.fillRect(sx(col * 1000), sy((row + 1) * 1000), px, px);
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

  const radius = px * 0.28;
  const label = (text, x, y) => {
    ctx.fillStyle = COLOURS.label;
    ctx.font = `${Math.round(px * 0.2)}px system-ui, sans-serif`;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'bottom';
    ctx.fillText(text, x, y - radius - 2);
  };
  for (const other of view.others) {
    const at = ahead(other, dt);
    const x = sx(at.x);
    const y = sy(at.y);
    const flashEnd = flashes.get(other.id) ?? 0;
    if (flashEnd > now) {
      const left = (flashEnd - now) / MARK_FLASH_MS;  // 1 down to 0: the ring grows and fades
      ctx.strokeStyle = COLOURS.flash;
      ctx.globalAlpha = left;
      ctx.lineWidth = Math.max(2, px * 0.06);
      ctx.beginPath();
      ctx.arc(x, y, radius * (1 + 1.5 * (1 - left)), 0, 2 * Math.PI);
      ctx.stroke();
      ctx.globalAlpha = 1;
    }
    disc(x, y, radius, COLOURS.other);
    label(String(other.id), x, y);
  }
  disc(W / 2, H / 2, radius, view.own.looped ? COLOURS.meLooped : COLOURS.me);
  label('you', W / 2, H / 2);

  lastDraw = { camX: me.x, camY: me.y, cellPx: px, width: W, height: H };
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
