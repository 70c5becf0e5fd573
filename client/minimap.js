// The map of the explored maze (the chart, chart.js) beside the board on a wide screen, under it on a narrow
// one (between the touch pad's arrows and its buttons where there is one): the cells of this level seen so
// far with their walls, the exit once seen, and the own player where the chart places it; cells not seen
// stay blank. Tab or the Map button hides and shows it, and the choice is kept.
import { game } from './state.js';
import { $ } from './status.js';
import { fitCanvas, textPx } from './draw.js';
import { COLOURS, MAP_BACK_RGB } from './palette.js';
import { chartBounds, chartCell, chartWhere } from './chart.js';
import { CELL_UP, CELL_RIGHT, CELL_DOWN, CELL_LEFT, CELL_EXIT } from './view.js';
import { loadMapShown, saveMapShown } from './storage.js';

const MIN_CELLS_ACROSS = 8;   // so the first few cells are not drawn huge
const MARGIN_PX = 4;          // room for the outer walls, which are centred on the cells' edges

const canvas = $('map');
const ctx = canvas.getContext('2d');
const button = $('map-toggle');
let lastMap = null;

// Where the last drawing put things: map cell (x, y) has its lower-left corner at canvas pixel
// (originX + x * cellPx, originY - y * cellPx). Null while the map is hidden.
export function lastMapDrawn() {
  return lastMap;
}

export function mapShown() {
  return !canvas.hidden;
}

export function drawMap() {
  lastMap = null;
  if (canvas.hidden) return;
  fitCanvas(canvas);
  const W = canvas.width;
  const H = canvas.height;
  ctx.fillStyle = `rgb(${MAP_BACK_RGB})`;
  ctx.fillRect(0, 0, W, H);
  const chart = game.chart;
  const me = chart ? chartWhere(chart) : null;
  let box = chart ? chartBounds(chart) : null;
  if (me) {
    const [mx, my] = [Math.floor(me.x), Math.floor(me.y)];
    box = box ?? { x0: mx, y0: my, x1: mx, y1: my };
    box = { x0: Math.min(box.x0, mx), y0: Math.min(box.y0, my), x1: Math.max(box.x1, mx), y1: Math.max(box.y1, my) };
  }
  if (!box) {
    lastMap = { originX: 0, originY: 0, cellPx: 0, width: W, height: H, lineWidth: 0 };
    return;
  }
  const w = box.x1 - box.x0 + 1;
  const h = box.y1 - box.y0 + 1;
  // Whole pixels a cell, cell borders on whole pixels and walls an even number of pixels wide centred on
  // them: every wall covers whole pixels, in the colour it is drawn in.
  const px = Math.max(2, Math.floor((Math.min(W, H) - 2 * MARGIN_PX) / Math.max(w, h, MIN_CELLS_ACROSS)));
  const originX = Math.round((W - w * px) / 2) - box.x0 * px;
  const originY = Math.round((H + h * px) / 2) + box.y0 * px;
  const sx = (x) => originX + x * px;
  const sy = (y) => originY - y * px;

  for (let y = box.y0; y <= box.y1; y++) {
    for (let x = box.x0; x <= box.x1; x++) {
      const cell = chartCell(chart, x, y);
      if (cell <= 0) continue;  // not seen, or outside the maze
      ctx.fillStyle = cell & CELL_EXIT ? COLOURS.exit : COLOURS.floor;
      ctx.fillRect(sx(x), sy(y + 1), px, px);
    }
  }
  const lineWidth = px >= 16 ? 4 : px >= 6 ? 2 : 1;
  ctx.strokeStyle = COLOURS.wall;
  ctx.lineWidth = lineWidth;
  ctx.lineCap = 'square';
  ctx.beginPath();
  const line = (x0, y0, x1, y1) => {
    ctx.moveTo(sx(x0), sy(y0));
    ctx.lineTo(sx(x1), sy(y1));
  };
  for (let y = box.y0; y <= box.y1; y++) {
    for (let x = box.x0; x <= box.x1; x++) {
      const cell = chartCell(chart, x, y);
      if (cell <= 0) continue;
      if (!(cell & CELL_UP)) line(x, y + 1, x + 1, y + 1);
      if (!(cell & CELL_RIGHT)) line(x + 1, y, x + 1, y + 1);
      if (!(cell & CELL_DOWN)) line(x, y, x + 1, y);
      if (!(cell & CELL_LEFT)) line(x, y, x, y + 1);
    }
  }
  ctx.stroke();

  if (me) {
    ctx.fillStyle = chart.looped ? COLOURS.meLooped : COLOURS.me;
    ctx.beginPath();
    ctx.arc(sx(me.x), sy(me.y), Math.max(2, px * 0.3), 0, 2 * Math.PI);
    ctx.fill();
  } else if (game.status === 'playing') {
    // A new spawn that the map cannot place yet: the cells seen on the way join the map once it can.
    ctx.fillStyle = COLOURS.label;
    ctx.font = `${textPx(H * 0.07)}px system-ui, sans-serif`;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'bottom';
    ctx.fillText('finding you…', W / 2, H - 4);
  }
  lastMap = { originX, originY, cellPx: px, width: W, height: H, lineWidth };
}

function show(shown) {
  canvas.hidden = !shown;
  button.setAttribute('aria-pressed', String(shown));
  drawMap();
}

export function toggleMap() {
  show(canvas.hidden);
  saveMapShown(!canvas.hidden);
}

export function installMap() {
  show(loadMapShown());
  button.addEventListener('click', toggleMap);
  window.addEventListener('resize', drawMap);
}
