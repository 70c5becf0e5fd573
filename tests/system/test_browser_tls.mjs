// make play over TLS (scripts/play.sh --tls) on ports of this test's own: the self-signed certificate made on
// first use, the page over https (checked against that certificate), Chromium told to accept it playing over
// wss; then an operator's replacement of the server by hand on its port, which the game outlives, and the end
// of the game once no server is left.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { env, until } from '../browser/stack.mjs';
import { launchChromium, untilStatus } from '../browser/pagetools.mjs';

const base = Number(env('MAZE_PORT_BASE'));
const [front, tlsFront, metrics, first] = [base, base + 1, base + 2, base + 3];
const source = env('MAZE_SOURCE_DIR');
const server = env('MAZE_SERVER');
const runDir = path.join(env('MAZE_BUILD_DIR'), 'browser-tls');

function get(port, target, ca) {
  return new Promise((resolve) => {
    const req = https.get({ host: '127.0.0.1', port, path: target, ca, servername: '127.0.0.1' }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', (err) => resolve({ status: 0, body: String(err) }));
  });
}

// The pid of the process listening on port, as ss shows it, or 0.
function listener(port) {
  const out = execFileSync('ss', ['-Hltnp', `sport = :${port}`], { encoding: 'utf8' });
  const m = /pid=(\d+)/.exec(out);
  return m ? Number(m[1]) : 0;
}

const running = (child) => child.exitCode === null && child.signalCode === null;
const ended = (child) => new Promise((resolve) => (running(child) ? child.once('exit', resolve) : resolve()));

async function main() {
  fs.rmSync(runDir, { recursive: true, force: true });
  fs.mkdirSync(runDir, { recursive: true });
  const out = fs.openSync(path.join(runDir, 'play.log'), 'w');
  const play = spawn(path.join(source, 'scripts/play.sh'), ['--tls'], {
    stdio: ['ignore', out, out],
    env: {
      ...process.env, MAZE_PLAY_FRONT: String(front), MAZE_PLAY_TLS_FRONT: String(tlsFront),
      MAZE_PLAY_METRICS: String(metrics), MAZE_PLAY_FIRST: String(first), MAZE_PLAY_SERVER: server,
      MAZE_PLAY_RUN: path.relative(source, runDir),
    },
  });
  const log = () => fs.readFileSync(path.join(runDir, 'play.log'), 'utf8');
  let replacement = null;
  let browser = null;
  try {
    await until('make play to start', () => {
      assert.ok(running(play), `play.sh ended: ${log()}`);
      return log().includes('Over TLS: https://127.0.0.1:');
    }, 30000);
    assert.match(log(), /made a self-signed certificate/);
    const ca = fs.readFileSync(path.join(runDir, 'tls/cert.pem'));
    assert.equal(fs.statSync(path.join(runDir, 'tls/key.pem')).mode & 0o077, 0, 'the key is its owner\'s only');
    const page = await get(tlsFront, '/', ca);
    assert.equal(page.status, 200);
    assert.match(page.body, /<html/i);
    const joined = await get(tlsFront, '/join?canijoinpls=7', ca);
    assert.match(joined.body, /^Hello, \d+$/);

    browser = await launchChromium();
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    const tab = await context.newPage();
    const errors = [];
    tab.on('pageerror', (err) => errors.push(String(err)));
    const sockets = [];
    tab.on('websocket', (ws) => sockets.push(ws.url()));
    await tab.goto(`https://127.0.0.1:${tlsFront}/`);
    await tab.fill('#join-number', '4343');
    await tab.click('#join-form button');
    await untilStatus(tab, 'waiting');
    await tab.keyboard.press('Enter');
    const playing = await untilStatus(tab, 'playing');
    await untilStatus(tab, 'playing', (s) => s.messages > playing.messages + 5);
    assert.ok(sockets.length > 0 && sockets.every((u) => u.startsWith(`wss://127.0.0.1:${tlsFront}/ws?`)),
      `the page's WebSockets: ${sockets}`);
    assert.deepEqual(errors, []);

    // The operator stops the server and starts another in its place by hand: the game goes on.
    const original = listener(first);
    assert.ok(original > 0, 'the server listens');
    process.kill(original, 'SIGTERM');
    await until('play.sh to see the server end', () => /the game goes on while a server listens/.test(log()), 15000);
    replacement = spawn(server, ['--port', String(first), '--data', path.join(runDir, `maze-${first}.db`)],
      { stdio: ['ignore', fs.openSync(path.join(runDir, 'replacement.log'), 'w'), 'inherit'] });
    await until('the replacement to answer through the front',
      async () => (await get(tlsFront, '/stats', ca)).status === 200, 15000);
    await new Promise((resolve) => setTimeout(resolve, 1500));  // play.sh's watch looks once a second
    assert.ok(running(play), `play.sh stopped with a server in place: ${log()}`);

    // No server left: the game ends, nginx with it.
    replacement.kill('SIGTERM');
    await ended(replacement);
    await until('play.sh to end', () => !running(play), 15000);
    assert.equal(play.exitCode, 0, log());
    assert.match(log(), /no server listens on ports .* any more: stopping/);
    assert.equal(listener(tlsFront), 0, 'nginx stopped');
    console.log('browser-tls test passed');
  } finally {
    await browser?.close();
    if (replacement && running(replacement)) replacement.kill('SIGTERM');
    if (running(play)) play.kill('SIGTERM');
    await Promise.all([play, replacement].filter(Boolean).map(ended));
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
