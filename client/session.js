// The player's session as the page lives it: joining, connecting, and what the page does with each report of
// the network (net.js): the status and what the page says, the stored player, the chart and the drawings,
// the time played, and the end of the campaign.
import { game, flashes, MARK_FLASH_MS, OWN_FLASH } from './state.js';
import { listen, join, probe, connect, drop, send, playedElsewhere } from './net.js';
import { setStatus, sayWords, updateHud, showJoin, showGame, listPlayers, sayJoining } from './status.js';
import { save, forget, load, players, tabPlayer, setTabPlayer } from './storage.js';
import { draw } from './draw.js';
import { drawMap } from './minimap.js';
import { newChart, loadChart, chartStart, chartStep, keepChart } from './chart.js';
import { refreshCounters } from './counters.js';

// What the join screen says when a join failed, keeping the number typed: whether to wait before joining again.
const JOIN_FAILED = {
  unreachable: 'Cannot reach the game: nothing answers. Check your connection, then join again.',
  busy: 'Too many new players from your address. Wait a minute, then join again.',
  wait: 'The game cannot take new players just now. Wait a little, then join again.',
  dropped: 'The server did not let you join. Join again: the next try usually works.',
  down: 'The game\'s server does not answer. Wait a little, then join again.',
  refused: 'The server did not let you join. Join again.',
};
// A join the server closed without an answer drew a pid that is taken (16 random bits beside the number)
// or found no server: the next draw differs, so it is tried again at once, this many times.
const JOIN_AGAIN = 3;
// A game that says when to ask again (a 503 with Retry-After: a world whose Redis is away, say)
// is asked again then, this many times, the wait counted down on the screen.
const JOIN_WAITS = 5;
// The first exit's move back to the start, said over the play for a while.
const FOUND_IT = 'Found it — once more from your start.';
const FOUND_IT_MS = 3500;

// What the page says when it could not keep the player: the server has no such player (it started again
// without its data, or the player's process is gone and another one took over without it).
const NOT_FOUND = 'Your progress could not be found on the server: you start again from the first maze, ' +
  'with the same number.';
// The same player, back in: the server keeps its maze (or the next one, when the connection went just after
// a maze was finished), and starts it afresh.
const RECONNECTED = 'Reconnected: you go on in the same maze.';
const RECONNECTED_NEXT = 'Reconnected: on to the next maze.';
const GIVEN_UP = {
  lost: 'The connection to the server was lost. Reconnect to go on.',
  unreachable: 'Cannot reach the game: nothing answers at its address. Check your connection and reconnect.',
  down: 'The connection to the server was lost and the server does not answer. Reconnect to try again.',
  otherTab: 'This player is playing in another tab of this browser. ' +
    'Close that tab and reconnect, or start as a new player.',
  turnedAway: 'The server turned this player away. Reconnect, or start as a new player.',
};

// After a connection the page opened again by itself, what it says of it stays this long into the play that
// it starts by itself, so the player sees what happened.
const NOTICE_HOLD_MS = 4000;

let disconnected = () => {};
let stopped = () => {};
let joinRun = 0;  // each join starts a new run; the waits of an older one end it
let reconnecting = false;  // connecting again after a connection that was open
let lostIn = '';  // the status when the connection was last lost
let noticeTimer = 0;

// fn runs whenever the socket closes by itself, before any retry or status change.
export function onDisconnect(fn) {
  disconnected = fn;
}

// fn runs whenever the server has stopped the player (its spawn after Start, the first exit's move back):
// the page presses the directions still held again.
export function onStopped(fn) {
  stopped = fn;
}

// The time played since the last stretch began goes into the maze's time.
function stopClock(now = performance.now()) {
  if (game.playingSince === null) return;
  game.levelMs += now - game.playingSince;
  game.playingSince = null;
}

// Keeps the time played so far (the page is going away).
export function keepTime() {
  if (!game.pid) return;
  const now = performance.now();
  stopClock(now);
  save(game);
  if (game.status === 'playing') game.playingSince = now;
}

