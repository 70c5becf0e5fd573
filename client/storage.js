// The player kept in the browser's local storage, so a reload resumes the same player, level and count;
// and whether the map is shown. (The map itself is stored by chart.js.)

const STORE_KEY = 'maze.player';  // { pid, levels, n }
const MAP_SHOWN_KEY = 'maze.mapShown';

// A player stored before the number was kept has the number's low 16 bits as the low half of its pid,
// which is the number itself for every number the join form takes.
export function load() {
  try {
    const saved = JSON.parse(localStorage.getItem(STORE_KEY));
    if (saved && Number.isInteger(saved.pid) && saved.pid > 0) {
      const n = Number.isInteger(saved.n) && saved.n >= 0 ? saved.n : saved.pid & 0xffff;
      return { pid: saved.pid, levels: saved.levels | 0, n };
    }
  } catch { /* no storage or garbage in it: join afresh */ }
  return null;
}

export function save(pid, levels, n) {
  try {
    localStorage.setItem(STORE_KEY, JSON.stringify({ pid, levels, n }));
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
