// The page in Debian's Chromium, through nginx, when the server goes away for good: the page tries a while,
// then says so and offers to reconnect.
import assert from 'node:assert/strict';
import { until } from '../browser/stack.mjs';
import { runPageTest, stateOf, untilStatus } from '../browser/pagetools.mjs';

// The page counts in its own time, on a clock the test moves on (Playwright's clock) where the page only
// waits: past the 3 s after which a lost connection is reopened by itself (one that closes sooner after it
// opened is not), and through the pauses, some fifteen seconds in all, before it gives up on the server.
const STEADY_MS = 3000;

runPageTest('browser-lost', {}, async ({ stack, base, browser, errors }) => {
  const context = await browser.newContext({ viewport: { width: 560, height: 860 } });
  await context.clock.install();
  const a = await context.newPage();
  a.on('pageerror', (err) => errors.push(String(err)));
  await a.goto(base);
  await a.fill('#join-number', '4242');
  await a.click('#join-form button');
  await untilStatus(a, 'waiting');
  await a.keyboard.press('Enter');
  const playing = await untilStatus(a, 'playing');
  await a.clock.fastForward(STEADY_MS);
  await untilStatus(a, 'playing', (s) => s.messages > playing.messages);

  await stack.killServer('SIGTERM');
  const closed = await until('the page to give up on the lost server', async () => {
    await a.clock.fastForward(500);
    const s = await stateOf(a);
    return s.status === 'closed' && s;
  }, 20000);
  assert.match(closed.closeReason, /lost and the server does not answer/);
  assert.ok(await a.isVisible('#reconnect'));
});
