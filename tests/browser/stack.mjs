// Starts the real server and nginx in front of it, with a configuration rendered for this run, for the
// tests that go through the proxy. Unless the caller says otherwise, nginx takes the first of the test's own
// ports (MAZE_PORT_BASE, which CTest gives each system test) and the server the next.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

export function env(name) {
  const value = process.env[name];
  if (!value) {
    console.error(`${path.basename(process.argv[1])}: ${name} is not set`);
    console.error('usage: run through ctest, which sets MAZE_SERVER, MAZE_BUILD_DIR, MAZE_SOURCE_DIR and MAZE_PORT_BASE');
    process.exit(2);
  }
  return value;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls until fn() returns something truthy; fails with what after timeoutMs.
export async function until(what, fn, timeoutMs = 10000, everyMs = 50) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const result = await fn();
    if (result) return result;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(everyMs);
  }
}

function canConnect(port) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    sock.once('connect', () => { sock.destroy(); resolve(true); });
    sock.once('error', () => resolve(false));
  });
}

// A function that starts cmd with its output in runDir/log and keeps the child in children.
function launcher(runDir, children) {
  return (cmd, args, log) => {
    const out = fs.openSync(path.join(runDir, log), 'w');
    const child = spawn(cmd, args, { stdio: ['ignore', out, out] });
    children.push(child);
    return child;
  };
}

// Returns { port, serverPort, runDir, server (its child process), killServer, startServer, stop }. Logs go to
// files in runDir, which the caller names after its test. Options: frontPort (nginx's; default MAZE_PORT_BASE),
// serverPort (default the port after it), serverArgs (more arguments for the server, such as --data FILE).
// killServer(signal) kills the server (at once: SIGKILL by default) and waits for it to end; startServer()
// starts a new one, which knows no player of the old unless its --data says so: stack.server is then it.
// killFront() stops nginx and waits for it to end: nothing answers on port then.
// stop() ends what is still running and resolves once all of it has ended.
export async function startStack(name, { frontPort = 0, serverPort = 0, serverArgs = [] } = {}) {
  const server = env('MAZE_SERVER');
  const source = env('MAZE_SOURCE_DIR');
  const runDir = path.join(env('MAZE_BUILD_DIR'), name);
  fs.rmSync(runDir, { recursive: true, force: true });
  const port = frontPort || Number(env('MAZE_PORT_BASE'));
  serverPort ||= port + 1;
  execFileSync(path.join(source, 'deploy/nginx/render.sh'),
    ['--backends', `127.0.0.1:${serverPort}`, runDir, String(port)], { stdio: 'inherit' });

  const children = [];
  const launch = launcher(runDir, children);
  const running = (child) => child.exitCode === null && child.signalCode === null;
  const ended = (child) => new Promise((resolve) => {
    if (running(child)) child.once('exit', resolve);
    else resolve();
  });
  const stop = () => {
    for (const child of children) if (running(child)) child.kill('SIGTERM');
    return Promise.all(children.map(ended));
  };
  process.on('exit', () => {
    for (const child of children) if (running(child)) child.kill('SIGTERM');
  });

  let starts = 0;
  const stack = {
    port, serverPort, runDir, server: null, stop,
    async startServer() {
      starts++;
      stack.server = launch(server, ['--port', String(serverPort), ...serverArgs],
        starts === 1 ? 'server.log' : `server-${starts}.log`);
      await until(`the server on port ${serverPort}`, () => canConnect(serverPort));
    },
    async killServer(signal = 'SIGKILL') {
      const old = stack.server;
      if (!running(old)) return;
      old.kill(signal);
      await ended(old);
    },
  };

  await stack.startServer();
  const conf = path.join(runDir, 'nginx.conf');
  const front = launch('nginx', ['-p', runDir, '-c', conf, '-e', 'stderr', '-g', 'daemon off;'], 'nginx.log');
  stack.killFront = async () => {
    if (!running(front)) return;
    front.kill('SIGTERM');
    await ended(front);
  };
  await until(`nginx on port ${port}`, () => canConnect(port));
  return stack;
}

