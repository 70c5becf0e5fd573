// The page in Debian's Chromium, through nginx, when what plays goes away for good: first the server behind
// the front, then the front itself. Each time the page tries a while, counting its tries, says what it knows
// (the game's server does not answer; nothing answers at all) and offers to reconnect. The page's pauses
// between its attempts, some fifteen seconds in all, pass on its clock (Playwright's), which the test moves
// on. The corner's counters, which nothing answers for either, give way to dashes. Leaves
// browser-front-down.png in the build folder.
import assert from 'node:assert/strict';
import path from 'node:path';
import { env, until } from '../browser/stack.mjs';
import { runPageTest, stateOf, steadyPlayer, untilStatus, lowContrast } from '../browser/pagetools.mjs';

const STEADY_MS = 3000;  // a connection open this long is reopened by itself when it closes (client/net.js)
const TRY = /^(Cannot reach the game|The game's server does not answer)\. Try (\d) of 5 in (\d) s…$/;

// Moves the page's clock on until it gives up (within forty seconds of its own time); returns its state
// then, and every banner seen while it tried.
async function untilGivenUp(page) {
  const pageNow = () => page.evaluate(() => Date.now());
  const from = await pageNow();
  const banners = new Set();
  const closed = await until('the page to give up', async () => {
    const s = await stateOf(page);
    if (s.status === 'closed') return s;
    banners.add(await page.textContent('#banner'));
    assert.ok(await pageNow() - from < 40000, 'the page gives up within 40 s');
    await page.clock.fastForward(500);
    return null;
  }, 20000);
  return { closed, banners: [...banners] };
}

// The tries the banners counted: [what, try] for each, in order; the count goes up, a second at a time.
function tries(banners) {
  return banners.map((b) => TRY.exec(b)).filter(Boolean).map((m) => [m[1], Number(m[2])]);
}

runPageTest('browser-lost', {}, async ({ stack, base, browser, errors }) => {
  const { page: a } = await steadyPlayer(browser, { viewport: { width: 560, height: 860 } }, base, errors, 4242);

  // The server behind the front: the front says so for it.
  await stack.killServer('SIGTERM');
  const server = await untilGivenUp(a);
  assert.match(server.closed.closeReason, /lost and the server does not answer/);
  assert.ok(await a.isVisible('#reconnect'));
  const serverTries = tries(server.banners);
  assert.ok(serverTries.every(([what]) => what === 'The game\'s server does not answer'), server.banners.join(' | '));
  assert.ok(new Set(serverTries.map(([, n]) => n)).size >= 3, `tries counted: ${server.banners.join(' | ')}`);

  // Back, and then the front goes: nothing answers at all, and the page says it cannot reach the game.
  await stack.startServer();
  await a.click('#reconnect');
  await untilStatus(a, 'waiting');
  await a.keyboard.press('Enter');
  const playing = await untilStatus(a, 'playing');
  await a.clock.fastForward(STEADY_MS);
  await untilStatus(a, 'playing', (s) => s.messages > playing.messages);
  await stack.killFront();
  await until('the page to count its tries', async () => {
    await a.clock.fastForward(250);
    return TRY.test(await a.textContent('#banner'));
  }, 15000);
  const counting = await a.textContent('#banner');
  assert.match(counting, /^Cannot reach the game\. Try 2 of 5 in 1 s…$/);
  assert.deepEqual(await lowContrast(a), [], 'the banner in contrast');
  const shot = path.join(env('MAZE_BUILD_DIR'), 'browser-front-down.png');
  await a.screenshot({ path: shot });
  console.log(`screenshot: ${shot}`);
  const front = await untilGivenUp(a);
  const frontTries = tries([counting, ...front.banners]);
  assert.deepEqual([...new Set(frontTries.map(([, n]) => n))], [2, 3, 4, 5], front.banners.join(' | '));
  assert.ok(frontTries.every(([what]) => what === 'Cannot reach the game'));
  assert.equal(front.closed.closeReason,
    'Cannot reach the game: nothing answers at its address. Check your connection and reconnect.');
  assert.equal(await a.textContent('#banner'), front.closed.closeReason);
  assert.ok(await a.isVisible('#reconnect'));
  assert.equal(await a.textContent('#stats'), 'online – · visitors –', 'no count nobody vouches for');
});
