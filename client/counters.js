// The server's counters in the page's corner: polled while the page is visible, and asked for at once when
// the player's connection opens. The poll carries the player's number, so a front with several server
// processes asks the one that holds the player. The number of mazes in the campaign comes with them.
import { game } from './state.js';
import { $, updateHud } from './status.js';
import { getStats } from './net.js';

const STATS_EVERY_MS = 5000;
// While the page is getting its player back (a failover: another process takes over), the counters last
// answered stay in the corner this long: they change little in that time, and dashes would flicker.
const KEEP_MS = 20000;
let answeredAt = -Infinity;

// The counters, shown in the corner, or null when the front or the server does not answer: the corner then
// keeps the last ones for a while as the page reconnects, else shows dashes, as before the first answer,
// rather than a count nobody vouches for.
export async function refreshCounters() {
  const stats = await getStats(game.pid ? game.n : null);
  if (stats === null) {
    const trying = game.status !== 'closed' && game.status !== 'join';
    if (!trying || performance.now() - answeredAt > KEEP_MS) $('stats').textContent = 'online – · visitors –';
    return null;
  }
  answeredAt = performance.now();
  $('stats').textContent = `online ${stats.nonline} · visitors ${stats.nvisitors}`;
  if (Number.isInteger(stats.nrooms) && stats.nrooms !== game.mazes) {
    game.mazes = stats.nrooms;
    updateHud();
  }
  return stats;
}

function poll() {
  if (!document.hidden) refreshCounters();
}

export function startCounters() {
  poll();
  setInterval(poll, STATS_EVERY_MS);
}