// Ports of this machine's range for the world's tests that nothing listens on, from `from` up.
async function freeFrom(from, count) {
  const ports = [];
  for (let p = from; ports.length < count && p < from + 100; p++) {
    const free = await new Promise((resolve) => {
      const server = net.createServer();
      server.once('error', () => resolve(false));
      server.listen(p, '127.0.0.1', () => server.close(() => resolve(true)));
    });
    if (free) ports.push(p);
  }
  if (ports.length < count) throw new Error(`no ${count} free ports from ${from}`);
  return ports;
}

// One world behind the front: a redis-server of its own (no persistence) and `servers` processes with
// --world on it, nginx in front of them, all on free ports from `from` (the world's tests take 23000 to
// 23499, never 50200), so it runs beside the other tests. Returns { port (nginx), servers (their ports),
// runDir, joinedOn(n) (the index of the process whose log has the join of number n, or -1), logOf(i) (the
// log of process i so far), kill(i) (SIGKILL, resolved once it has ended), restart(i) (SIGTERM, which drains
// it, then the process started again on its port, resolved once it is in the world again; logOf(i) is then
// the new one's), redisCli(...args) (the reply of one redis-cli command), stop }.
export async function startWorld(name, servers, from) {
  const server = env('MAZE_SERVER');
  const source = env('MAZE_SOURCE_DIR');
  const runDir = path.join(env('MAZE_BUILD_DIR'), name);
  fs.rmSync(runDir, { recursive: true, force: true });
  fs.mkdirSync(runDir, { recursive: true });
  const [redis, front, ...ports] = await freeFrom(from, servers + 2);
  const children = [];
  const launch = launcher(runDir, children);
  const stop = async () => {
    const live = children.filter((c) => c.exitCode === null && c.signalCode === null);
    const ended = live.map((c) => new Promise((resolve) => c.once('exit', resolve)));
    for (const child of live) child.kill('SIGTERM');
    await Promise.all(ended);
  };
  process.on('exit', () => { for (const c of children) if (c.exitCode === null) c.kill('SIGTERM'); });

  launch('redis-server', ['--port', String(redis), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no',
    '--dir', runDir], 'redis.log');
  await until(`redis-server on port ${redis}`, () => canConnect(redis));
  const logs = [];
  const procs = [];
  const startProcess = async (i, log) => {
    logs[i] = path.join(runDir, log);
    procs[i] = launch(server, ['--port', String(ports[i]), '--world', `127.0.0.1:${redis}/${name}`], log);
    await until(`the server on port ${ports[i]} in the world`,
      () => fs.readFileSync(logs[i], 'utf8').includes('World: joined'));
  };
  for (let i = 0; i < ports.length; i++) await startProcess(i, `server-${ports[i]}.log`);
  execFileSync(path.join(source, 'deploy/nginx/render.sh'),
    ['--backends', ports.map((p) => `127.0.0.1:${p}`).join(','), '--trusted', '127.0.0.1', runDir, String(front)],
    { stdio: 'inherit' });
  launch('nginx', ['-p', runDir, '-c', path.join(runDir, 'nginx.conf'), '-e', 'stderr', '-g', 'daemon off;'],
    'nginx.log');
  await until(`nginx on port ${front}`, () => canConnect(front));
  const joinedOn = (n) => logs.findIndex((log) => new RegExp(`canijoinpls=${n}\\b`).test(fs.readFileSync(log, 'utf8')));
  const logOf = (i) => fs.readFileSync(logs[i], 'utf8');
  const kill = (i) => new Promise((resolve) => {
    procs[i].once('exit', resolve);
    procs[i].kill('SIGKILL');
  });
  let restarts = 0;
  const restart = async (i) => {
    await new Promise((resolve) => {
      procs[i].once('exit', resolve);
      procs[i].kill('SIGTERM');
    });
    await startProcess(i, `server-${ports[i]}-${++restarts}.log`);
  };
  const redisCli = (...args) => execFileSync('redis-cli', ['-p', String(redis), ...args], { encoding: 'utf8' }).trim();
  return { port: front, servers: ports, runDir, joinedOn, logOf, kill, restart, redisCli, stop };
}
