// Keys, the touch pad and the buttons. Direction keys send their letter when pressed and the upper-case
// letter when released; start and mark are single taps; Tab hides and shows the map.
import { game } from './state.js';
import { $, showJoin, showGame } from './status.js';
import { forget } from './storage.js';
import { join, connect, drop, send } from './net.js';
import { drawMap, toggleMap } from './minimap.js';

const DIRECTIONS = {
  ArrowUp: 'u', KeyW: 'u', ArrowDown: 'd', KeyS: 'd', ArrowLeft: 'l', KeyA: 'l', ArrowRight: 'r', KeyD: 'r',
};
const TAPS = { Enter: 's', NumpadEnter: 's', Space: 's', KeyM: 'm' };
const held = new Set();  // codes of direction keys and pad buttons held down

function tap(letter) {
  if (letter === 's' && game.status === 'closed') {
    connect();
    return;
  }
  send(letter);
}

function pressDirection(code, letter) {
  held.add(code);
  send(letter);
}

// Released only when no other key for the same direction is still held (ArrowUp and W, say).
function releaseDirection(code, letter) {
  if (!held.delete(code)) return;
  for (const other of held) if (directionOf(other) === letter) return;
  send(letter.toUpperCase());
}

function directionOf(code) {
  return DIRECTIONS[code] ?? code.slice(4);  // pad buttons are held as "pad:u" and so on
}

export function releaseAll() {
  for (const code of [...held]) releaseDirection(code, directionOf(code));
}

export function installControls() {
  document.addEventListener('keydown', (e) => {
    if (e.target instanceof HTMLInputElement || e.ctrlKey || e.metaKey || e.altKey) return;
    const letter = DIRECTIONS[e.code];
    if (letter) {
      e.preventDefault();
      if (!e.repeat) pressDirection(e.code, letter);
    } else if (TAPS[e.code]) {
      e.preventDefault();
      if (!e.repeat) tap(TAPS[e.code]);
    } else if (e.code === 'Tab' && !e.shiftKey && !$('game').hidden) {
      // Shift+Tab still moves the focus, so the buttons stay in reach of the keyboard.
      e.preventDefault();
      if (!e.repeat) toggleMap();
    }
  });

  document.addEventListener('keyup', (e) => {
    const letter = DIRECTIONS[e.code];
    if (letter) releaseDirection(e.code, letter);
  });

  // A key released while the page has no focus never sends its keyup: stop rather than run on.
  window.addEventListener('blur', releaseAll);

  for (const button of document.querySelectorAll('#pad [data-key]')) {
    const letter = button.dataset.key;
    const code = `pad:${letter}`;
    button.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      button.setPointerCapture(e.pointerId);
      pressDirection(code, letter);
    });
    for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) {
      button.addEventListener(type, () => releaseDirection(code, letter));
    }
  }
  for (const button of document.querySelectorAll('#pad [data-tap]')) {
    button.addEventListener('click', () => tap(button.dataset.tap));
  }

  $('join-form').addEventListener('submit', (e) => {
    e.preventDefault();
    join($('join-number').value.trim());
  });
  $('reconnect').addEventListener('click', () => {
    showGame();
    connect();
  });
  $('new-player').addEventListener('click', () => {
    drop();
    forget();
    game.pid = 0;
    game.view = null;
    game.chart = null;
    drawMap();
    showJoin();
  });
}