// A new campaign for the player: its first maze, no times, an empty map.
function startCampaign() {
  game.levels = 0;
  game.times = [];
  game.levelMs = 0;
  game.playingSince = null;
  game.ending = null;
  save(game);
  game.chart = newChart(game.pid, game.levels);
  keepChart(game.chart, true);
  drawMap();
}

// The join screen, with the players this browser keeps to continue as: those other tabs play are listed,
// not to be taken. number: the number to show in the field (the one a failed join was for).
export async function toJoin(message = '', number = '') {
  showJoin(message, number);
  const kept = players();
  listPlayers(kept, new Set(), continueAs, kept.length > 0);
  if (kept.length === 0) return;
  const busy = await playedElsewhere();
  if (game.status === 'join') listPlayers(players(), busy, continueAs, false);
}

// The page's opening: the player this tab played before a reload; else the join screen, with the players
// this browser keeps one tap away, the one played last that no other tab plays first in line (its button has
// the focus, so Enter continues as it).
export async function start() {
  const own = tabPlayer() ? load(tabPlayer()) : null;
  if (own) {
    resume(own);
    return;
  }
  await toJoin();
  const free = document.querySelector('#kept-list button:enabled');
  if (free && game.status === 'join') free.focus();
}

// notice: what the page says once in, when it joins by itself; replaces: the pid of a player the server no
// longer knows, which the new one takes the place of. A join that fails is tried again when that may help
// (see JOIN_AGAIN, JOIN_WAITS); else the join screen says why, and whether to wait, with the number kept.
export async function joinAs(number, notice = '', replaces = 0) {
  const mine = ++joinRun;
  setStatus('joining');
  let joined;
  for (let again = 0, waits = 0; ;) {
    joined = await join(number);
    if (mine !== joinRun) return;
    if (joined.error === 'dropped' && again < JOIN_AGAIN) {
      again++;
      continue;
    }
    if (joined.error !== 'wait' || waits >= JOIN_WAITS) break;
    waits++;
    for (let left = joined.retryAfter; left > 0; left--) {
      sayJoining(`The game cannot take a new player this moment: joining again in ${left} s…`);
      await new Promise((resolve) => setTimeout(resolve, 1000));
      if (mine !== joinRun) return;
    }
    sayJoining('');
  }
  if (joined.error) {
    // A join the server dropped every time: no server behind the front, or one that refuses.
    let why = joined.error;
    if (why === 'dropped' && await probe(null) !== 'up') why = 'down';
    if (mine !== joinRun) return;
    toJoin(notice ? `${notice} ${JOIN_FAILED[why]}` : JOIN_FAILED[why], String(number));
    return;
  }
  if (replaces) forget(replaces);
  game.pid = joined.pid;
  game.n = joined.n;
  game.view = null;
  game.backdrop = null;
  game.notice = notice;
  startCampaign();
  showGame();
  connect(game.pid, game.n, { rejoined: notice !== '' });
}

// A player stored in this browser (storage.js), where it was.
export function resume(saved) {
  const { pid, n, levels, times, levelMs } = saved;
  joinRun++;
  Object.assign(game, { pid, n, levels, times, levelMs, playingSince: null, ending: null, view: null, notice: '',
    backdrop: null });
  setTabPlayer(pid);
  game.chart = loadChart(game.pid, game.levels);
  drawMap();
  showGame();
  connect(game.pid, game.n);
}

// The join screen's "Continue as": another player this browser keeps.
function continueAs(pid) {
  const saved = load(pid);
  if (saved) resume(saved);
  else toJoin();
}

// After the page gave up on the connection.
export function reconnect() {
  showGame();
  connect(game.pid, game.n);
}

// After the last maze: the server starts the same player on the first maze again.
export function playAgain() {
  startCampaign();
  showGame();
  connect(game.pid, game.n);
}

// To the join screen: the player is kept, for this tab or another to continue.
export function newPlayer() {
  keepTime();
  drop();
  joinRun++;
  setTabPlayer(0);
  game.pid = 0;
  game.view = null;
  game.backdrop = null;
  game.chart = null;
  game.ending = null;
  drawMap();
  toJoin();
  refreshCounters();
}

