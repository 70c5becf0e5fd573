// The two screens (join form, game), the ending, and what the page says about the game: banner, heads-up
// line, buttons. The words follow the device (device.js): keys where there is a keyboard, the touch pad's
// buttons where there is a touch screen, both where both.
import { game } from './state.js';
import { device } from './device.js';

export const $ = (id) => document.getElementById(id);

// "Press Enter", "Tap Start" or "Press Enter or tap Start", as fits the device.
function startWords() {
  const { touch, keys } = device();
  return touch && keys ? 'Press Enter or tap Start' : touch ? 'Tap Start' : 'Press Enter';
}

function bannerText() {
  switch (game.status) {
    case 'joining': return 'Joining…';
    case 'connecting': return 'Connecting…';
    case 'reconnecting': return 'Connection lost, reconnecting…';
    case 'waiting': return `${startWords()} to play`;
    case 'levelComplete': {
      const start = startWords();
      return `Level complete – ${start[0].toLowerCase()}${start.slice(1)} for the next maze`;
    }
    case 'closed': return game.closeReason;
    default: return '';  // join, playing, finished
  }
}

// The banner and the buttons' hints, again when the device turns out to have other means (a key pressed on
// a phone, say).
export function sayWords() {
  const banner = bannerText();
  $('banner').textContent = game.notice ? `${game.notice} ${banner}` : banner;
  const { keys } = device();
  $('map-toggle').title = keys ? 'Tab' : '';
}

export function setStatus(status, reason = '') {
  game.status = status;
  game.closeReason = reason;
  if (status === 'playing' || status === 'join') game.notice = '';
  sayWords();
  $('reconnect').hidden = status !== 'closed';
  $('actions').hidden = status === 'join';
  showEnding(status === 'finished' ? game.ending : null);
  updateHud();
}

// The player's id as the page shows it: its two 16-bit halves, so the number the player picked (the low
// half) is there to be seen; the id in full in the tooltip.
export function idText(pid) {
  return `${pid >>> 16}-${pid & 0xffff}`;
}

export function updateHud() {
  const pid = game.pid;
  $('who').textContent = pid ? `Player ${pid & 0xffff}` : '';
  $('pid').textContent = pid ? `id ${idText(pid)}` : '';
  $('pid').title = pid ? `Your player id is ${pid}. The others see you as ${pid & 0xffff}.` : '';
  const own = game.status === 'playing' && game.view ? game.view.own : null;
  $('lap').textContent = own ? (own.looped ? 'second lap' : 'first lap') : '';
  const maze = game.mazes ? Math.min(game.levels + 1, game.mazes) : game.levels + 1;
  const where = game.status === 'finished' ? 'campaign complete'
    : game.mazes ? `maze ${maze} of ${game.mazes}` : `maze ${maze}`;
  $('levels').textContent = pid ? where : '';
}

// 65 s as "1 min 05 s", an hour and more as "1 h 02 min".
export function longTime(ms) {
  const s = Math.round(ms / 1000);
  const pad = (v) => String(v).padStart(2, '0');
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${pad(s % 60)} s`;
  return `${Math.floor(s / 3600)} h ${pad(Math.floor(s / 60) % 60)} min`;
}

// 65 s as "1:05".
function shortTime(ms) {
  const s = Math.round(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// The end of the campaign: the mazes done, the time they took, and a way to play again. ending:
// { times, mazes } (mazes 0 when the server's counters never said) or null to hide it.
function showEnding(ending) {
  const panel = $('ending');
  const shown = ending !== null;
  if (!shown) {
    panel.hidden = true;
    return;
  }
  const { times, mazes } = ending;
  const all = mazes || times.length;
  const total = times.reduce((sum, t) => sum + t, 0);
  const played = times.length === 1 ? 'The last one, played in this browser, took'
    : `The last ${times.length}, played in this browser, took`;
  $('ending-summary').textContent = times.length >= all
    ? `You found the way out of all ${all} mazes in ${longTime(total)} of play.`
    : `You found the way out of all ${all} mazes. ${played} ${longTime(total)} of play.`;
  const list = $('ending-times');
  list.replaceChildren(...times.map((t, i) => {
    const item = document.createElement('li');
    item.textContent = `Maze ${all - times.length + i + 1}: ${shortTime(t)}`;
    return item;
  }));
  list.hidden = times.length === 0;
  const wasHidden = panel.hidden;
  panel.hidden = false;
  if (wasHidden) $('play-again').focus();
}

export function showJoin(message = '') {
  $('game').hidden = true;
  $('join').hidden = false;
  $('join-error').textContent = message;
  $('join-number').value = String(1 + Math.floor(Math.random() * 65535));
  setStatus('join');
}

export function showGame() {
  $('join').hidden = true;
  $('game').hidden = false;
  if (document.activeElement instanceof HTMLElement) document.activeElement.blur();  // Space must not press a button
}
