// The player's session as the page lives it: joining, connecting, and what the page does with each report of
// the network (net.js): the status and what the page says, the stored player, the chart and the drawings,
// the time played, and the end of the campaign.
import { game, flashes, MARK_FLASH_MS, OWN_FLASH } from './state.js';
import { listen, join, connect, drop } from './net.js';
import { setStatus, updateHud, showJoin, showGame } from './status.js';
import { save, forget } from './storage.js';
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
  down: 'The connection to the server was lost and the server does not answer. Reconnect to try again.',
  otherTab: 'This player is playing in another tab of this browser. ' +
    'Close that tab and reconnect, or start as a new player.',
  turnedAway: 'The server turned this player away. Reconnect, or start as a new player.',
};

let disconnected = () => {};
let reconnecting = false;  // connecting again after a connection that was open
let lostIn = '';  // the status when the connection was last lost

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

// notice: what the page says once in, when it joins by itself.
export async function joinAs(number, notice = '') {
  setStatus('joining');
  const joined = await join(number);
  if (joined.error) {
    const why = JOIN_FAILED[joined.error];
    showJoin(notice ? `${notice} ${why}` : why);
    return;
  }
  game.pid = joined.pid;
  game.n = joined.n;
  game.view = null;
  game.notice = notice;
  startCampaign();
  showGame();
  connect(game.pid, game.n, { rejoined: notice !== '' });
}

// The player stored in this browser (storage.js), where it was.
export function resume(saved) {
  Object.assign(game, saved);
  game.chart = loadChart(game.pid, game.levels);
  showGame();
  connect(game.pid, game.n);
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

export function newPlayer() {
  drop();
  forget();
  game.pid = 0;
  game.view = null;
  game.chart = null;
  game.ending = null;
  drawMap();
  showJoin();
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
    if (lost) reconnecting = true;
    setStatus(lost ? 'reconnecting' : 'connecting');
  },
  open() {
    chartStart(game.chart);  // the server spawns the player afresh on every connection
    if (reconnecting) game.notice = lostIn === 'levelComplete' ? RECONNECTED_NEXT : RECONNECTED;
    reconnecting = false;
    setStatus('waiting');
    refreshCounters();  // the player is online now: the corner says so at once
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
      setStatus('playing');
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
  lost() {
    lostIn = game.status;
    stopClock();
    save(game);
    disconnected();
  },
  closed(why) {
    reconnecting = false;
    if (why === 'finished') finish();
    else setStatus('closed', GIVEN_UP[why]);
  },
  unknown() {
    reconnecting = false;
    joinAs(game.n, NOT_FOUND);
  },
});
