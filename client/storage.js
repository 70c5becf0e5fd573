// The player kept in the browser's local storage, so a reload resumes the same player, level, count and
// times; and whether the map is shown. (The map itself is stored by chart.js.)

const STORE_KEY = 'maze.player';  // { pid, n, levels, times, levelMs }
const MAP_SHOWN_KEY = 'maze.mapShown';

const isTime = (v) => Number.isFinite(v) && v >= 0;

// { pid, n, levels, times, levelMs } or null. times: the play time of each maze finished, in milliseconds, as
// far as this browser knows them (a player stored before times were kept has none); levelMs: the play time
// in the maze being played so far.
// A player stored before the number was kept has the number's low 16 bits as the low half of its pid,
// which is the number itself for every number the join form takes.
export function load() {
  try {
    const saved = JSON.parse(localStorage.getItem(STORE_KEY));
    if (saved && Number.isInteger(saved.pid) && saved.pid > 0) {
      const n = Number.isInteger(saved.n) && saved.n >= 0 ? saved.n : saved.pid & 0xffff;
      const times = Array.isArray(saved.times) && saved.times.every(isTime) ? saved.times : [];
      const levelMs = isTime(saved.levelMs) ? saved.levelMs : 0;
      return { pid: saved.pid, levels: saved.levels | 0, n, times, levelMs };
    }
  } catch { /* no storage or garbage in it: join afresh */ }
  return null;
}

// Stores the player's part of what the page knows (game in state.js).
export function save({ pid, n, levels, times, levelMs }) {
  try {
    localStorage.setItem(STORE_KEY, JSON.stringify({ pid, n, levels, times, levelMs: Math.round(levelMs) }));
  } catch { /* private mode: the player is lost on reload, nothing worse */ }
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

export function forget() {
  try { localStorage.removeItem(STORE_KEY); } catch { /* as above */ }
}
