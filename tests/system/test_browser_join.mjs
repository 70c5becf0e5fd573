// Joins that fail, in Debian's Chromium through nginx in front of the real server, the front's answers to
// /join replaced for a few tries: a game that says when to ask again (503 with Retry-After) is asked again
// then by itself, the wait counted down; a join the server closed without an answer (502: the pid drawn was
// taken) is tried again at once; when it keeps failing, or the front refuses for the address, the join
// screen says why and whether to wait, with the number typed still in its field. The page's pauses pass on
// its clock (Playwright's), which the test moves on.
import assert from 'node:assert/strict';
import { until } from '../browser/stack.mjs';
import { runPageTest, DESKTOP, stateOf, untilStatus } from '../browser/pagetools.mjs';

const WAIT = { status: 503, headers: { 'Retry-After': '2' }, body: 'busy\n' };
const DROPPED = { status: 502, body: '<html>502 Bad Gateway</html>' };
const BUSY = { status: 429, body: '' };
// [case, the answers to the first joins (then the front's own), the end: 'joined' or the words shown,
// the joins asked for in all]
const CASES = [
  ['a wait, then in', [WAIT, WAIT], 'joined', 3],
  ['a pid taken, then in', [DROPPED], 'joined', 2],
  ['dropped every time', Array(4).fill(DROPPED),
    'The server did not let you join. Join again: the next try usually works.', 4],
  ['too many joins from the address', [BUSY], 'Too many new players from your address. Wait a minute, then join again.', 1],
  ['a wait that never ends', Array(6).fill(WAIT),
    'The game cannot take new players just now. Wait a little, then join again.', 6],
];

async function joinCase(browser, base, errors, [name, answers, end, asked], number) {
  const context = await browser.newContext(DESKTOP);
  await context.clock.install();
  const left = [...answers];
  let joins = 0;
  await context.route(/\/join\?/, (route) => {
    joins++;
    const answer = left.shift();
    return answer ? route.fulfill(answer) : route.continue();
  });
  const page = await context.newPage();
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.goto(base);
  await page.fill('#join-number', String(number));
  await page.click('#join-form button');
  const counted = new Set();
  const s = await until(`${name}: the join's end`, async () => {
    const st = await stateOf(page);
    const said = await page.textContent('#join-error');
    if (/joining again in \d s…$/.test(said)) counted.add(said);
    if (st.status === 'waiting' || (st.status === 'join' && said && !counted.has(said))) return st;
    await page.clock.fastForward(250);
    return null;
  }, 20000);
  const waits = answers.filter((a) => a === WAIT).length;
  if (waits) {
    assert.deepEqual([...counted], ['The game cannot take a new player this moment: joining again in 2 s…',
      'The game cannot take a new player this moment: joining again in 1 s…'], `${name}: the wait counted down`);
  }
  if (end === 'joined') {
    assert.equal(s.status, 'waiting', name);
    assert.equal(s.id, number, `${name}: joined with the number typed`);
  } else {
    assert.equal(s.status, 'join', name);
    assert.equal(await page.textContent('#join-error'), end, name);
    assert.equal(await page.inputValue('#join-number'), String(number), `${name}: the number kept`);
  }
  assert.equal(joins, asked, `${name}: joins asked for`);
  await context.close();
}

runPageTest('browser-join', {}, async ({ stack, base, browser, errors }) => {
  let number = 505;
  for (const entry of CASES) await joinCase(browser, base, errors, entry, number++);
  // No server behind the front at all: its own 502 every time, and the page says to wait.
  await stack.killServer();
  await joinCase(browser, base, errors, ['no server', [], 'The game\'s server does not answer. Wait a little, then join again.', 4],
    number);
});
