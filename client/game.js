// The browser client's entry: wires the modules and starts. Each file in client/ has one job; see the map
// in the README.
import { game } from './state.js';
import { load } from './storage.js';
import { showJoin, showGame } from './status.js';
import { connect, onDisconnect } from './net.js';
import { installControls, releaseAll } from './controls.js';
import { startDrawing } from './draw.js';
import { startCounters } from './counters.js';
import { exposeState } from './inspect.js';
import { installMap } from './minimap.js';
import { loadChart, flushChart } from './chart.js';

// A lost socket lets go of every key held: nothing can be sent then, and a key released later must not
// send its release on the next connection.
onDisconnect(releaseAll);
installControls();
exposeState();
// The map is written a little after it changes; a page that goes away writes it at once.
window.addEventListener('pagehide', flushChart);

const saved = load();
if (saved) {
  game.pid = saved.pid;
  game.n = saved.n;
  game.levels = saved.levels;
  game.chart = loadChart(game.pid, game.levels);
  showGame();
  connect();
} else {
  showJoin();
}
installMap();
startCounters();
startDrawing();
