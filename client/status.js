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

// While nothing that plays answers: what the page knows of it, and that it is still trying.
function retryText({ reach, next, tries, left }) {
  const what = reach === 'none' ? 'Cannot reach the game.' : 'The game\'s server does not answer.';
  return `${what} Try ${next} of ${tries} in ${Math.ceil(left / 1000)} s…`;
}

function bannerText() {
  if (game.retry && (game.status === 'connecting' || game.status === 'reconnecting')) return retryText(game.retry);
  switch (game.status) {
    case 'joining': return joiningNote || 'Joining…';
    case 'resuming': return '';  // the notice says it: back in, and playing on by itself
    case 'connecting': return 'Connecting…';
    case 'reconnecting':
      return game.restarting ? 'The server is restarting: reconnecting…' : 'Connection lost, reconnecting…';
    case 'waiting': return `${startWords()} to play`;
    case 'levelComplete': {
      const start = startWords();
      return `Level complete – ${start[0].toLowerCase()}${start.slice(1)} for the next maze`;
    }
    case 'closed': return game.closeReason;
    default: return '';  // join, playing, finished
  }
}

// "Press M", "Tap Mark" or "Press M or tap Mark", as fits the device.
function markWords() {
  const { touch, keys } = device();
  return touch && keys ? 'Press M or tap Mark' : touch ? 'Tap Mark' : 'Press M';
}

// The number of mazes in words, as the join screen says it.
const NUMBERS = ['no', 'one', 'two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine', 'ten', 'eleven',
  'twelve'];

// The join screen's few lines of what the game is, with the number of mazes once the counters said it.
function sayAbout() {
  const n = game.mazes;
  const mazes = n === 1 ? 'one maze' : n ? `${NUMBERS[n] ?? n} mazes` : 'mazes';
  $('about-mazes').textContent = `Find the exit of each maze, twice: ${mazes}, each larger than the last.`;
  $('about-others').textContent =
    `The others see you and you see them. ${markWords()} to put a ring around you for them.`;
}

// The banner and the buttons' hints, again when the device turns out to have other means (a key pressed on
// a phone, say).
export function sayWords() {
  sayAbout();
  const banner = bannerText();
  $('banner').textContent = game.notice ? `${game.notice} ${banner}`.trim() : banner;
  const { keys } = device();
  $('map-toggle').title = keys ? 'Tab' : '';
}

let joiningNote = '';

// What the page says while a join waits to be tried again ('' once it is tried), on the join screen and
// over the board (a join the page makes by itself).
export function sayJoining(text) {
  joiningNote = text;
  $('join-error').textContent = text;
  sayWords();
}

export function setStatus(status, reason = '') {
  if (status !== 'joining') joiningNote = '';
  game.status = status;
  game.closeReason = reason;
  if (status === 'join' || (status === 'playing' && !game.noticeHeld)) game.notice = '';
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
  sayAbout();
  const pid = game.pid;
  $('who').textContent = pid ? `Player ${pid & 0xffff}` : '';
  $('pid').textContent = pid ? `id ${idText(pid)}` : '';
  $('pid').title = pid ? `Your player id is ${pid}. The others see you as ${pid & 0xffff}.` : '';
  const own = game.status === 'playing' && game.view ? game.view.own : null;
  $('lap').textContent = own ? (own.looped ? 'second lap' : 'first lap') : '';
  const where = game.status === 'finished' ? 'campaign complete' : whereText(game.levels);
  // The kept players' places on the join screen, once the counters say how many mazes there are.
  for (const button of $('kept-list').querySelectorAll('button:enabled')) {
    button.querySelector('.kept-where').textContent = whereText(Number(button.dataset.levels));
  }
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

// The join screen; number: the number to offer (the one a join just failed for), else a random one.
export function showJoin(message = '', number = '') {
  $('game').hidden = true;
  $('join').hidden = false;
  $('join-error').textContent = message;
  const field = $('join-number');
  field.value = number !== '' ? number : String(1 + Math.floor(Math.random() * 65535));
  setStatus('join');
}

// Where a kept player is: "maze 3 of 7" (or "maze 3" before the counters said how many there are).
function whereText(levels) {
  const maze = game.mazes ? Math.min(levels + 1, game.mazes) : levels + 1;
  return game.mazes ? `maze ${maze} of ${game.mazes}` : `maze ${maze}`;
}

// The players this browser keeps, on the join screen: each one a button to continue as it, but those that
// another tab plays (in busy, a set of pids). pick(pid) continues as one. asking: the other tabs have not
// said yet which they play, and no button can be pressed until they have.
export function listPlayers(kept, busy, pick, asking) {
  const list = $('kept-list');
  list.setAttribute('aria-busy', asking ? 'true' : 'false');
  list.replaceChildren(...kept.map(({ pid, levels }) => {
    const item = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    const elsewhere = busy.has(pid);
    button.disabled = elsewhere || asking;
    button.dataset.pid = String(pid);
    button.dataset.levels = String(levels);
    const name = document.createElement('span');
    name.className = 'kept-name';
    name.textContent = `Continue as ${pid & 0xffff}`;
    const where = document.createElement('span');
    where.className = 'kept-where';
    where.textContent = elsewhere ? 'playing in another tab' : whereText(levels);
    button.append(name, where);
    button.addEventListener('click', () => pick(pid));
    item.append(button);
    return item;
  }));
  $('kept').hidden = kept.length === 0;
  $('join-new').textContent = kept.length ? 'Or a new player: pick a number from 0 to 65535.'
    : 'Pick a number for your player, from 0 to 65535.';
}

export function showGame() {
  $('join').hidden = true;
  $('game').hidden = false;
  if (document.activeElement instanceof HTMLElement) document.activeElement.blur();  // Space must not press a button
}
