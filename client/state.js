// What the modules share: the game as the page knows it, and the mark flashes.

export const game = {
  status: 'join',
  pid: 0,
  n: 0,              // the number the player joined with: a front with several servers routes by it
  levels: 0,         // mazes finished in this campaign (since joining, or since it last started again)
  mazes: 0,          // mazes in the campaign, from the server's counters; 0 until they answer
  times: [],         // play time of each maze finished, milliseconds
  levelMs: 0,        // play time in the maze being played, up to playingSince
  playingSince: null,  // performance.now() when this stretch of play began; null while not playing
  ending: null,      // after the last maze: { times, mazes }
  view: null,        // the last parsed view message
  viewAt: 0,         // performance.now() when it arrived
  backdrop: null,    // the last view of this maze, shown dimmed while there is none: between connections
  messages: 0,
  marksSeen: 0,      // neighbour marks seen, for the test hooks
  closeReason: '',
  notice: '',        // said with the banner until the player starts: what happened to the connection
  noticeHeld: false, // the notice stays a while into the play the page started by itself
  restarting: false, // the connection was closed by a server that starts again
  retry: null,       // while nothing that plays answers: the next try (net.js's retrying), else null
  chart: null,       // the map of the explored maze (chart.js) of this player and level
};

export const MARK_FLASH_MS = 800;
export const OWN_FLASH = 'you';  // the key of the own player's flash in flashes
export const flashes = new Map();  // neighbour id (or OWN_FLASH) -> time its mark flash ends
