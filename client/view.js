// Reading the server's messages. Pure functions, no DOM: the page and node's test runner both import it.
//
// A view message is 49 window characters followed by records "x,y,vx,vy,idhi,idlo,flags;". The window
// characters can themselves be "," or ";" (cell values 12 and 27), so the window is taken by position
// before anything is split.

export const WINDOW = 7;                  // the window is 7 x 7 cells, the own cell in its middle
export const WINDOW_CHARS = WINDOW * WINDOW;
export const CENTRE = 3;                  // column and row of the own cell in the window
export const CELL_UP = 1;                 // towards higher rows: drawn upwards on the screen
export const CELL_RIGHT = 2;
export const CELL_DOWN = 4;
export const CELL_LEFT = 8;
export const CELL_EXIT = 16;

const FLAG_LAP = 1;                       // looped: on the second lap of this maze
const FLAG_MARK = 2;                      // marked during the tick this message describes
const NUMBER = /^-?\d+$/;

// One record, or null when it is not seven decimal numbers.
function parseRecord(text) {
  const fields = text.split(',');
  if (fields.length !== 7 || !fields.every((f) => NUMBER.test(f))) return null;
  const [x, y, vx, vy, idhi, idlo, flags] = fields.map(Number);
  if (idhi > 255 || idlo > 255) return null;
  return { x, y, vx, vy, id: idhi * 256 + idlo, looped: (flags & FLAG_LAP) !== 0, marking: (flags & FLAG_MARK) !== 0 };
}

// Returns { cells, own, others } or null for text that is no view message (such as "w").
// cells[row * 7 + col] is the cell byte, row 0 the lowest; 0 also stands for a place outside the maze.
// Records that cannot be read are left out; own is null when the first record is unreadable.
export function parseView(text) {
  if (typeof text !== 'string' || text.length < WINDOW_CHARS) return null;
  const cells = new Array(WINDOW_CHARS);
  for (let i = 0; i < WINDOW_CHARS; i++) {
    const v = text.charCodeAt(i) - 32;
    cells[i] = v >= 0 && v < 32 ? v : 0;
  }
  const pieces = text.slice(WINDOW_CHARS).split(';');
  pieces.pop();  // whatever follows the last ";" is not a whole record
  const own = pieces.length > 0 ? parseRecord(pieces[0]) : null;
  const others = pieces.slice(1).map(parseRecord).filter((r) => r !== null);
  return { cells, own, others };
}

// The cell byte at window column col and row row, 0 outside the window.
export function cellAt(cells, col, row) {
  if (col < 0 || col >= WINDOW || row < 0 || row >= WINDOW) return 0;
  return cells[row * WINDOW + col];
}
