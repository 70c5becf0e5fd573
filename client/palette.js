// The colours of the page's two canvases (the maze around the player and the map), and the colour and label
// each other player gets from its id. Pure, no DOM: node's test runner imports it too.

export const WALL_RGB = [232, 228, 216];
export const FLOOR_RGB = [35, 40, 56];
export const MAP_BACK_RGB = [11, 12, 17];      // the map's background
export const ME_RGB = [79, 195, 247];          // the own player on its first lap
export const ME_LOOPED_RGB = [179, 157, 250];  // and on its second
export const COLOURS = {
  outside: '#000000', floor: `rgb(${FLOOR_RGB})`, exit: '#f2b134', wall: `rgb(${WALL_RGB})`,
  me: `rgb(${ME_RGB})`, meLooped: `rgb(${ME_LOOPED_RGB})`, label: '#e8e4d8', labelBack: 'rgba(10, 12, 18, 0.82)',
  flash: '#ffffff',
};

// The hues another player's disc may take: all but those near the own player's blue and violet (about 165 to
// 290 degrees) and the exit's gold (about 25 to 60), so no one is taken for oneself or for the exit.
const ARCS = [[0, 25], [60, 165], [290, 360]];
const HUE_SPAN = ARCS.reduce((sum, [from, to]) => sum + to - from, 0);
const GOLDEN = 0.6180339887498949;  // consecutive ids land far apart on the circle

function hslToRgb(h, s, l) {
  const a = s * Math.min(l, 1 - l);
  const f = (n) => {
    const k = (n + h / 30) % 12;
    return Math.round(255 * (l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1))));
  };
  return [f(0), f(8), f(4)];
}

// How another player looks, from the 16 bits of its id that the view message carries (the number it joined
// with): the same colour and label in every view and on every page. { rgb: [r, g, b], label }
export function otherLook(id) {
  const low = id & 0xffff;
  let t = ((low * GOLDEN) % 1) * HUE_SPAN;
  let hue = 0;
  for (const [from, to] of ARCS) {
    if (t < to - from) {
      hue = from + t;
      break;
    }
    t -= to - from;
  }
  // Two lightnesses as well, so that two close hues can still be told apart.
  return { rgb: hslToRgb(hue, 0.8, low & 1 ? 0.62 : 0.74), label: String(low) };
}
