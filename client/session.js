// The player's session as the page lives it: joining, connecting, and what the page does with each report of
// the network (net.js): the status and what the page says, the stored player, the chart and the drawings,
// the time played, and the end of the campaign.
import { game, flashes, MARK_FLASH_MS, OWN_FLASH } from './state.js';
import { listen, join, connect, drop, send, playedElsewhere } from './net.js';
import { setStatus, sayWords, updateHud, showJoin, showGame, listPlayers } from './status.js';
import { save, forget, load, players, tabPlayer, setTabPlayer } from './storage.js';
import { draw } from './draw.js';
import { drawMap } from './minimap.js';
import { newChart, loadChart, chartStart, chartStep, keepChart } from './chart.js';
import { refreshCounters } from './counters.js';

const JOIN_FAILED = {
  unreachable: 'Cannot reach the server. Is it running?',
  busy: 'Too many new players from your address. Wait a minute and try again.',
  refused: 'The server did not let you join.',
};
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
let reconnecting = false;  // connecting again after a connection that was open
let lostIn = '';  // the status when the connection was last lost
let noticeTimer = 0;

// fn runs whenever the socket closes by itself, before any retry or status change.
export function onDisconnect(fn) {
  disconnected = fn;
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
// not to be taken.
export async function toJoin(message = '') {
  showJoin(message);
  const kept = players();
  listPlayers(kept, new Set(), continueAs, kept.length > 0);
  if (kept.length === 0) return;
  const busy = await playedElsewhere();
  if (game.status === 'join') listPlayers(players(), busy, continueAs, false);
}

// The page's opening: the player this tab played before a reload; else the player this browser played last
// that no other tab plays; else the join screen.
export async function start() {
  const own = tabPlayer() ? load(tabPlayer()) : null;
  if (own) {
    resume(own);
    return;
  }
  const kept = players();
  const busy = kept.length ? await playedElsewhere() : new Set();
  const free = kept.find((p) => !busy.has(p.pid));
  if (free) resume(free);
  else toJoin();
}

// notice: what the page says once in, when it joins by itself; replaces: the pid of a player the server no
// longer knows, which the new one takes the place of.
export async function joinAs(number, notice = '', replaces = 0) {
  setStatus('joining');
  const joined = await join(number);
  if (joined.error) {
    const why = JOIN_FAILED[joined.error];
    toJoin(notice ? `${notice} ${why}` : why);
    return;
  }
  if (replaces) forget(replaces);
  game.pid = joined.pid;
  game.n = joined.n;
  game.view = null;
  game.notice = notice;
  startCampaign();
  showGame();
  connect(game.pid, game.n, { rejoined: notice !== '' });
}

// A player stored in this browser (storage.js), where it was.
export function resume(saved) {
  const { pid, n, levels, times, levelMs } = saved;
  Object.assign(game, { pid, n, levels, times, levelMs, playingSince: null, ending: null, view: null, notice: '' });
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
  setTabPlayer(0);
  game.pid = 0;
  game.view = null;
  game.chart = null;
  game.ending = null;
  drawMap();
  toJoin();
  refreshCounters();
}

// The notice of a connection opened again by itself, kept over the play it started, then let go.
function holdNotice() {
  const notice = game.notice;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => {
    game.noticeHeld = false;
    if (game.notice === notice) {
      game.notice = '';
      sayWords();
    }
  }, NOTICE_HOLD_MS);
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
    const resumePlay = reconnecting && lostIn === 'playing';
    if (reconnecting) game.notice = lostIn === 'levelComplete' ? RECONNECTED_NEXT : RECONNECTED;
    reconnecting = false;
    setStatus('waiting');
    refreshCounters();  // the player is online now: the corner says so at once
    if (resumePlay) {
      game.noticeHeld = true;
      send('s');
    }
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
    game.view = view;
    game.viewAt = now;
    game.messages++;
    chartStep(game.chart, view);
    keepChart(game.chart);
    if (game.status !== 'playing') {
      game.playingSince = now;
      save(game);  // the player played last in this browser, for a new tab to continue as
      setStatus('playing');
      if (game.noticeHeld) holdNotice();
    } else {
      updateHud();
    }
    draw(now);
    drawMap();
  },
  won(now) {
    stopClock(now);
    game.times = [...game.times, Math.round(game.levelMs)];
    game.levelMs = 0;
    game.levels++;
    save(game);
    game.chart = newChart(game.pid, game.levels);
    keepChart(game.chart, true);
    drawMap();
    setStatus('levelComplete');
  },
  lost(restart) {
    lostIn = game.status;
    game.restarting = restart;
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
  },
  unknown() {
    reconnecting = false;
    game.retry = null;
    joinAs(game.n, NOT_FOUND, game.pid);
  },
});
