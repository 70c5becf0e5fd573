// window.mazeState: a frozen copy of the game and of the last frame's geometry, for tests and the curious.
// A copy, so nothing read through it can change the game.
import { game } from './state.js';
import { lastDrawn, WALL_RGB } from './draw.js';

function deepFreeze(value) {
  if (value && typeof value === 'object') {
    for (const inner of Object.values(value)) deepFreeze(inner);
    Object.freeze(value);
  }
  return value;
}

export function exposeState() {
  Object.defineProperty(window, 'mazeState', {
    enumerable: true,
    get() {
      const view = game.view;
      const drawn = lastDrawn();
      return deepFreeze({
        status: game.status,
        pid: game.pid,
        id: game.pid & 0xffff,  // as the others see it
        levels: game.levels,
        messages: game.messages,
        marksSeen: game.marksSeen,
        closeReason: game.closeReason,
        cells: view ? [...view.cells] : [],
        own: view ? { ...view.own } : null,
        others: view ? view.others.map((o) => ({ ...o })) : [],
        draw: drawn ? { ...drawn, wallRGB: [...WALL_RGB] } : null,
      });
    },
  });
}
