// Join over HTTP, then the WebSocket: the letters sent, the messages received, the close and its reason, and
// getting back in by itself when the connection is lost or the player is turned away.
// The page is served by the front proxy, so /join, /stats and /ws are on this page's own origin. Each
// carries the player's number, by which a front with several server processes finds the player's one.
import { parseView } from './view.js';
import { game, flashes, MARK_FLASH_MS } from './state.js';
import { setStatus, updateHud, showJoin, showGame } from './status.js';
import { save } from './storage.js';
import { draw } from './draw.js';
import { drawMap } from './minimap.js';
import { newChart, chartStart, chartStep, keepChart } from './chart.js';
import { fetchStats } from './counters.js';

// A reload can reach the server before it has noticed that the old page's socket closed, and then the
// player still counts as connected: try again a few times before anything else.
const CONNECT_RETRIES = 3;
const RETRY_DELAY_MS = 500;
// While neither the front nor the server answers, ask again after these pauses, then give up and say so.
const DOWN_DELAYS_MS = [1000, 2000, 4000, 8000];
// A connection that closes sooner than this after it opened is not reopened by itself: the server may be
// closing every one.
const STEADY_MS = 3000;
const TAB_ANSWER_MS = 400;  // how long another tab of this browser has to say it plays the player
const CAMPAIGN_END_MS = 2000;  // a close this soon after "w" is the end of the last maze

const RESTARTED = 'The game server restarted and your progress was lost: ' +
  'you play on as a new player, from the first maze.';
const LOST = 'The connection to the server was lost. Reconnect to go on where you were.';
const DOWN = 'The connection to the server was lost and the server does not answer. Reconnect to try again.';
const OTHER_TAB = 'This player is playing in another tab of this browser. ' +
  'Close that tab and reconnect, or start as a new player.';
const TURNED_AWAY = 'The server turned this player away. Reconnect, or start as a new player.';
const FINISHED = 'You finished the last maze! Reconnect to play the campaign again from the first maze.';

let ws = null;
let run = 0;  // each connect() and drop() starts a new run; the waits of an older one end it
let disconnected = () => {};

// The tabs of this browser share the stored player: a tab turned away asks whether another one plays it.
const tabs = typeof BroadcastChannel === 'function' ? new BroadcastChannel('maze.player') : null;
if (tabs) {
  tabs.addEventListener('message', (e) => {
    if (e.data?.ask === game.pid && game.pid && ws !== null && ws.readyState === WebSocket.OPEN) {
      tabs.postMessage({ plays: game.pid });
    }
  });
}

