// The server's counters in the page's corner, polled while the page is visible.
import { $ } from './status.js';

const STATS_EVERY_MS = 5000;

async function refreshStats() {
  if (document.hidden) return;
  try {
    const res = await fetch('/stats', { cache: 'no-store' });
    if (!res.ok) return;
    const stats = JSON.parse(await res.text());
    $('stats').textContent = `online ${stats.nonline} · visitors ${stats.nvisitors}`;
  } catch { /* keep the last counters; the next poll may work */ }
}

export function startCounters() {
  refreshStats();
  setInterval(refreshStats, STATS_EVERY_MS);
}
