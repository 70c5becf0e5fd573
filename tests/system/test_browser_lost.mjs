// The page in Debian's Chromium, through nginx, when the server goes away for good: the page tries a while,
// then says so and offers to reconnect. The page's pauses between its attempts, some fifteen seconds in all,
// pass on its clock (Playwright's), which the test moves on.
import assert from 'node:assert/strict';
import { until } from '../browser/stack.mjs';
import { runPageTest, stateOf, steadyPlayer } from '../browser/pagetools.mjs';

runPageTest('browser-lost', {}, async ({ stack, base, browser, errors }) => {
  const { page: a } = await steadyPlayer(browser, { viewport: { width: 560, height: 860 } }, base, errors, 4242);
  const pageNow = () => a.evaluate(() => Date.now());
  const killedAt = await pageNow();
  await stack.killServer('SIGTERM');
  // As before its clock was moved on: the page gives up within forty seconds of its own time.
  const closed = await until('the page to give up on the lost server', async () => {
    const s = await stateOf(a);
    if (s.status === 'closed') return s;
    assert.ok(await pageNow() - killedAt < 40000, 'the page gives up within 40 s');
    await a.clock.fastForward(500);
    return null;
  }, 20000);
  assert.match(closed.closeReason, /lost and the server does not answer/);
  assert.ok(await a.isVisible('#reconnect'));
});
