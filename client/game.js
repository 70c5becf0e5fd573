// The browser client: join, the WebSocket, the keys and the drawing of the view window.
// The page is served by the front proxy, so /join, /stats and /ws are on this page's own origin.
import { parseView, cellAt, CENTRE, WINDOW, CELL_UP, CELL_RIGHT, CELL_DOWN, CELL_LEFT, CELL_EXIT } from './view.js';

const STORE_KEY = 'maze.player';  // { pid, levels }: a reload resumes the same player, level and count
const STATS_EVERY_MS = 5000;
// Others are reported up to 4 cells away on each axis, one cell beyond the 7-cell window, so the view spans
// 4 cells on each side of the own player; the strip beyond the window shows players over darkness.
const VIEW_CELLS = 8;
// Positions are drawn ahead along the velocity between messages (10 a second); no further than this, in
// case the server goes quiet.
const PREDICT_CAP_S = 0.25;
const MARK_FLASH_MS = 800;
// A reload can reach the server before it has noticed that the old page's socket closed, and then the
// player still counts as connected: try again a few times before saying so.
const CONNECT_RETRIES = 3;
const RETRY_DELAY_MS = 500;
const CAMPAIGN_END_MS = 2000;  // a close this soon after "w" is the end of the last maze
const WALL_RGB = [232, 228, 216];
const COLOURS = {
  outside: '#000000', floor: '#232838', exit: '#f2b134', wall: `rgb(${WALL_RGB})`,
  me: '#4fc3f7', meLooped: '#b39dfa', other: '#ff8a65', label: '#e8e4d8', flash: '#ffffff',
};

const BANNERS = {
  join: '',
  joining: 'Joining…',
  connecting: 'Connecting…',
  waiting: 'Press Enter to start',
  playing: '',
  levelComplete: 'Level complete – press Enter for the next maze',
};

const $ = (id) => document.getElementById(id);
const canvas = $('canvas');
const ctx = canvas.getContext('2d');

const game = {
  status: 'join',
  pid: 0,
  levels: 0,         // levels finished since this player joined
  view: null,        // the last parsed view message
  viewAt: 0,         // performance.now() when it arrived
  messages: 0,
  marksSeen: 0,      // neighbour marks seen, for the test hooks
  closeReason: '',
  wAt: -Infinity,
};
const flashes = new Map();  // neighbour id -> time its mark flash ends
let ws = null;
let lastDraw = null;

// ---- storage ----

function load() {
  try {
    const saved = JSON.parse(localStorage.getItem(STORE_KEY));
    if (saved && Number.isInteger(saved.pid) && saved.pid > 0) return { pid: saved.pid, levels: saved.levels | 0 };
  } catch { /* no storage or garbage in it: join afresh */ }
  return null;
}

function save() {
  try {
    localStorage.setItem(STORE_KEY, JSON.stringify({ pid: game.pid, levels: game.levels }));
  } catch { /* private mode: the player is lost on reload, nothing worse */ }
}

function forget() {
  try { localStorage.removeItem(STORE_KEY); } catch { /* as above */ }
}

// ---- screens and status ----

function setStatus(status, reason = '') {
  game.status = status;
  game.closeReason = reason;
  $('banner').textContent = status === 'closed' ? reason : BANNERS[status];
  $('reconnect').hidden = status !== 'closed';
  $('actions').hidden = status === 'join';
  updateHud();
}

function updateHud() {
  const shown = game.pid & 0xffff;
  $('who').textContent = game.pid ? `Player ${game.pid}` + (shown !== game.pid ? ` (seen as ${shown})` : '') : '';
  const own = game.status === 'playing' && game.view ? game.view.own : null;
  $('lap').textContent = own ? (own.looped ? 'second lap' : 'first lap') : '';
  $('levels').textContent = game.pid ? `levels finished: ${game.levels}` : '';
}

function showJoin(message = '') {
  $('game').hidden = true;
  $('join').hidden = false;
  $('join-error').textContent = message;
  $('join-number').value = String(1 + Math.floor(Math.random() * 65535));
  setStatus('join');
}

function showGame() {
  $('join').hidden = true;
  $('game').hidden = false;
  if (document.activeElement instanceof HTMLElement) document.activeElement.blur();  // Space must not press a button
}

// ---- join and connection ----

async function join(number) {
  setStatus('joining');
  let res;
  let text = '';
  try {
    res = await fetch(`/join?canijoinpls=${encodeURIComponent(number)}`, { cache: 'no-store' });
    text = await res.text();
  } catch {
    showJoin('Cannot reach the server. Is it running?');
    return;
  }
  if (res.status === 429) {
    showJoin('Too many new players from your address. Wait a minute and try again.');
    return;
  }
  const hello = /^Hello, (\d+)$/.exec(text);
  if (!res.ok || !hello) {
    showJoin('The server did not let you join.');
    return;
  }
  game.pid = Number(hello[1]);
  game.levels = 0;
  game.view = null;
  save();
  showGame();
  connect();
}

function connect(attempt = 0) {
  game.view = null;
  setStatus('connecting');
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const sock = new WebSocket(`${scheme}//${location.host}/ws?pid=${game.pid}`);
  let opened = false;
  ws = sock;
  sock.onopen = () => {
    opened = true;
    setStatus('waiting');
  };
  sock.onmessage = (ev) => {
    if (sock === ws && typeof ev.data === 'string') onMessage(ev.data);
  };
  sock.onclose = () => {
    if (sock !== ws) return;  // replaced or dropped on purpose
    ws = null;
    releaseAll();
    if (!opened && attempt < CONNECT_RETRIES) {
      setTimeout(() => { if (ws === null && game.status === 'connecting') connect(attempt + 1); }, RETRY_DELAY_MS);
      return;
    }
    setStatus('closed', closeReason(opened));
  };
}

