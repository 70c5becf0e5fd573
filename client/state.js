// What the modules share: the game as the page knows it, and the mark flashes of the neighbours.

export const game = {
  status: 'join',
  pid: 0,
  n: 0,              // the number the player joined with: a front with several servers routes by it
  levels: 0,         // levels finished since this player joined
  view: null,        // the last parsed view message
  viewAt: 0,         // performance.now() when it arrived
  messages: 0,
  marksSeen: 0,      // neighbour marks seen, for the test hooks
  closeReason: '',
  notice: '',        // said with the banner until the player starts: why the page joined again by itself
  chart: null,       // the map of the explored maze (chart.js) of this player and level
  wAt: -Infinity,
};

export const MARK_FLASH_MS = 800;
export const flashes = new Map();  // neighbour id -> time its mark flash ends
