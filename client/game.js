// The browser client's entry: wires the modules together and starts. Each file in client/ has one job; see
// the map in the README.
import { sayWords } from './status.js';
import { installDevice, onDeviceChange } from './device.js';
import { onDisconnect, onStopped, start, keepTime } from './session.js';
import { installControls, releaseAll, pressHeld } from './controls.js';
import { startDrawing } from './draw.js';
import { startCounters } from './counters.js';
import { exposeState } from './inspect.js';
import { installMap } from './minimap.js';
import { flushChart } from './chart.js';

// What the page says follows the device, which may turn out to have a keyboard only once a key is pressed.
onDeviceChange(sayWords);
installDevice();
// A lost socket lets go of every key held: nothing can be sent then, and a key released later must not
// send its release on the next connection.
onDisconnect(releaseAll);
// The server stops the player when it spawns it and at the first exit: a key still held moves it on.
onStopped(pressHeld);
installControls();
exposeState();
// The map is written a little after it changes, the time played at the end of each maze and each lost
// connection: a page that goes away writes both at once.
window.addEventListener('pagehide', () => {
  flushChart();
  keepTime();
});

start();
installMap();
startCounters();
startDrawing();
