// window.mazeState: a frozen copy of the game and of the last frame's geometry, for tests and the curious.
// A copy, so nothing read through it can change the game.
import { game } from './state.js';
import { lastDrawn } from './draw.js';
import { WALL_RGB, FLOOR_RGB, MAP_BACK_RGB } from './palette.js';
import { device } from './device.js';
import { lastMapDrawn, mapShown } from './minimap.js';
import { chartWhere, chartLocated, encodeChart } from './chart.js';

function deepFreeze(value) {
  if (value && typeof value === 'object') {
    for (const inner of Object.values(value)) deepFreeze(inner);
    Object.freeze(value);
  }
  return value;
}

// The map: what it holds (as stored), where it puts the own player, and where the last drawing put it.
function mapState() {
  const chart = game.chart;
  const drawn = lastMapDrawn();
  return {
    shown: mapShown(),
    located: chart ? chartLocated(chart) : false,
    me: chart ? chartWhere(chart) : null,
    known: chart ? chart.base.known : 0,
    stored: chart ? encodeChart(chart) : null,
    draw: drawn ? { ...drawn, wallRGB: [...WALL_RGB], floorRGB: [...FLOOR_RGB], backRGB: [...MAP_BACK_RGB] } : null,
  };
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
        n: game.n,
        notice: game.notice,
        mazes: game.mazes,
        times: [...game.times],
        ending: game.ending ? { ...game.ending, times: [...game.ending.times] } : null,
        device: device(),
        cells: view ? [...view.cells] : [],
        own: view ? { ...view.own } : null,
        others: view ? view.others.map((o) => ({ ...o })) : [],
        draw: drawn ? { ...drawn, wallRGB: [...WALL_RGB] } : null,
        map: mapState(),
      });
    },
  });
}
