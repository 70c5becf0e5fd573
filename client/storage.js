// The player kept in the browser's local storage, so a reload resumes the same player, level and count.

const STORE_KEY = 'maze.player';  // { pid, levels }

export function load() {
  try {
    const saved = JSON.parse(localStorage.getItem(STORE_KEY));
    if (saved && Number.isInteger(saved.pid) && saved.pid > 0) return { pid: saved.pid, levels: saved.levels | 0 };
  } catch { /* no storage or garbage in it: join afresh */ }
  return null;
}

export function save(pid, levels) {
  try {
    localStorage.setItem(STORE_KEY, JSON.stringify({ pid, levels }));
  } catch { /* private mode: the player is lost on reload, nothing worse */ }
}

export function forget() {
  try { localStorage.removeItem(STORE_KEY); } catch { /* as above */ }
}
