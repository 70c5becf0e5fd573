// Join over HTTP, then the WebSocket: the letters sent, the messages received, the close and its reason.
// The page is served by the front proxy, so /join and /ws are on this page's own origin.
import { parseView } from './view.js';
import { game, flashes, MARK_FLASH_MS } from './state.js';
import { setStatus, updateHud, showJoin, showGame } from './status.js';
import { save } from './storage.js';
import { draw } from './draw.js';

// A reload can reach the server before it has noticed that the old page's socket closed, and then the
// player still counts as connected: try again a few times before saying so.
const CONNECT_RETRIES = 3;
const RETRY_DELAY_MS = 500;
const CAMPAIGN_END_MS = 2000;  // a close this soon after "w" is the end of the last maze

let ws = null;
let disconnected = () => {};

// fn runs whenever the socket closes by itself (not through drop), before any retry or status change.
export function onDisconnect(fn) {
  disconnected = fn;
}

export async function join(number) {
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
  save(game.pid, game.levels);
  showGame();
  connect();
}

export function connect(attempt = 0) {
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
    disconnected();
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

// Closes the socket without the close being reported: the page has moved on (a new player).
export function drop() {
  const sock = ws;
  ws = null;
  if (sock) sock.close();
}

function onMessage(data) {
  const now = performance.now();
  if (data === 'w') {
    game.levels++;
    game.wAt = now;
    save(game.pid, game.levels);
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

// Dropped when there is no open socket: nothing is queued for a later one.
export function send(letter) {
  if (ws !== null && ws.readyState === WebSocket.OPEN) ws.send(letter);
}
