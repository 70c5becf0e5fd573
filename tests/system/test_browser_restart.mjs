// The page in Debian's Chromium, through nginx, when the server dies and comes back without its players: the
// page finds the server down, waits for it, and once it answers again joins again by itself with the same
// number, as a new player with an empty map, and says why. The page's pauses between its attempts pass on
// its clock (Playwright's), which the test moves on.
import assert from 'node:assert/strict';
import { until } from '../browser/stack.mjs';
import { runPageTest, stateOf, steadyPlayer, untilStatus } from '../browser/pagetools.mjs';

runPageTest('browser-restart', {}, async ({ stack, base, browser, errors }) => {
  const viewport = { viewport: { width: 560, height: 860 } };
  const { page: a, joined } = await steadyPlayer(browser, viewport, base, errors, 4242);
  // Standing still, the player has its first window on the map.
  assert.ok((await stateOf(a)).map.known > 0, 'cells on the map before the restart');

  // The page's questions to /stats that the front answers with 502: nothing answers behind it.
  let unanswered = 0;
  a.on('response', (res) => {
    if (new URL(res.url()).pathname === '/stats' && res.status() === 502) unanswered++;
  });
  await stack.killServer();
  await untilStatus(a, 'reconnecting');
  assert.equal(await a.textContent('#banner'), 'Connection lost, reconnecting…');
  // Down a while: the page finds nothing answering before the server comes back. The counters in the corner
  // ask /stats too, but every five seconds: of two questions in a row within that, one is the reconnect's.
  await until('the page to find the server down', async () => {
    await a.clock.fastForward(250);
    return unanswered >= 2;
  }, 15000);
  await stack.startServer();
  // As before its clock was moved on: the page joins again within thirty seconds of its own time.
  const pageNow = () => a.evaluate(() => Date.now());
  const upAt = await pageNow();
  const rejoined = await until('the page to join again', async () => {
    const s = await stateOf(a);
    if (s.status === 'waiting' && s.pid !== joined.pid) return s;
    assert.ok(await pageNow() - upAt < 30000, 'the page joins again within 30 s');
    await a.clock.fastForward(250);
    return null;
  }, 20000);
  assert.equal(rejoined.id, 4242, 'joined with the same number');
  assert.equal(rejoined.n, 4242);
  assert.match(rejoined.notice, /^Your progress could not be found on the server/);
  assert.match(await a.textContent('#banner'), /could not be found.*Press Enter to play$/);
  assert.equal(await a.textContent('#who'), 'Player 4242');
  assert.equal(await a.textContent('#pid'), `id ${rejoined.pid >>> 16}-4242`);
  assert.equal(rejoined.map.known, 0, 'a new player starts with an empty map');
  await a.keyboard.press('Enter');
  const again = await untilStatus(a, 'playing');
  assert.equal(again.notice, '');
});
