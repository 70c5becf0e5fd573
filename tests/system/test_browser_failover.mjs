// A page whose process dies keeps its player: a world of two processes behind the front (a redis-server and
// the processes of the test's own, on ports from 25200). The page holds a player the world has at level 2;
// the process that resumed it is killed with SIGKILL; the page reconnects with the same pid to the other
// process, which resumes it at level 2, and says it goes on in the same maze, nothing about lost progress;
// the player was playing, so the page starts the maze again by itself. Another page plays in that maze on
// the other process, which so follows the maze and saw the first player there until its process died: the
// first player goes on where it was last seen (the same window, the same spot in its cell).
import assert from 'node:assert/strict';
import { startWorld, until } from '../browser/stack.mjs';
import { launchChromium, openPage, stateOf, untilStatus, DESKTOP, storedPlayer } from '../browser/pagetools.mjs';

const N = 7301;
const PID = (0x3c3c << 16) | N;

async function main() {
  const world = await startWorld('browser-failover', 2, 25200);
  const browser = await launchChromium();
  const pageErrors = [];
  try {
    // The player finished its first maze in some earlier session: the world has it at level 2.
    world.redisCli('SET', `browser-failover:player:${PID}`, '2');
    const stored = { pid: PID, n: N, levels: 1, times: [61000], levelMs: 0 };
    const page = await openPage(browser, DESKTOP, `http://127.0.0.1:${world.port}/`, pageErrors,
      storedPlayer(stored));
    await untilStatus(page, 'waiting');
    const resumed = `World: resumed player ${PID} at level 2`;
    const holder = world.servers.findIndex((_, i) => world.logOf(i).includes(resumed));
    assert.ok(holder >= 0, 'a process resumed the stored player at level 2');
    await page.keyboard.press('Enter');
    // A connection that ends within 3 s of opening is given up by the page (nothing steady to go back to):
    // the player plays a while first, as players do.
    await untilStatus(page, 'playing', (st) => st.messages >= 35);

    // A player of the other process in the same maze.
    const survivor = 1 - holder;
    let other = null;
    for (let n = N + 1; !other && n < N + 40; n++) {
      const pid = (0x3c3c << 16) | n;
      world.redisCli('SET', `browser-failover:player:${pid}`, '2');
      const page2 = await openPage(browser, DESKTOP, `http://127.0.0.1:${world.port}/`, pageErrors,
        storedPlayer({ pid, n, levels: 1, times: [], levelMs: 0 }));
      await untilStatus(page2, 'waiting');
      if (world.logOf(survivor).includes(`World: resumed player ${pid} at level 2`)) other = page2;
      else await page2.context().close();
    }
    assert.ok(other, 'a number the front sends to the other process');
    // Its process subscribes to the maze's channel at its next tick once the player is there, and hears the
    // first page's process a tick after: a second of play on both is ten ticks.
    await other.keyboard.press('Enter');
    await untilStatus(other, 'playing', (st) => st.messages >= 10);
    const since = (await stateOf(page)).messages;
    await untilStatus(page, 'playing', (st) => st.messages >= since + 10);
    const stood = await stateOf(page);
    assert.equal(stood.own.vx + stood.own.vy, 0, 'standing');

    await world.kill(holder);
    await until('the survivor resuming the player', () => world.logOf(survivor).includes(resumed));
    const s = await untilStatus(page, 'playing', (st) => Boolean(st.notice));
    assert.equal(s.pid, PID, 'the same pid');
    assert.equal(s.levels, 1, 'the same level');
    assert.match(s.notice, /^Reconnected: you go on in the same maze/);
    assert.doesNotMatch(await page.textContent('body'), /progress could not be found|progress was lost/);
    assert.ok(!world.logOf(survivor).includes('player added'), 'no new player');
    const back = await untilStatus(page, 'playing', (st) => st.messages > s.messages + 3);
    assert.equal(back.cells.join(), stood.cells.join(), 'the same window of cells as before the kill');
    const offset = Math.hypot(back.own.x - stood.own.x, back.own.y - stood.own.y);
    assert.ok(offset <= 500, `within half a cell of where it stood: ${offset}`);
    assert.match(world.logOf(survivor), new RegExp(`World: player ${PID} goes on where it was last seen`));
    console.log(`the place kept across the kill: ${offset} thousandths of a cell away`);
    assert.deepEqual(pageErrors, [], 'no script errors on the page');
    console.log('PASS');
  } finally {
    await browser.close();
    await world.stop();
  }
}

main().catch((err) => {
  console.error(`FAIL: ${err.stack || err}`);
  process.exit(1);
});