function closeReason(opened) {
  if (!opened) {
    return 'The server turned this player away: it may have restarted and forgotten you, ' +
      'or you are playing in another tab. Reconnect, or start as a new player.';
  }
  if (game.status === 'levelComplete' && performance.now() - game.wAt < CAMPAIGN_END_MS) {
    return 'You finished the last maze! Reconnect to play the campaign again from the first maze.';
  }
  return 'The connection to the server was lost. Reconnect to go on where you were.';
}

function drop() {
  const sock = ws;
  ws = null;
  if (sock) sock.close();
}

function onMessage(data) {
  const now = performance.now();
  if (data === 'w') {
    game.levels++;
    game.wAt = now;
    save();
    setStatus('levelComplete');
    return;
  }
  const view = parseView(data);
  if (view === null || view.own === null) return;
  for (const other of view.others) {
    if (other.marking) {
      flashes.set(other.id, now + MARK_FLASH_MS);
      game.marksSeen++;
    }
  }
  game.view = view;
  game.viewAt = now;
  game.messages++;
  if (game.status !== 'playing') setStatus('playing');
  else updateHud();
  draw(now);
}

function send(letter) {
  if (ws !== null && ws.readyState === WebSocket.OPEN) ws.send(letter);
}

// ---- controls ----

const DIRECTIONS = {
  ArrowUp: 'u', KeyW: 'u', ArrowDown: 'd', KeyS: 'd', ArrowLeft: 'l', KeyA: 'l', ArrowRight: 'r', KeyD: 'r',
};
const TAPS = { Enter: 's', NumpadEnter: 's', Space: 's', KeyM: 'm' };
const held = new Set();  // codes of direction keys and pad buttons held down

function tap(letter) {
  if (letter === 's' && game.status === 'closed') {
    connect();
    return;
  }
  send(letter);
}

function pressDirection(code, letter) {
  held.add(code);
  send(letter);
}

// Released only when no other key for the same direction is still held (ArrowUp and W, say).
function releaseDirection(code, letter) {
  if (!held.delete(code)) return;
  for (const other of held) if (directionOf(other) === letter) return;
  send(letter.toUpperCase());
}

function directionOf(code) {
  return DIRECTIONS[code] ?? code.slice(4);  // pad buttons are held as "pad:u" and so on
}

function releaseAll() {
  for (const code of [...held]) releaseDirection(code, directionOf(code));
}

document.addEventListener('keydown', (e) => {
  if (e.target instanceof HTMLInputElement || e.ctrlKey || e.metaKey || e.altKey) return;
  const letter = DIRECTIONS[e.code];
  if (letter) {
    e.preventDefault();
    if (!e.repeat) pressDirection(e.code, letter);
  } else if (TAPS[e.code]) {
    e.preventDefault();
    if (!e.repeat) tap(TAPS[e.code]);
  }
});

document.addEventListener('keyup', (e) => {
  const letter = DIRECTIONS[e.code];
  if (letter) releaseDirection(e.code, letter);
});

// A key released while the page has no focus never sends its keyup: stop rather than run on.
window.addEventListener('blur', releaseAll);

for (const button of document.querySelectorAll('#pad [data-key]')) {
  const letter = button.dataset.key;
  const code = `pad:${letter}`;
  button.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    button.setPointerCapture(e.pointerId);
    pressDirection(code, letter);
  });
  for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) {
    button.addEventListener(type, () => releaseDirection(code, letter));
  }
}
for (const button of document.querySelectorAll('#pad [data-tap]')) {
  button.addEventListener('click', () => tap(button.dataset.tap));
}

$('join-form').addEventListener('submit', (e) => {
  e.preventDefault();
  join($('join-number').value.trim());
});
$('reconnect').addEventListener('click', () => {
  showGame();
  connect();
});
$('new-player').addEventListener('click', () => {
  drop();
  forget();
  game.pid = 0;
  game.view = null;
  showJoin();
});

// ---- drawing ----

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

function draw(now) {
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

// ---- counters ----

async function refreshStats() {
  if (document.hidden) return;
  try {
    const res = await fetch('/stats', { cache: 'no-store' });
    if (!res.ok) return;
    const stats = JSON.parse(await res.text());
    $('stats').textContent = `online ${stats.nonline} · visitors ${stats.nvisitors}`;
  } catch { /* keep the last counters; the next poll may work */ }
}

// ---- a read-only view for tests and the curious ----

function deepFreeze(value) {
  if (value && typeof value === 'object') {
    for (const inner of Object.values(value)) deepFreeze(inner);
    Object.freeze(value);
  }
  return value;
}

Object.defineProperty(window, 'mazeState', {
  enumerable: true,
  get() {
    const view = game.view;
    return deepFreeze({
      status: game.status,
      pid: game.pid,
      id: game.pid & 0xffff,  // as the others see it
      levels: game.levels,
      messages: game.messages,
      marksSeen: game.marksSeen,
      closeReason: game.closeReason,
      cells: view ? [...view.cells] : [],
      own: view ? { ...view.own } : null,
      others: view ? view.others.map((o) => ({ ...o })) : [],
      draw: lastDraw ? { ...lastDraw, wallRGB: [...WALL_RGB] } : null,
    });
  },
});

// ---- start ----

const saved = load();
if (saved) {
  game.pid = saved.pid;
  game.levels = saved.levels;
  showGame();
  connect();
} else {
  showJoin();
}
refreshStats();
setInterval(refreshStats, STATS_EVERY_MS);
requestAnimationFrame(frame);
