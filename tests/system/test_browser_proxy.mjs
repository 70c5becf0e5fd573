// The front proxy with raw sockets: an upgrade that lists keep-alive before Upgrade in its Connection header
// (as some browsers send it) plays through nginx, while the same request straight to the server is refused;
// requests the proxy turns away; the scripts' type; IPv6 where the host has it; the join limit per address.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { parseView } from '../../client/view.js';
import { startStack, until } from '../browser/stack.mjs';

// The example nonce of RFC 6455 and its accept value.
const KEY = 'dGhlIHNhbXBsZSBub25jZQ==';
const ACCEPT = 's3pPLMBiTxaQ9kYGzzhZRbK+xOo=';

// A raw connection that collects everything it receives.
function open(port) {
  const sock = net.connect(port, '127.0.0.1');
  const conn = { sock, data: Buffer.alloc(0), ended: false };
  sock.on('data', (chunk) => { conn.data = Buffer.concat([conn.data, chunk]); });
  sock.on('close', () => { conn.ended = true; });
  sock.on('error', () => { conn.ended = true; });
  return conn;
}

function upgradeRequest(port, target) {
  return `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: keep-alive, Upgrade\r\n` +
    `Upgrade: websocket\r\nSec-WebSocket-Key: ${KEY}\r\nSec-WebSocket-Version: 13\r\n\r\n`;
}

// Client frames are masked; a zero mask keeps the payload readable in logs.
function clientFrame(text) {
  return Buffer.concat([Buffer.from([0x81, 0x80 | text.length, 0, 0, 0, 0]), Buffer.from(text)]);
}

// Server frames from buf: [{ opcode, payload }], and the bytes of an unfinished last frame left over.
function serverFrames(buf) {
  const frames = [];
  let at = 0;
  while (buf.length - at >= 2) {
    let len = buf[at + 1] & 0x7f;
    let head = 2;
    if (len === 126) {
      if (buf.length - at < 4) break;
      len = buf.readUInt16BE(at + 2);
      head = 4;
    }
    if (buf.length - at < head + len) break;
    frames.push({ opcode: buf[at] & 0x0f, payload: buf.subarray(at + head, at + head + len).toString('latin1') });
    at += head + len;
  }
  return frames;
}

async function get(port, target) {
  const res = await fetch(`http://127.0.0.1:${port}${target}`, { headers: { Connection: 'close' } });
  return { status: res.status, body: await res.text() };
}

