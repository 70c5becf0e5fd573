// The server's counters in the page's corner, polled while the page is visible. The poll carries the
// player's number, so a front with several server processes asks the one that holds the player.
import { game } from './state.js';
import { $ } from './status.js';

const STATS_EVERY_MS = 5000;

// The counters, shown in the corner, or null when the front or the server does not answer.
export async function fetchStats() {
  try {
    const res = await fetch(game.pid ? `/stats?n=${game.n}` : '/stats', { cache: 'no-store' });
    if (!res.ok) return null;
    const stats = JSON.parse(await res.text());
    $('stats').textContent = `online ${stats.nonline} · visitors ${stats.nvisitors}`;
    return stats;
  } catch {
    return null;  // keep the last counters; the next poll may work
  }
}

async function refreshStats() {
  if (!document.hidden) await fetchStats();
}

export function startCounters() {
  refreshStats();
  setInterval(refreshStats, STATS_EVERY_MS);
}
