// What the Chromium tests of the page share beyond the stack: the browser, the phone and the desktop they
// play as, the page's state, and the checks of what any screen must be (contrast, focus).
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { startStack, startWorld, until } from './stack.mjs';

const require = createRequire(new URL('./package.json', import.meta.url));
const { chromium } = require('playwright-core');

const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Debian's Chromium; launch() gives it a fresh profile and each context its own storage.
export function launchChromium() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
}

// Runs a test against what start() starts (a stack or a world: { port, stop }) and a browser:
// body({ stack, base, browser, errors }), with no uncaught error in any page it opened (openPage collects them
// in errors); then stops both and waits for them to end. A failure ends the process with status 1.
function runWith(name, start, body) {
  (async () => {
    const stack = await start();
    let browser = null;
    try {
      browser = await launchChromium();
      const errors = [];
      await body({ stack, base: `http://127.0.0.1:${stack.port}/`, browser, errors });
      assert.deepEqual(errors, [], 'no uncaught errors in the page');
      console.log(`${name} test passed`);
    } finally {
      await browser?.close();
      await stack.stop();
    }
  })().catch((err) => {
    console.error(err);
    process.exit(1);
  });
}

// body({ stack, base, browser, errors }) against a stack of its own: startStack(name, stackOptions).
export function runPageTest(name, stackOptions, body) {
  runWith(name, () => startStack(name, stackOptions), body);
}

// body({ world, base, browser, errors }) against a world of its own: startWorld(name, servers, from).
export function runWorldTest(name, servers, from, body) {
  runWith(name, () => startWorld(name, servers, from), ({ stack, ...rest }) => body({ world: stack, ...rest }));
}

// A phone as Playwright emulates one: a coarse pointer, no hover, a narrow screen; and a desktop.
export const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
export const DESKTOP = { viewport: { width: 1024, height: 768 } };

export const stateOf = (page) => page.evaluate(() => window.mazeState);

// Waits for the page's status to be status (and pred(state), when given); returns the state.
export function untilStatus(page, status, pred = () => true, timeoutMs = 10000) {
  let last = null;
  return until(`the status ${status}`, async () => {
    const s = await stateOf(page);
    last = s;
    return s.status === status && pred(s) && s;
  }, timeoutMs).catch(async (err) => {
    err.message += ` (status ${last?.status}, banner "${await page.textContent('#banner').catch(() => '?')}", ` +
      `join "${await page.textContent("#join-error").catch(() => "?")}", field "${await page.inputValue("#join-number").catch(() => "?")}", focus ${await page.evaluate(() => document.activeElement?.outerHTML?.slice(0, 80))})`;
    throw err;
  });
}

// An init script (for openPage or addInitScript) that stores player in the browser as the player the tab
// played before its reload, which the page resumes by itself: { fn, arg }.
export function storedPlayer(player) {
  return {
    fn: (p) => {
      localStorage.setItem('maze.player', JSON.stringify(p));
      sessionStorage.setItem('maze.tab', String(p.pid));
    },
    arg: player,
  };
}

// A new page in a new context with opts; its uncaught errors go into errors.
export async function openPage(browser, opts, url, errors, init = null) {
  const context = await browser.newContext(opts);
  if (init) await context.addInitScript(init.fn, init.arg);
  const page = await context.newPage();
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.goto(url);
  return page;
}

// Every element that shows text of its own, whose contrast with what lies behind it is below 4.5:1:
// [{ text, ratio }]. Behind an element are the backgrounds of its ancestors, laid over each other; what lies
// on the maze's canvas (the banner, the ending) is laid over the brightest the canvas draws, its walls.
export function lowContrast(page) {
  return page.evaluate(() => {
    const parse = (css) => {
      const m = /rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)/.exec(css);
      return m ? [Number(m[1]), Number(m[2]), Number(m[3]), m[4] === undefined ? 1 : Number(m[4])] : [0, 0, 0, 0];
    };
    const over = (top, under) => top.slice(0, 3).map((v, i) => v * top[3] + under[i] * (1 - top[3]));
    const lum = (rgb) => {
      const f = (c) => (c / 255 <= 0.03928 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(rgb[0]) + 0.7152 * f(rgb[1]) + 0.0722 * f(rgb[2]);
    };
    const board = document.getElementById('board');
    const backOf = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) layers.push(parse(getComputedStyle(e).backgroundColor));
      let rgb = board.contains(el) ? [232, 228, 216] : [255, 255, 255];
      for (const layer of layers.reverse()) rgb = over(layer, rgb);
      return rgb;
    };
    const low = [];
    for (const el of document.body.querySelectorAll('*')) {
      const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
      if (!own || el.getClientRects().length === 0 || getComputedStyle(el).visibility !== 'visible') continue;
      const back = backOf(el);
      const fore = over(parse(getComputedStyle(el).color), back);
      const [a, b] = [lum(fore), lum(back)].sort((x, y) => y - x);
      const ratio = (a + 0.05) / (b + 0.05);
      if (ratio < 4.5) low.push({ text: el.textContent.trim().slice(0, 40), ratio: Number(ratio.toFixed(2)) });
    }
    return low;
  });
}

// The element that has the focus now: { id, label, ring } where label is its name for a screen reader
// (aria-label, else its text) and ring says whether it shows a focus outline of at least 2 px.
export function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return null;
    const style = getComputedStyle(el);
    const ring = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2;
    return { id: el.id, label: (el.getAttribute('aria-label') || el.textContent).trim(), ring };
  });
}

// A connection that closes sooner than this after it opened is not reopened by itself (client/net.js).
const STEADY_MS = 3000;

// A player joined with number and playing, in a new context with opts whose pages run on Playwright's clock
// (as the real one until the test moves it on): moved past the time after which the page reopens a lost
// connection by itself. Returns { page, joined }, joined the state once connected.
export async function steadyPlayer(browser, opts, url, errors, number) {
  const context = await browser.newContext(opts);
  await context.clock.install();
  const page = await context.newPage();
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.goto(url);
  await page.fill('#join-number', String(number));
  await page.click('#join-form button');
  const joined = await untilStatus(page, 'waiting');
  await page.keyboard.press('Enter');
  const playing = await untilStatus(page, 'playing');
  await page.clock.fastForward(STEADY_MS);
  await untilStatus(page, 'playing', (s) => s.messages > playing.messages);
  return { page, joined };
}