function anotherTabPlays(pid) {
  if (!tabs) return Promise.resolve(false);
  return new Promise((resolve) => {
    const heard = (e) => {
      if (e.data?.plays !== pid) return;
      clearTimeout(timer);
      tabs.removeEventListener('message', heard);
      resolve(true);
    };
    const timer = setTimeout(() => {
      tabs.removeEventListener('message', heard);
      resolve(false);
    }, TAB_ANSWER_MS);
    tabs.addEventListener('message', heard);
    tabs.postMessage({ ask: pid });
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// fn runs whenever the socket closes by itself (not through drop), before any retry or status change.
export function onDisconnect(fn) {
  disconnected = fn;
}

// notice: what the page says once in, when it joins by itself.
export async function join(number, notice = '') {
  const text = String(number).trim();
  // The front routes by the number as written: keep one spelling of it for the join and everything after.
  const sent = /^\d{1,10}$/.test(text) ? String(Number(text)) : text;
  const failed = (why) => showJoin(notice ? `${notice} ${why}` : why);
  setStatus('joining');
  let res;
  let body = '';
  try {
    res = await fetch(`/join?canijoinpls=${encodeURIComponent(sent)}`, { cache: 'no-store' });
    body = await res.text();
  } catch {
    failed('Cannot reach the server. Is it running?');
    return;
  }
  if (res.status === 429) {
    failed('Too many new players from your address. Wait a minute and try again.');
    return;
  }
  const hello = /^Hello, (\d+)$/.exec(body);
  if (!res.ok || !hello) {
    failed('The server did not let you join.');
    return;
  }
  game.pid = Number(hello[1]);
  game.n = Number(sent);
  game.levels = 0;
  game.view = null;
  game.notice = notice;
  game.chart = newChart(game.pid, game.levels);
  keepChart(game.chart, true);
  save(game.pid, game.levels, game.n);
  showGame();
  drawMap();
  connect({ rejoined: notice !== '' });
}

// One WebSocket for the player: resolves to it once open, or to null when it closes before.
function openSocket() {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const sock = new WebSocket(`${scheme}//${location.host}/ws?pid=${game.pid}&n=${game.n}`);
  return new Promise((resolve) => {
    sock.onopen = () => resolve(sock);
    sock.onclose = () => resolve(null);
  });
}

// Connects the player, and gets it back in when that fails. A connection that fails before it opens was
// turned away (the server closes it without answering the upgrade; through the front that is a 502),
// or the front or the server is down. /stats tells them apart: what answers it is up. A player turned away
// by a server that is up is either played in another tab or unknown there: the server restarted without
// it, or the front moved the player to another server when its own died. Then the page joins again with
// the same number, once; rejoined says that it already has.
export async function connect({ lost = false, rejoined = false } = {}) {
  const mine = ++run;
  const stale = () => mine !== run;
  game.view = null;
  setStatus(lost ? 'reconnecting' : 'connecting');
  if (lost) await sleep(RETRY_DELAY_MS);
  for (let refusals = 0, down = 0; !stale();) {
    const sock = await openSocket();
    if (stale()) {
      if (sock) sock.close();
      return;
    }
    if (sock) {
      adopt(sock);
      return;
    }
    if (++refusals <= CONNECT_RETRIES) {
      await sleep(RETRY_DELAY_MS);
      continue;
    }
    let up = (await fetchStats()) !== null;
    let waited = false;
    while (!up && down < DOWN_DELAYS_MS.length && !stale()) {
      waited = true;
      await sleep(DOWN_DELAYS_MS[down++]);
      up = !stale() && (await fetchStats()) !== null;
    }
    if (stale()) return;
    if (!up) {
      setStatus('closed', DOWN);
      return;
    }
    if (waited) {
      refusals = 0;  // back up: try the player again from the start
      continue;
    }
    if (await anotherTabPlays(game.pid)) {
      if (!stale()) setStatus('closed', OTHER_TAB);
      return;
    }
    if (stale()) return;
    if (rejoined) {
      setStatus('closed', TURNED_AWAY);
      return;
    }
    join(game.n, RESTARTED);
    return;
  }
}

function adopt(sock) {
  ws = sock;
  const openedAt = performance.now();
  chartStart(game.chart);  // the server spawns the player afresh on every connection
  setStatus('waiting');
  sock.onmessage = (ev) => {
    if (sock === ws && typeof ev.data === 'string') onMessage(ev.data);
  };
  sock.onclose = () => {
    if (sock !== ws) return;  // replaced or dropped on purpose
    ws = null;
    disconnected();
    const now = performance.now();
    if (game.status === 'levelComplete' && now - game.wAt < CAMPAIGN_END_MS) {
      setStatus('closed', FINISHED);
    } else if (now - openedAt < STEADY_MS) {
      setStatus('closed', LOST);
    } else {
      connect({ lost: true });
    }
  };
}

// Closes the socket without the close being reported, and ends any attempt to connect: the page has moved
// on (a new player).
export function drop() {
  run++;
  const sock = ws;
  ws = null;
  if (sock) sock.close();
}

function onMessage(data) {
  const now = performance.now();
  if (data === 'w') {
    game.levels++;
    game.wAt = now;
    save(game.pid, game.levels, game.n);
    game.chart = newChart(game.pid, game.levels);
    keepChart(game.chart, true);
    drawMap();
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
  chartStep(game.chart, view);
  keepChart(game.chart);
  if (game.status !== 'playing') setStatus('playing');
  else updateHud();
  draw(now);
  drawMap();
}

// Dropped when there is no open socket: nothing is queued for a later one.
export function send(letter) {
  if (ws !== null && ws.readyState === WebSocket.OPEN) ws.send(letter);
}
