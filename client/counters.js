// The server's counters in the page's corner: polled while the page is visible, and asked for at once when
// the player's connection opens. The poll carries the player's number, so a front with several server
// processes asks the one that holds the player. The number of mazes in the campaign comes with them.
import { game } from './state.js';
import { $, updateHud } from './status.js';
import { getStats } from './net.js';

const STATS_EVERY_MS = 5000;

// The counters, shown in the corner, or null when the front or the server does not answer: the corner then
// shows dashes, as before the first answer, rather than a count nobody vouches for.
export async function refreshCounters() {
  const stats = await getStats(game.pid ? game.n : null);
  if (stats === null) {
    $('stats').textContent = 'online – · visitors –';
    return null;
  }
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
