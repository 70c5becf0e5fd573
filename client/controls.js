// Keys, the touch pad and the buttons. Direction keys send their letter when pressed and the upper-case
// letter when released; start and mark are single taps; Tab hides and shows the map. A button that has the
// keyboard's focus takes Enter and Space itself, as buttons do, and Tab moves on from it; Escape hands the
// keys back to the game.
import { game } from './state.js';
import { $ } from './status.js';
import { send } from './net.js';
import { joinAs, reconnect, playAgain, newPlayer } from './session.js';
import { toggleMap } from './minimap.js';

const DIRECTIONS = {
  ArrowUp: 'u', KeyW: 'u', ArrowDown: 'd', KeyS: 'd', ArrowLeft: 'l', KeyA: 'l', ArrowRight: 'r', KeyD: 'r',
};
const TAPS = { Enter: 's', NumpadEnter: 's', Space: 's', KeyM: 'm' };
const PRESSES = new Set(['Enter', 'NumpadEnter', 'Space']);  // what presses a focused button
const held = new Set();  // codes of direction keys and pad buttons held down

function tap(letter) {
  if (letter === 's' && game.status === 'closed') reconnect();
  else if (letter === 's' && game.status === 'finished') playAgain();
  else send(letter);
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

// Sends again the direction of every key or pad button still held: the server stops the player when it
// moves it (the exit's move back to the start, a spawn), and the browser repeats no press of a key held.
export function pressHeld() {
  for (const letter of new Set([...held].map(directionOf))) send(letter);
}

export function releaseAll() {
  for (const code of [...held]) releaseDirection(code, directionOf(code));
}

// The last button of the game screen that is shown.
function lastButton() {
  return [...$('game').querySelectorAll('button')].filter((b) => b.getClientRects().length > 0).at(-1);
}

function installPad() {
  for (const button of document.querySelectorAll('.pad [data-key]')) {
    const letter = button.dataset.key;
    const code = `pad:${letter}`;
    button.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      button.setPointerCapture(e.pointerId);
      pressDirection(code, letter);
    });
    for (const type of ['pointerup', 'pointercancel', 'lostpointercapture', 'blur']) {
      button.addEventListener(type, () => releaseDirection(code, letter));
    }
    // Focused, the button moves while Enter or Space is held, as while it is pressed.
    button.addEventListener('keydown', (e) => {
      if (!PRESSES.has(e.code)) return;
      e.preventDefault();
      if (!e.repeat) pressDirection(code, letter);
    });
    button.addEventListener('keyup', (e) => {
      if (PRESSES.has(e.code)) releaseDirection(code, letter);
    });
  }
  for (const button of document.querySelectorAll('.pad [data-tap]')) {
    button.addEventListener('click', () => tap(button.dataset.tap));
  }
}

export function installControls() {
  document.addEventListener('keydown', (e) => {
    if (e.target instanceof HTMLInputElement || e.ctrlKey || e.metaKey || e.altKey) return;
    const onButton = e.target instanceof HTMLButtonElement;
    const letter = DIRECTIONS[e.code];
    if (letter) {
      e.preventDefault();
      if (!e.repeat) pressDirection(e.code, letter);
    } else if (onButton && PRESSES.has(e.code)) {
      // The button's own press.
    } else if (onButton && e.code === 'Escape') {
      e.target.blur();
    } else if (TAPS[e.code]) {
      e.preventDefault();
      if (!e.repeat) tap(TAPS[e.code]);
    } else if (e.code === 'Tab' && !onButton && !$('game').hidden) {
      // From the game, Shift+Tab goes to the last button, wherever the focus was before (the join form, say);
      // from a button, Tab and Shift+Tab move the focus as anywhere.
      e.preventDefault();
      if (e.shiftKey) lastButton()?.focus();
      else if (!e.repeat) toggleMap();
    }
  });

  document.addEventListener('keyup', (e) => {
    const letter = DIRECTIONS[e.code];
    if (letter) releaseDirection(e.code, letter);
  });

  // A key released while the page has no focus never sends its keyup: stop rather than run on.
  window.addEventListener('blur', releaseAll);

  // A button clicked with a pointer lets go of the focus, so Enter and Space go on to start the game; one
  // pressed from the keyboard keeps it, where the keyboard left it.
  $('game').addEventListener('click', (e) => {
    const button = e.target instanceof Element ? e.target.closest('button') : null;
    if (button && e.detail > 0) button.blur();
  });

  installPad();
  $('join-form').addEventListener('submit', (e) => {
    e.preventDefault();
    joinAs($('join-number').value.trim());
  });
  $('reconnect').addEventListener('click', reconnect);
  $('new-player').addEventListener('click', newPlayer);
  $('play-again').addEventListener('click', playAgain);
}