// The notice of a connection opened again by itself, kept over the play it started, then let go.
function holdNotice(ms = NOTICE_HOLD_MS) {
  const notice = game.notice;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => {
    game.noticeHeld = false;
    if (game.notice === notice) {
      game.notice = '';
      sayWords();
    }
  }, ms);
}

// One banner at a time: a notice said over the play ends with what comes next.
function dropNotice() {
  clearTimeout(noticeTimer);
  game.notice = '';
  game.noticeHeld = false;
}

// The server has put the player back on the first maze (for its next connection) and closed: so does the
// page, keeping what the ending shows.
function finish() {
  const ending = { times: game.times, mazes: game.mazes };
  startCampaign();
  game.ending = ending;
  setStatus('finished');
}

listen({
  connecting(lost) {
    // What the board showed stays there, dimmed, until the play comes back.
    if (game.view) game.backdrop = game.view;
    game.view = null;
    game.retry = null;
    game.noticeHeld = false;
    if (lost) reconnecting = true;
    setStatus(lost ? 'reconnecting' : 'connecting');
  },
  open() {
    chartStart(game.chart);  // the server spawns the player afresh on every connection
    game.retry = null;
    // Back by itself in the middle of play: the page starts the maze again at once, as the player would.
    const resumePlay = reconnecting && (lostIn === 'playing' || lostIn === 'resuming');
    if (reconnecting) game.notice = lostIn === 'levelComplete' ? RECONNECTED_NEXT : RECONNECTED;
    reconnecting = false;
    // Back in play by itself: nothing to press, so no word of pressing Start until the first view.
    if (resumePlay) game.noticeHeld = true;
    setStatus(resumePlay ? 'resuming' : 'waiting');
    refreshCounters();  // the player is online now: the corner says so at once
    if (resumePlay) send('s');
  },
  retrying(wait) {
    game.retry = wait;
    sayWords();
  },
  view(view, now) {
    for (const other of view.others) {
      if (other.marking) {
        flashes.set(other.id, now + MARK_FLASH_MS);
        game.marksSeen++;
      }
    }
    if (view.own.marking) flashes.set(OWN_FLASH, now + MARK_FLASH_MS);
    const first = game.status !== 'playing';
    const lapped = !first && game.view !== null && !game.view.own.looped && view.own.looped;
    game.view = view;
    game.viewAt = now;
    game.messages++;
    chartStep(game.chart, view);
    keepChart(game.chart);
    if (first) {
      game.playingSince = now;
      save(game);  // the player played last in this browser, for a new tab to continue as
      setStatus('playing');
      if (game.noticeHeld) holdNotice();
    } else if (lapped) {
      game.notice = FOUND_IT;
      game.noticeHeld = true;
      updateHud();
      sayWords();
      holdNotice(FOUND_IT_MS);
    } else {
      updateHud();
    }
    // Spawned, or sent back to the start: standing still, whatever keys are held.
    if (first || lapped) stopped();
    draw(now);
    drawMap();
  },
  won(now) {
    stopClock(now);
    game.times = [...game.times, Math.round(game.levelMs)];
    game.levelMs = 0;
    game.levels++;
    save(game);
    game.backdrop = null;  // the next maze is another
    dropNotice();
    game.chart = newChart(game.pid, game.levels);
    keepChart(game.chart, true);
    drawMap();
    setStatus('levelComplete');
  },
  lost(restart) {
    lostIn = game.status;
    game.restarting = restart;
    dropNotice();  // what was said of the connection before is over: the banner tells what happens now
    stopClock();
    save(game);
    disconnected();
    refreshCounters();  // the player is offline now (the campaign's end, say): the corner says so at once
  },
  closed(why) {
    reconnecting = false;
    game.retry = null;
    if (why === 'finished') finish();
    else setStatus('closed', GIVEN_UP[why]);
    refreshCounters();  // given up: the corner no longer keeps the counters it had
  },
  unknown() {
    reconnecting = false;
    game.retry = null;
    joinAs(game.n, NOT_FOUND, game.pid);
  },
});
