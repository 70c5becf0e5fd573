// The page on the screens players hold, through nginx in front of the real server: a small phone, a phone
// upright and sideways, a laptop and a large screen, at their pixel ratios. On each, after Start: the whole
// board in sight with nothing scrolled, square, as large as the screen lets it be; the touch pad in sight
// beside or under it and clear of it; the canvas as sharp as the screen (a canvas pixel for each device
// pixel); the labels at least 11 CSS pixels high. Before Start the board shows a maze, dimmed, rather than
// black. Leaves browser-screen-<name>.png in the build folder.
import assert from 'node:assert/strict';
import path from 'node:path';
import { env } from '../browser/stack.mjs';
import { runPageTest, stateOf, untilStatus, openPage } from '../browser/pagetools.mjs';

const phone = (width, height, ratio) => ({ viewport: { width, height }, deviceScaleFactor: ratio, isMobile: true, hasTouch: true });
// [name, context options, least board side in CSS pixels, where the pad goes: 'under', 'beside' or null]
const SCREENS = [
  ['320', phone(320, 568, 2), 250, 'under'],
  ['390', phone(390, 844, 3), 340, 'under'],
  ['844x390', phone(844, 390, 3), 300, 'beside'],
  ['1280', { viewport: { width: 1280, height: 800 } }, 650, null],
  ['2560', { viewport: { width: 2560, height: 1440 }, deviceScaleFactor: 1.5 }, 1250, null],
];
const MIN_TEXT_CSS_PX = 11;

const boxOf = (page, sel) => page.locator(sel).boundingBox();
const within = (b, w, h) => b.x >= 0 && b.y >= 0 && b.x + b.width <= w + 0.5 && b.y + b.height <= h + 0.5;
const apart = (a, b) => a.x >= b.x + b.width || b.x >= a.x + a.width || a.y >= b.y + b.height || b.y >= a.y + a.height;

// The share of the canvas's pixels that are not black.
const litShare = (page) => page.evaluate(() => {
  const c = document.getElementById('canvas');
  const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let lit = 0;
  for (let k = 0; k < data.length; k += 4) if (data[k] + data[k + 1] + data[k + 2] > 30) lit++;
  return lit / (data.length / 4);
});

async function screen(browser, base, errors, [name, opts, least, pad], number) {
  const page = await openPage(browser, opts, base, errors);
  const { width: vw, height: vh } = opts.viewport;
  await page.fill('#join-number', String(number));
  await page.click('#join-form button');
  await untilStatus(page, 'waiting');
  assert.ok(await litShare(page) > 0.2, `${name}: a maze under the banner before Start`);
  if (opts.hasTouch) await page.tap('#pad-taps [data-tap="s"]');
  else await page.keyboard.press('Enter');
  const s = await untilStatus(page, 'playing', (st) => st.draw !== null);

  const board = await boxOf(page, '#board');
  const scrolled = await page.evaluate(() => window.scrollY + document.querySelector('main').scrollTop);
  assert.equal(scrolled, 0, `${name}: nothing scrolled at Start`);
  assert.ok(within(board, vw, vh), `${name}: the board in sight: ${JSON.stringify(board)}`);
  assert.ok(Math.abs(board.width - board.height) < 1, `${name}: a square board`);
  assert.ok(board.width >= least, `${name}: a board of ${board.width} px, at least ${least}`);
  if (pad) {
    for (const sel of ['#pad-move', '#pad-taps']) {
      const b = await boxOf(page, sel);
      assert.ok(within(b, vw, vh) && apart(b, board), `${name}: ${sel} in sight, clear of the board`);
      if (pad === 'beside') assert.ok(b.x >= board.x + board.width, `${name}: ${sel} beside the board`);
      else assert.ok(b.y >= board.y + board.height, `${name}: ${sel} under the board`);
    }
  }
  // As sharp as the screen: the canvas has a pixel for each device pixel under it.
  const ratio = opts.deviceScaleFactor ?? 1;
  assert.ok(Math.abs(s.draw.width - board.width * ratio) <= 1, `${name}: ${s.draw.width} canvas pixels across`);
  const you = s.draw.labels.at(-1);
  assert.equal(you.text, 'you');
  const textCss = you.h / 1.2 / ratio;  // a label's box is 1.2 times its text's size
  assert.ok(textCss >= MIN_TEXT_CSS_PX - 0.01, `${name}: labels ${textCss.toFixed(1)} CSS px high`);

  const shot = path.join(env('MAZE_BUILD_DIR'), `browser-screen-${name}.png`);
  await page.screenshot({ path: shot });
  console.log(`screenshot: ${shot} (board ${board.width} px)`);
  assert.equal((await stateOf(page)).status, 'playing');
  await page.context().close();
}

runPageTest('browser-screens', {}, async ({ base, browser, errors }) => {
  let number = 3200;
  for (const entry of SCREENS) await screen(browser, base, errors, entry, ++number);
});
