// Two pages in Debian's Chromium that joined through the front and landed on different processes of one
// world (a redis-server and two server processes of the test's own, on ports from 23300) see each other:
// each page shows the other's player where the other's record says, and a mark crosses.
import assert from 'node:assert/strict';
import { startWorld, until } from '../browser/stack.mjs';
import { launchChromium, openPage, stateOf, untilStatus, DESKTOP } from '../browser/pagetools.mjs';

// A number lands on either process about half the time, and a spawn puts the two within reach about two
// times in five: misses in a row this many times are below one in a thousand.
const ATTEMPTS = 15;

async function join(page, number) {
  await page.fill('#join-number', String(number));
  await page.click('#join-form button');
  await untilStatus(page, 'waiting');
}

async function start(page) {
  const before = (await stateOf(page)).messages ?? 0;
  await page.keyboard.press('Enter');
  // Neither player moves, so a few messages decide whether they are within reach.
  return until('a few view messages', async () => {
    const s = await stateOf(page);
    return s.status === 'playing' && s.own && s.messages >= before + 3 && s;
  });
}

async function main() {
  const world = await startWorld('browser-world', 2, 23300);
  const base = `http://127.0.0.1:${world.port}/`;
  const browser = await launchChromium();
  const pageErrors = [];
  try {
    const a = await openPage(browser, DESKTOP, base, pageErrors);
    await join(a, 7001);
    const onA = world.joinedOn(7001);
    assert.ok(onA >= 0, 'the first join is in a server log');
    let sa = await start(a);

    const b = await openPage(browser, DESKTOP, base, pageErrors);
    let sight = null;
    let number = 7100;
    for (let attempt = 1; attempt <= ATTEMPTS && !sight; attempt++) {
      // A number the front sends to the other process; then new spawns (reloads) until the two are in reach.
      if ((await stateOf(b)).status === 'join') {
        for (;;) {
          await join(b, ++number);
          if (world.joinedOn(number) !== onA) break;
          await b.click('#new-player');
          await untilStatus(b, 'join');
        }
      } else {
        await b.reload();
        await untilStatus(b, 'waiting');
      }
      const sb = await start(b);
      sa = await stateOf(a);
      const aSeesB = sa.others.find((o) => o.id === sb.id);
      const bSeesA = sb.others.find((o) => o.id === sa.id);
      if (aSeesB || bSeesA) {
        assert.ok(aSeesB && bSeesA, 'sight goes both ways across the processes');
        assert.equal(aSeesB.x - sa.own.x, -(bSeesA.x - sb.own.x));
        assert.equal(aSeesB.y - sa.own.y, -(bSeesA.y - sb.own.y));
        sight = { attempt, number };
      }
    }
    assert.ok(sight, `no two of ${ATTEMPTS} spawns on two processes within reach`);
    assert.notEqual(world.joinedOn(sight.number), onA, 'the pages play on different processes');

    const marksBefore = (await stateOf(a)).marksSeen;
    await b.keyboard.press('KeyM');
    await until('the mark of the other process\'s player', async () => (await stateOf(a)).marksSeen > marksBefore);
    assert.deepEqual(pageErrors, [], 'no script errors on the pages');
    console.log(`PASS (in sight after ${sight.attempt} spawn(s) on processes ${onA} and ${world.joinedOn(sight.number)})`);
  } finally {
    await browser.close();
    await world.stop();
  }
}

main().catch((err) => {
  console.error(`FAIL: ${err.stack || err}`);
  process.exit(1);
});
