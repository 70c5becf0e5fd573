// What the player plays with, as the browser reports it: a touch screen (the page shows the touch pad and
// says "tap"), keys (the page names them), or both. The media queries tell what pointers there are; a key
// pressed anywhere but in the join form's field shows a keyboard (a phone may have one attached), a touch
// shows a touch screen. The html element carries data-touch and data-keys ("yes" or "no") for the style sheet.

const coarse = matchMedia('(any-pointer: coarse)');
const fine = matchMedia('(any-pointer: fine)');
const hover = matchMedia('(any-hover: hover)');
let keySeen = false;
let touchSeen = false;
const changed = [];

// { touch, keys }: at least one of them is true; a device that reports neither pointer is taken to have keys.
export function device() {
  const touch = coarse.matches || touchSeen;
  return { touch, keys: keySeen || fine.matches || hover.matches || !touch };
}

// fn runs whenever what device() says changes.
export function onDeviceChange(fn) {
  changed.push(fn);
}

function update() {
  const { touch, keys } = device();
  const root = document.documentElement;
  const before = `${root.dataset.touch}/${root.dataset.keys}`;
  root.dataset.touch = touch ? 'yes' : 'no';
  root.dataset.keys = keys ? 'yes' : 'no';
  if (`${root.dataset.touch}/${root.dataset.keys}` !== before) for (const fn of changed) fn();
}

export function installDevice() {
  for (const query of [coarse, fine, hover]) query.addEventListener('change', update);
  // Captured, so no handler that stops the key hides it. A phone's on-screen keyboard types into the join
  // form's field, or reports its keys as "Unidentified": neither is a keyboard to play with.
  document.addEventListener('keydown', (e) => {
    if (keySeen || e.key === 'Unidentified' || e.target instanceof HTMLInputElement) return;
    keySeen = true;
    update();
  }, true);
  document.addEventListener('pointerdown', (e) => {
    if (touchSeen || e.pointerType !== 'touch') return;
    touchSeen = true;
    update();
  }, true);
  update();
}
