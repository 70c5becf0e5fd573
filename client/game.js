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

// A lost socket lets go of every key held: nothing can be sent then, and a key released later must not
// send its release on the next connection.
onDisconnect(releaseAll);
installControls();
exposeState();

const saved = load();
if (saved) {
  game.pid = saved.pid;
  game.levels = saved.levels;
  showGame();
  connect();
} else {
  showJoin();
}
startCounters();
startDrawing();
