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
// The page counts each pause down, a second at a time, so the player sees it is still trying.
const DOWN_DELAYS_MS = [1000, 2000, 4000, 8000];
const COUNT_MS = 1000;
// The close code of a server that stops to start again (it has stored its players first): the page comes
// back at once as the same player, which the front sends to a process that is up. A server that keeps
// closing every new connection so is not asked at once more than this many times in a row.
const SERVICE_RESTART = 1012;
const QUICK_RESTARTS = 3;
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
  lost(restart) {},     // the socket closed by itself (restart: the server said it starts again); what
                        // follows is reported next
  retrying(wait) {},    // nothing that plays answers: { reach, next, tries, left }: try next of tries comes in
                        // left ms; reach: 'none' (nothing answers at the page's address: the network or the
                        // front is down) or 'server' (the front answers, the game's server behind it does not)
  closed(why) {},       // given up: 'finished' (the close after the last maze), 'lost' (a connection that
                        // closed soon after it opened), 'down' (the front answers, the server does not),
                        // 'unreachable' (nothing answers), 'otherTab', 'turnedAway' (a player just joined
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
let quickRestarts = 0;  // restarts in a row, each soon after the connection opened

// The tabs of this browser keep their players side by side (storage.js): a tab says which player it plays
// (the one it last connected, until it drops it) when another asks, so that no two tabs take one player.
const tabs = typeof BroadcastChannel === 'function' ? new BroadcastChannel('maze.player') : null;
if (tabs) {
  tabs.addEventListener('message', (e) => {
    if (player.pid && (e.data?.ask === player.pid || e.data?.who)) tabs.postMessage({ plays: player.pid });
  });
}

// The pids the other tabs of this browser play, as they answer within TAB_ANSWER_MS.
export function playedElsewhere() {
  if (!tabs) return Promise.resolve(new Set());
  return new Promise((resolve) => {
    const pids = new Set();
    const heard = (e) => {
      if (Number.isInteger(e.data?.plays)) pids.add(e.data.plays);
    };
    tabs.addEventListener('message', heard);
    tabs.postMessage({ who: true });
    setTimeout(() => {
      tabs.removeEventListener('message', heard);
      resolve(pids);
    }, TAB_ANSWER_MS);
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
// (nothing answered), 'busy' (the front's limit of joins per address), 'wait' (the game cannot take a
// player now and says when to ask again: retryAfter, in seconds), 'dropped' (the server closed the join
// without an answer, which the front tells as 502: a pid drawn that is taken, or no server behind the front)
// or 'refused'.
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
  if (res.status === 503) return { error: 'wait', retryAfter: retryAfter(res.headers.get('Retry-After')) };
  if (res.status === 502) return { error: 'dropped' };
  const hello = /^Hello, (\d+)$/.exec(body);
  if (!res.ok || !hello) return { error: 'refused' };
  return { pid: Number(hello[1]), n: Number(sent) };
}

// Retry-After as the page heeds it: whole seconds, within reason; a date or garbage as the least wait.
const RETRY_AFTER_S = { least: 1, most: 30 };
function retryAfter(header) {
  const s = /^\s*(\d{1,6})\s*$/.exec(header ?? '');
  return Math.min(Math.max(s ? Number(s[1]) : RETRY_AFTER_S.least, RETRY_AFTER_S.least), RETRY_AFTER_S.most);
}

// The server's counters ({ nrooms, nonline, nvisitors }), from the process that holds player number n when
// given: { stats }, or { reach } when they do not come: 'server' (the front answers, the server behind it
// does not) or 'none' (nothing answers at all).
async function askStats(n) {
  let res;
  try {
    res = await fetch(n === null ? '/stats' : `/stats?n=${n}`, { cache: 'no-store' });
  } catch {
    return { reach: 'none' };
  }
  try {
    if (res.ok) return { stats: JSON.parse(await res.text()) };
  } catch { /* cut off or garbage: as an error */ }
  return { reach: 'server' };
}

// The counters, or null when the front or the server does not answer.
export async function getStats(n = null) {
  return (await askStats(n)).stats ?? null;
}

// 'up' when the server that holds player number n answers, else as askStats says.
export async function probe(n) {
  const { stats, reach } = await askStats(n);
  return stats ? 'up' : reach;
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
// restart: the server closed the last connection to start again, and the page comes back at once.
export async function connect(pid, n, { lost = false, rejoined = false, restart = false } = {}) {
  const mine = ++run;
  const stale = () => mine !== run;
  player = { pid, n };
  report.connecting(lost);
  if (lost && !restart) await sleep(RETRY_DELAY_MS);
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
    let reach = await probe(n);
    let waited = false;
    while (reach !== 'up' && down < DOWN_DELAYS_MS.length && !stale()) {
      waited = true;
      const tries = DOWN_DELAYS_MS.length + 1;
      for (let left = DOWN_DELAYS_MS[down]; left > 0 && !stale(); left -= COUNT_MS) {
        report.retrying({ reach, tries, next: down + 2, left });
        await sleep(Math.min(COUNT_MS, left));
      }
      down++;
      if (!stale()) reach = await probe(n);
    }
    if (stale()) return;
    if (reach !== 'up') {
      report.closed(reach === 'none' ? 'unreachable' : 'down');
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
  sock.onclose = (ev) => {
    if (sock !== ws) return;  // replaced or dropped on purpose
    ws = null;
    const now = performance.now();
    const quick = now - openedAt < STEADY_MS;
    const restart = ev.code === SERVICE_RESTART && now - wonAt >= CAMPAIGN_END_MS &&
      (quick ? ++quickRestarts : (quickRestarts = 0)) <= QUICK_RESTARTS;
    report.lost(restart);
    if (now - wonAt < CAMPAIGN_END_MS) report.closed('finished');
    else if (restart) connect(player.pid, player.n, { lost: true, restart: true });
    else if (quick) report.closed('lost');
    else connect(player.pid, player.n, { lost: true });
  };
  report.open();
}

// Closes the socket without the close being reported, and ends any attempt to connect: the page has moved
// on (a new player).
export function drop() {
  run++;
  player = { pid: 0, n: 0 };
  const sock = ws;
  ws = null;
  if (sock) sock.close();
}

// Dropped when there is no open socket: nothing is queued for a later one.
export function send(letter) {
  if (ws !== null && ws.readyState === WebSocket.OPEN) ws.send(letter);
}
