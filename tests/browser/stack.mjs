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

// Returns { port, serverPort, runDir, server (its child process), killServer, startServer, stop }. Logs go to
// files in runDir, which the caller names after its test. Options: frontPort (nginx's; default MAZE_PORT_BASE),
// serverPort (default the port after it), serverArgs (more arguments for the server, such as --data FILE).
// killServer(signal) kills the server (at once: SIGKILL by default) and waits for it to end; startServer()
// starts a new one, which knows no player of the old unless its --data says so: stack.server is then it.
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
  const launch = (cmd, args, log) => {
    const out = fs.openSync(path.join(runDir, log), 'w');
    const child = spawn(cmd, args, { stdio: ['ignore', out, out] });
    children.push(child);
    return child;
  };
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
  launch('nginx', ['-p', runDir, '-c', conf, '-e', 'stderr', '-g', 'daemon off;'], 'nginx.log');
  await until(`nginx on port ${port}`, () => canConnect(port));
  return stack;
}
