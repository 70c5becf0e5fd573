// The page against a server that keeps its players (--data), through nginx: a lost connection told in plain
// words, and the same player back in the same maze, playing again by itself, when the server comes back with
// it; then the end of the campaign. For the end the store is set by hand: the player in the last maze, and
// that maze's every cell an exit, so that the server ends it in the first ticks after Start (a spawn in an
// exit cell, sent back to it for the second lap, and there again on the next tick). The page shows the
// campaign finished, the time it took and a way to play again, which starts the first maze; its corner
// counts the player gone at once. Leaves browser-ending.png in the build folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { env, until } from '../browser/stack.mjs';
import {
  runPageTest, DESKTOP, untilStatus, openPage, lowContrast, focused, storedPlayer,
} from '../browser/pagetools.mjs';

const CELL_ALL = 0x1f;  // the four passages and the exit
const CELL_EXIT = 0x10;
const LAST_LEVEL = 6;
const STEADY_PLAY = 40;  // view messages: over the 3 s after which a lost connection is reopened by itself
// The times of the six mazes before, as a browser that played them keeps them: 6 min 45 s in all.
const TIMES = [30000, 45000, 60000, 75000, 90000, 105000];

// The player at the start of the last maze, whose cells are all exits. The server must be stopped.
function lastMazeOfExits(db, pid) {
  const script = `
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
(width,) = con.execute("SELECT width FROM rooms WHERE level = ?", (${LAST_LEVEL},)).fetchone()
con.execute("UPDATE rooms SET cells = ? WHERE level = ?", (bytes([${CELL_ALL}]) * (width * width), ${LAST_LEVEL}))
con.execute("INSERT INTO levels (pid, xp) VALUES (?, ?)", (int(sys.argv[2]), ${LAST_LEVEL}))
con.commit()
`;
  execFileSync('/usr/bin/python3', ['-c', script, db, String(pid)], { stdio: 'inherit' });
}

const db = path.join(env('MAZE_BUILD_DIR'), 'browser-campaign', 'maze.db');
const options = { serverArgs: ['--data', db] };
runPageTest('browser-campaign', options, async ({ stack, base, browser, errors }) => {
  // --- the connection lost and found again: the same player, in the same maze ---
  const page = await openPage(browser, DESKTOP, base, errors);
  await page.fill('#join-number', '3333');
  await page.press('#join-number', 'Enter');
  const joined = await untilStatus(page, 'waiting');
  await page.keyboard.press('Enter');
  await untilStatus(page, 'playing', (s) => s.messages >= STEADY_PLAY);
  await stack.killServer();
  await untilStatus(page, 'reconnecting');
  assert.equal(await page.textContent('#banner'), 'Connection lost, reconnecting…');
  await stack.startServer();
  // The player was playing: the page starts the maze again by itself, and says what happened for a while.
  const back = await untilStatus(page, 'playing', (s) => Boolean(s.notice), 20000);
  assert.equal(back.pid, joined.pid, 'the same player');
  const banner = await page.textContent('#banner');
  assert.equal(banner, 'Reconnected: you go on in the same maze.');
  await page.context().close();

  // --- the last maze, finished: the ending ---
  await stack.killServer();
  lastMazeOfExits(db, joined.pid);
  await stack.startServer();
  const stored = { pid: joined.pid, n: 3333, levels: LAST_LEVEL, times: TIMES, levelMs: 0 };
  const last = await openPage(browser, DESKTOP, base, errors, storedPlayer(stored));
  await untilStatus(last, 'waiting', (s) => s.mazes === 7);
  assert.equal(await last.textContent('#levels'), 'maze 7 of 7');
  await until('the corner to count the player', async () => /^online 1 /.test(await last.textContent('#stats')));
  await last.keyboard.press('Enter');
  const ended = await untilStatus(last, 'finished');
  // The corner is asked again as the connection closes, not at the next poll five seconds on.
  await until('the corner to count the player gone', async () =>
    /^online 0 /.test(await last.textContent('#stats')), 1500);
  assert.deepEqual(ended.ending.times.slice(0, 6), TIMES);
  const lastS = Math.round(ended.ending.times[6] / 1000);  // a tick or two: 0 s unless the machine is slow
  assert.equal(await last.textContent('#ending-title'), 'Campaign complete!');
  assert.equal(await last.textContent('#levels'), 'campaign complete');
  assert.equal(await last.textContent('#ending-summary'),
    `You found the way out of all 7 mazes in 6 min ${45 + lastS} s of play.`);
  const items = await last.$$eval('#ending-times li', (lis) => lis.map((li) => li.textContent));
  assert.deepEqual(items, ['Maze 1: 0:30', 'Maze 2: 0:45', 'Maze 3: 1:00', 'Maze 4: 1:15', 'Maze 5: 1:30',
    'Maze 6: 1:45', `Maze 7: 0:${String(lastS).padStart(2, '0')}`]);
  assert.equal((await focused(last))?.id, 'play-again', 'Play again has the focus');
  assert.equal(await last.textContent('#banner'), '', 'nothing else to read over the ending');
  assert.deepEqual(await lowContrast(last), [], 'the ending in contrast');
  const shot = path.join(env('MAZE_BUILD_DIR'), 'browser-ending.png');
  await last.screenshot({ path: shot });
  console.log(`screenshot: ${shot}`);

  // --- and again: the first maze, a maze of walls ---
  await last.keyboard.press('Enter');
  const again = await untilStatus(last, 'waiting');
  assert.equal(again.pid, joined.pid, 'the same player');
  assert.equal(again.levels, 0);
  assert.deepEqual(again.times, []);
  assert.equal(await last.textContent('#levels'), 'maze 1 of 7');
  assert.equal(await last.isVisible('#ending'), false);
  await last.keyboard.press('Enter');
  const first = await untilStatus(last, 'playing');
  assert.ok(first.cells.some((c) => c !== 0 && !(c & CELL_EXIT)), 'a maze with cells that are no exit');
  assert.ok(first.cells.some((c) => c !== 0 && c !== CELL_ALL - CELL_EXIT), 'and walls');
});
