// The two screens (join form, game) and what the page says about the game: banner, heads-up line, buttons.
import { game } from './state.js';

export const $ = (id) => document.getElementById(id);

const BANNERS = {
  join: '',
  joining: 'Joining…',
  connecting: 'Connecting…',
  reconnecting: 'The connection to the server was lost. Reconnecting…',
  waiting: 'Press Enter to start',
  playing: '',
  levelComplete: 'Level complete – press Enter for the next maze',
};

export function setStatus(status, reason = '') {
  game.status = status;
  game.closeReason = reason;
  if (status === 'playing' || status === 'join') game.notice = '';
  const banner = status === 'closed' ? reason : BANNERS[status];
  $('banner').textContent = game.notice ? `${game.notice} ${banner}` : banner;
  $('reconnect').hidden = status !== 'closed';
  $('actions').hidden = status === 'join';
  updateHud();
}

export function updateHud() {
  const shown = game.pid & 0xffff;
  $('who').textContent = game.pid ? `Player ${game.pid}` + (shown !== game.pid ? ` (seen as ${shown})` : '') : '';
  const own = game.status === 'playing' && game.view ? game.view.own : null;
  $('lap').textContent = own ? (own.looped ? 'second lap' : 'first lap') : '';
  $('levels').textContent = game.pid ? `levels finished: ${game.levels}` : '';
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
