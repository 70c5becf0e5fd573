// The network: the join over HTTP, the counters, and the player's WebSocket with its retries. It reports what
// arrived and what became of the connection to the handlers the page gives listen(); it keeps, shows and
// draws nothing itself.
// The page is served by the front proxy, so /join, /stats and /ws are on this page's own origin. Each
// carries the player's number, by which a front with several server processes finds the player's one.
import { parseView } from './view.js';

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
const CAMPAIGN_END_MS = 2000;  // a close this soon after "w", with nothing between, is the end of the last maze

const report = {
  connecting(lost) {},  // trying to connect the player; lost: after a connection that was open
  open() {},            // the socket is open: the server spawns the player once it starts
  view(view, now) {},   // a view message, as parseView reads it (own not null); now: performance.now()
  won(now) {},          // "w": a maze finished
  lost() {},            // the socket closed by itself; what follows is reported next
  closed(why) {},       // given up: 'finished' (the close after the last maze), 'lost' (a connection that
                        // closed soon after it opened), 'down', 'otherTab', 'turnedAway' (a player just joined
                        // again is refused too)
  unknown() {},         // the server is up and refuses the player, and no other tab plays it: it does not know it
};

// handlers: any of the functions above; the others keep doing nothing.
export function listen(handlers) {
  Object.assign(report, handlers);
}

let ws = null;
let run = 0;  // each connect() and drop() starts a new run; the waits of an older one end it
let player = { pid: 0, n: 0 };
let wonAt = -Infinity;  // when "w" came, while nothing has come since

// The tabs of this browser share the stored player: a tab turned away asks whether another one plays it.
const tabs = typeof BroadcastChannel === 'function' ? new BroadcastChannel('maze.player') : null;
if (tabs) {
  tabs.addEventListener('message', (e) => {
    if (e.data?.ask === player.pid && player.pid && ws !== null && ws.readyState === WebSocket.OPEN) {
      tabs.postMessage({ plays: player.pid });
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

// Joins with the number: { pid, n } (n as the front routes it), or { error } with error 'unreachable'
// (nothing answered), 'busy' (the front's limit of joins per address) or 'refused'.
export async function join(number) {
  const text = String(number).trim();
  // The front routes by the number as written: keep one spelling of it for the join and everything after.
  const sent = /^\d{1,10}$/.test(text) ? String(Number(text)) : text;
  let res;
  let body = '';
  try {
    res = await fetch(`/join?canijoinpls=${encodeURIComponent(sent)}`, { cache: 'no-store' });
    body = await res.text();
  } catch {
    return { error: 'unreachable' };
  }
  if (res.status === 429) return { error: 'busy' };
  const hello = /^Hello, (\d+)$/.exec(body);
  if (!res.ok || !hello) return { error: 'refused' };
  return { pid: Number(hello[1]), n: Number(sent) };
}

// The server's counters ({ nrooms, nonline, nvisitors }), from the process that holds player number n when
// given; null when the front or the server does not answer.
export async function getStats(n = null) {
  try {
    const res = await fetch(n === null ? '/stats' : `/stats?n=${n}`, { cache: 'no-store' });
    if (!res.ok) return null;
    return JSON.parse(await res.text());
  } catch {
    return null;
  }
}

// One WebSocket for the player: resolves to it once open, or to null when it closes before.
function openSocket() {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const sock = new WebSocket(`${scheme}//${location.host}/ws?pid=${player.pid}&n=${player.n}`);
  return new Promise((resolve) => {
    sock.onopen = () => resolve(sock);
    sock.onclose = () => resolve(null);
  });
}

// Connects player pid (joined with number n), and gets it back in when that fails: the same player first,
// always. A connection that fails before it opens was turned away (the server closes it without answering
// the upgrade; through the front that is a 502), or the front or the server is down. /stats tells them
// apart: what answers it is up. A player turned away by a server that is up is either played in another tab
// or unknown there (the server started again without it, or the front sent the player to another process
// when its own died): that is reported as unknown, unless rejoined says the page has just joined it again.
export async function connect(pid, n, { lost = false, rejoined = false } = {}) {
  const mine = ++run;
  const stale = () => mine !== run;
  player = { pid, n };
  report.connecting(lost);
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
    let up = (await getStats(n)) !== null;
    let waited = false;
    while (!up && down < DOWN_DELAYS_MS.length && !stale()) {
      waited = true;
      await sleep(DOWN_DELAYS_MS[down++]);
      up = !stale() && (await getStats(n)) !== null;
    }
    if (stale()) return;
    if (!up) {
      report.closed('down');
      return;
    }
    if (waited) {
      refusals = 0;  // back up: try the player again from the start
      continue;
    }
    const elsewhere = await anotherTabPlays(pid);
    if (stale()) return;
    if (elsewhere) report.closed('otherTab');
    else if (rejoined) report.closed('turnedAway');
    else report.unknown();
    return;
  }
}

function adopt(sock) {
  ws = sock;
  wonAt = -Infinity;
  const openedAt = performance.now();
  sock.onmessage = (ev) => {
    if (sock !== ws || typeof ev.data !== 'string') return;
    const now = performance.now();
    if (ev.data === 'w') {
      wonAt = now;
      report.won(now);
      return;
    }
    const view = parseView(ev.data);
    if (view === null || view.own === null) return;
    wonAt = -Infinity;
    report.view(view, now);
  };
  sock.onclose = () => {
    if (sock !== ws) return;  // replaced or dropped on purpose
    ws = null;
    report.lost();
    const now = performance.now();
    if (now - wonAt < CAMPAIGN_END_MS) report.closed('finished');
    else if (now - openedAt < STEADY_MS) report.closed('lost');
    else connect(player.pid, player.n, { lost: true });
  };
  report.open();
}

// Closes the socket without the close being reported, and ends any attempt to connect: the page has moved
// on (a new player).
export function drop() {
  run++;
  const sock = ws;
  ws = null;
  if (sock) sock.close();
}

// Dropped when there is no open socket: nothing is queued for a later one.
export function send(letter) {
  if (ws !== null && ws.readyState === WebSocket.OPEN) ws.send(letter);
}
