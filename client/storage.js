// The players this browser made, kept in its local storage, so that a reload resumes the same player, level,
// count and times, and a player left for another is still there to continue; and whether the map is shown.
// (Each player's map is stored by chart.js.)
//
// Each player has a key of its own, written only by the tab that plays it: two tabs playing two players
// never write over each other, whichever closes last. The tab's own session storage says which player it
// plays, so a reload of a tab resumes that tab's player.
import { forgetChart } from './chart.js';

// + '.' + pid: { pid, n, levels, times, levelMs, at }; the bare key: an older page's one player.
const PLAYER_KEY = 'maze.player';
const TAB_KEY = 'maze.tab';        // in session storage: the pid this tab plays
const MAP_SHOWN_KEY = 'maze.mapShown';
// Players kept: the join screen lists them all. A new one beyond these pushes out the one played longest ago.
const KEPT_PLAYERS = 8;

const isTime = (v) => Number.isFinite(v) && v >= 0;
const playerKey = (pid) => `${PLAYER_KEY}.${pid}`;

// { pid, n, levels, times, levelMs, at } from what was stored, or null. times: the play time of each maze
// finished, in milliseconds, as far as this browser knows them (a player stored before times were kept has
// none); levelMs: the play time in the maze being played so far; at: when it was last stored (Date.now()).
// A player stored before the number was kept has the number's low 16 bits as the low half of its pid,
// which is the number itself for every number the join form takes.
function readPlayer(text) {
  try {
    const saved = JSON.parse(text);
    if (saved && Number.isInteger(saved.pid) && saved.pid > 0) {
      const n = Number.isInteger(saved.n) && saved.n >= 0 ? saved.n : saved.pid & 0xffff;
      const times = Array.isArray(saved.times) && saved.times.every(isTime) ? saved.times : [];
      const levelMs = isTime(saved.levelMs) ? saved.levelMs : 0;
      const at = isTime(saved.at) ? saved.at : 0;
      return { pid: saved.pid, levels: saved.levels | 0, n, times, levelMs, at };
    }
  } catch { /* garbage: no player */ }
  return null;
}

// The player an older page kept under the bare key moves to its own key, once.
function moveOldPlayer() {
  const old = readPlayer(localStorage.getItem(PLAYER_KEY));
  localStorage.removeItem(PLAYER_KEY);
  if (old && localStorage.getItem(playerKey(old.pid)) === null) {
    localStorage.setItem(playerKey(old.pid), JSON.stringify(old));
  }
}

// Every player kept, the one stored last first.
export function players() {
  const found = [];
  try {
    moveOldPlayer();
    for (let i = 0; i < localStorage.length; i++) {
      const key = localStorage.key(i);
      if (!key.startsWith(`${PLAYER_KEY}.`)) continue;
      const player = readPlayer(localStorage.getItem(key));
      if (player && key === playerKey(player.pid)) found.push(player);
    }
  } catch { /* no storage: no players */ }
  return found.sort((a, b) => b.at - a.at);
}

// The player kept with this pid, or null.
export function load(pid) {
  return players().find((p) => p.pid === pid) ?? null;
}

// The pid this tab plays (0: none yet); it survives a reload of the tab and no more.
export function tabPlayer() {
  try {
    return Number(sessionStorage.getItem(TAB_KEY)) >>> 0;  // pids use all 32 bits: unsigned
  } catch {
    return 0;
  }
}

export function setTabPlayer(pid) {
  try {
    if (pid) sessionStorage.setItem(TAB_KEY, String(pid));
    else sessionStorage.removeItem(TAB_KEY);
  } catch { /* no storage: a reload asks again */ }
}

// Stores the player's part of what the page knows (game in state.js), as this tab's player. A player new to
// this browser may push out the one played longest ago.
export function save({ pid, n, levels, times, levelMs }) {
  try {
    const known = localStorage.getItem(playerKey(pid)) !== null;
    localStorage.setItem(playerKey(pid),
      JSON.stringify({ pid, n, levels, times, levelMs: Math.round(levelMs), at: Date.now() }));
    if (!known) for (const old of players().slice(KEPT_PLAYERS)) forget(old.pid);
  } catch { /* private mode: the player is lost on reload, nothing worse */ }
  setTabPlayer(pid);
}

export function loadMapShown() {
  try {
    return localStorage.getItem(MAP_SHOWN_KEY) !== 'no';
  } catch {
    return true;
  }
}

export function saveMapShown(shown) {
  try {
    localStorage.setItem(MAP_SHOWN_KEY, shown ? 'yes' : 'no');
  } catch { /* as above */ }
}

// A player the server no longer knows: gone from the list, with its map.
export function forget(pid) {
  try { localStorage.removeItem(playerKey(pid)); } catch { /* as above */ }
  forgetChart(pid);
}