async function main() {
  const stack = await startStack('browser-proxy');
  const port = stack.port;
  try {
    const joined = await get(port, '/join?canijoinpls=77');
    assert.equal(joined.status, 200);
    const hello = /^Hello, (\d+)$/.exec(joined.body);
    assert.ok(hello, `join reply: ${JSON.stringify(joined.body)}`);
    const pid = Number(hello[1]);
    assert.equal(pid & 0xffff, 77);

    // Straight to the server, the header as the browser wrote it is no upgrade: it closes without a 101.
    const direct = open(50200);
    direct.sock.write(upgradeRequest(50200, `/ws?pid=${pid}`));
    await until('the server to close the direct attempt', () => direct.ended);
    assert.equal(direct.data.length, 0, 'no reply to the unnormalised upgrade');

    // Through the proxy the same request upgrades, with the number the player joined with as the page sends
    // it (a front with several servers routes by it).
    const ws = open(port);
    ws.sock.write(upgradeRequest(port, `/ws?pid=${pid}&n=77`));
    const headEnd = await until('the 101 reply', () => {
      const i = ws.data.indexOf('\r\n\r\n');
      return i >= 0 ? i + 4 : 0;
    });
    const head = ws.data.subarray(0, headEnd).toString('latin1');
    assert.match(head, /^HTTP\/1\.1 101 Switching Protocols\r\n/);
    assert.match(head, new RegExp(`\r\nSec-WebSocket-Accept: ${ACCEPT.replace(/[+/]/g, '\\$&')}\r\n`));
    const frames = () => serverFrames(ws.data.subarray(headEnd));
    await until('the ping after the handshake', () => frames().length >= 1);
    assert.deepEqual(frames()[0], { opcode: 9, payload: '' });

    ws.sock.write(clientFrame('s'));
    const views = await until('view messages after the start', () => {
      const texts = frames().filter((f) => f.opcode === 1).map((f) => parseView(f.payload));
      return texts.length >= 3 && texts;
    });
    for (const view of views) {
      assert.ok(view && view.own, 'a whole view message');
      assert.equal(view.own.id, 77);
      assert.ok(view.own.x >= 3000 && view.own.x <= 3999 && view.own.y >= 3000 && view.own.y <= 3999);
    }
    ws.sock.destroy();

    // What the proxy turns away before it reaches the server.
    const plain = (target) => `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`;
    const refused = [
      ['/ws without an upgrade', plain(`/ws?pid=${pid}`), 426],
      ['/ws with a pid that is no number', upgradeRequest(port, '/ws?pid=1x'), 400],
      ['/join with no number', plain('/join?canijoinpls='), 400],
      ['/join with letters', plain('/join?canijoinpls=abc'), 400],
    ];
    for (const [name, request, status] of refused) {
      const conn = open(port);
      conn.sock.write(request);
      await until(`the reply to ${name}`, () => conn.data.includes('\r\n\r\n'));
      assert.match(conn.data.toString('latin1'), new RegExp(`^HTTP/1\\.1 ${status} `), name);
      conn.sock.destroy();
    }
    for (const target of ['/stats', '/stats?n=77']) {
      const stats = await get(port, target);
      assert.equal(stats.status, 200, target);
      assert.match(stats.body, /^\{"nrooms":7,"nonline":\d+,"nvisitors":[1-9]\d*\}$/, target);
    }

    // The page's scripts are modules, which a browser runs only when they come with a JavaScript type.
    const clientDir = new URL('../../client/', import.meta.url);
    for (const name of fs.readdirSync(clientDir).filter((f) => f.endsWith('.js'))) {
      const res = await fetch(`http://127.0.0.1:${port}/${name}`, { headers: { Connection: 'close' } });
      assert.equal(res.status, 200, name);
      assert.match(res.headers.get('content-type') ?? '', /^(text|application)\/javascript\b/, name);
      assert.equal(await res.text(), fs.readFileSync(new URL(name, clientDir), 'utf8'), name);
    }

    // The front listens on IPv6 too where the host has it (an address in /proc/net/if_inet6), and leaves
    // it out elsewhere so that nginx still starts.
    const inet6 = fs.existsSync('/proc/net/if_inet6') ? fs.readFileSync('/proc/net/if_inet6', 'utf8') : '';
    const conf = fs.readFileSync(path.join(stack.runDir, 'nginx.conf'), 'utf8');
    assert.equal(new RegExp(`listen \\[::\\]:${port}[ ;]`).test(conf), inet6.trim() !== '',
      'an IPv6 listener where the host has IPv6');
    if (/^0{31}1 /m.test(inet6)) {
      const page = await fetch(`http://[::1]:${port}/`, { headers: { Connection: 'close' } });
      assert.equal(page.status, 200, 'the page on [::1]');
      assert.match(await page.text(), /<script type="module" src="game.js">/);
    } else {
      console.log('no ::1 on this host: the IPv6 listener is not reached');
    }

    // Joins per address: plenty for a person and the tests, then 429. Each join above counts too.
    const statuses = [];
    for (let i = 0; i < 40 && !statuses.includes(429); i++) statuses.push((await get(port, `/join?canijoinpls=${i}`)).status);
    const allowed = statuses.filter((s) => s === 200).length;
    assert.ok(statuses.includes(429), `joins are limited (${statuses.length} made)`);
    assert.ok(allowed >= 15, `at least 15 quick joins pass (${allowed} did)`);
    console.log(`proxy test passed; ${allowed + 1} quick joins before the limit`);
  } finally {
    stack.stop();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
