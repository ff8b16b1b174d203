// The key sequences the toolbar and the paste send, as [pressed, keysym].

export type KeyEvent = [pressed: 0 | 1, keysym: number];

const CTRL = 0xffe3;
const ALT = 0xffe9;
const DELETE = 0xffff;
const V = 0x76;

export const CTRL_ALT_DEL: KeyEvent[] = [
  [1, CTRL],
  [1, ALT],
  [1, DELETE],
  [0, DELETE],
  [0, ALT],
  [0, CTRL],
];

export const CTRL_V: KeyEvent[] = [
  [1, CTRL],
  [1, V],
  [0, V],
  [0, CTRL],
];

// How long after the clipboard went over the paste is pressed.
export const PASTE_DELAY_MS = 350;
