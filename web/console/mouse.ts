// Mouse input from browser events, in the remote display's pixels.

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Buttons {
  left: boolean;
  middle: boolean;
  right: boolean;
}

export interface MouseState extends Buttons {
  x: number;
  y: number;
  up: boolean;
  down: boolean;
}

const clamp = (v: number, max: number) => Math.min(Math.max(v, 0), max);

// The remote point under a browser position, from the element's rendered
// rectangle; null when either size is empty.
export function remotePoint(
  clientX: number,
  clientY: number,
  rect: Rect,
  remoteW: number,
  remoteH: number,
): { x: number; y: number } | null {
  if (!(rect.width > 0 && rect.height > 0 && remoteW > 0 && remoteH > 0)) return null;
  return {
    x: clamp(Math.round(((clientX - rect.left) / rect.width) * remoteW), remoteW - 1),
    y: clamp(Math.round(((clientY - rect.top) / rect.height) * remoteH), remoteH - 1),
  };
}

// Which buttons the page believes held, from the events' button numbers
// (0 left, 1 middle, 2 right).
export class ButtonTracker implements Buttons {
  left = false;
  middle = false;
  right = false;

  press(button: number): void {
    this.set(button, true);
  }
  release(button: number): void {
    this.set(button, false);
  }
  // A move whose held-button mask is empty while a button is believed
  // held: it was released where the page could not see; true when that
  // cleared anything.
  move(buttonsMask: number): boolean {
    if (buttonsMask !== 0 || !(this.left || this.middle || this.right)) return false;
    this.clear();
    return true;
  }
  clear(): void {
    this.left = this.middle = this.right = false;
  }
  state(x: number, y: number, up = false, down = false): MouseState {
    return { x, y, left: this.left, middle: this.middle, right: this.right, up, down };
  }

  private set(button: number, on: boolean): void {
    if (button === 0) this.left = on;
    else if (button === 1) this.middle = on;
    else if (button === 2) this.right = on;
  }
}

// One wheel notch: a state with scroll up (the wheel moved away from the
// user) or down, then one with neither.
export function wheelStates(deltaY: number, at: MouseState): MouseState[] {
  if (deltaY === 0) return [];
  const up = deltaY < 0;
  return [
    { ...at, up, down: !up },
    { ...at, up: false, down: false },
  ];
}

// The display's scale to fit the window under the toolbar; 1 when that is
// not a positive finite number.
export function fitScale(width: number, height: number, remoteW: number, remoteH: number, toolbar = 34): number {
  const s = Math.min(width / remoteW, (height - toolbar) / remoteH);
  return Number.isFinite(s) && s > 0 ? s : 1;
}
