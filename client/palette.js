// The colours of the page's two canvases (the maze around the player and the map), and the colour and label
// each other player gets from its id. Pure, no DOM: node's test runner imports it too.

export const WALL_RGB = [232, 228, 216];
export const FLOOR_RGB = [35, 40, 56];
export const MAP_BACK_RGB = [11, 12, 17];      // the map's background
export const EXIT_RGB = [242, 177, 52];
export const ME_RGB = [79, 195, 247];          // the own player on its first lap
export const ME_LOOPED_RGB = [179, 157, 250];  // and on its second
export const COLOURS = {
  outside: '#000000', floor: `rgb(${FLOOR_RGB})`, exit: `rgb(${EXIT_RGB})`, wall: `rgb(${WALL_RGB})`,
  me: `rgb(${ME_RGB})`, meLooped: `rgb(${ME_LOOPED_RGB})`, label: '#e8e4d8', labelBack: 'rgba(10, 12, 18, 0.82)',
  flash: '#ffffff',
};

// The colours of the others' discs: 64 of them, as far apart from each other as 64 can be on this page, and
// well away from the own player's two colours, the exit, the walls and the floor. Picked once, offline, one
// after another, each the colour of the sRGB gamut (lightness 0.55 to 0.93 in OKLab) farthest from all picked
// before and from those five: so the first numbers get the most distinct ones. Numbers 0 to 63 take them in
// turn, and so does every other block of 64, turned by 39 places a block (64 over the golden ratio), so that
// numbers 64 apart differ too: any two of one block differ by at least 7.5 in OKLab (times 100; side by side
// on the floor, about 2 is told apart). tests/browser/palette.test.mjs checks it.
const DISCS = [
  'fc5855', '2fff69', '005fff', '22882a', 'e9c0ff', 'b60bbb', '868fb0', '0cf2ff',
  'a7b200', 'ffe470', 'fe61f5', 'a35f00', '9c6bff', '00bfa6', 'bc3a68', 'daa195',
  '0099ff', '12808a', '865ca6', '98de97', 'f9299b', '00d121', 'db8200', '83945d',
  'ca71b6', 'ff8dcd', 'e10000', 'cbfc24', 'b87972', '7441f7', '3d75c7', '02ae50',
  'a1db00', '9eb58e', 'cd52e3', '00a0b1', '0fffc5', '8b666f', '747729', 'b7fda0',
  'd35900', '00d988', 'c345a3', '009774', 'fd669e', '5f72f9', 'ff845b', '9e4ad6',
  'ffaebf', 'e80060', '8978d0', 'ac7f00', 'd95b7d', '66759a', '709700', 'ad628e',
  'ba9964', '49dfc7', 'b2574e', '6db86d', 'bb90a5', '6b5dcf', '78a49b', '608d88',
].map((hex) => [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)));
const BLOCK_TURN = 39;
// A second cue for colours that come close: each of the 64 has a mark drawn in its middle (draw.js), picked
// once, offline, so that any two of them less than 12 apart in OKLab (colours one might take for each other
// side by side, such as 608d88 and 78a49b, 7.5 apart) have different marks. The digits index CUES.
export const CUES = ['plain', 'ring', 'dot', 'bar', 'pillar'];
const DISC_CUES = '3031121012014141011131113101004320143440200201030203130222324230';

// How another player looks, from the 16 bits of its id that the view message carries (the number it joined
// with): the same colour, mark and label in every view and on every page. { rgb: [r, g, b], cue, label },
// cue one of CUES.
export function otherLook(id) {
  const low = id & 0xffff;
  const block = low >> 6;
  const k = (low + BLOCK_TURN * block) % DISCS.length;
  return { rgb: [...DISCS[k]], cue: CUES[Number(DISC_CUES[k])], label: String(low) };
}
