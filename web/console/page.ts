// The console page's glue over the Guacamole client library: the lock
// guard, the host credential prompt, connect and teardown under a
// generation counter, reconnects, the panels, input and the toolbar. The
// decisions live in the small modules beside it.
import { CTRL_ALT_DEL, CTRL_V, PASTE_DELAY_MS, type KeyEvent } from "./keys";
import { ButtonTracker, fitScale, remotePoint, wheelStates, type MouseState } from "./mouse";
import * as text from "./panels";
import { GAVE_UP_STATUS, attemptsAfterSession, nextAttempt, reconnectingStatus } from "./reconnect";
import {
  TOOLBAR_HEIGHT,
  apiBase,
  consoleTarget,
  lockURL,
  pageTitle,
  requestedSize,
  socketURL,
  targetLabel,
  type ConsoleKind,
} from "./url";

// What the page uses of the library, typed loosely.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Guac = any;

declare global {
  interface Window {
    Guacamole?: Guac;
  }
}

const TOKEN_KEY = "wendrel.token";
const DEBUG_KEY = "wendrel.console.debug";
const CLIP_TIP_KEY = "wendrel.console.clipTipSeen.v2";
const OLD_CLIP_TIP_KEY = "wendrel.console.clipTipSeen";
const HOLDER_POLL_MS = 15_000;
const ASK_POLL_MS = 3_000;
const POWER_WATCH_MS = 4_000;
const CLIP_TIP_MS = 12_000;
const CLIP_NOTE_MS = 4_000;

interface LockState {
  held: boolean;
  user?: string;
  mine: boolean;
  since: string;
  heldFor?: string;
  requestBy?: string;
  declined?: boolean;
  reserved?: boolean;
}

const $ = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;

function storedToken(): string {
  try {
    return localStorage.getItem(TOKEN_KEY) ?? "";
  } catch {
    return "";
  }
}

export function start(): void {
  const params = new URLSearchParams(location.search);
  const { kind, name } = consoleTarget(params);
  const base = apiBase(params.get("api"), location.href, location.origin);
  const urlToken = params.get("token") ?? "";
  new ConsolePage(kind, name, base, urlToken).start();
}

class ConsolePage {
  private generation = 0;
  private attempts = 0;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private manualClose = false;
  private connectedAt: number | null = null;
  private lastError = "";
  private credential: { username: string; password: string; domain: string } | null = null;
  private promptShown = false;
  private asking = false;

  private client: Guac = null;
  private keyboard: Guac = null;
  private state = 0;
  private frames = 0;
  private holderPoll: ReturnType<typeof setInterval> | null = null;
  private askPoll: ReturnType<typeof setInterval> | null = null;
  private powerWatch: ReturnType<typeof setInterval> | null = null;
  private buttons = new ButtonTracker();
  private lastInput = "";
  private clicks = 0;
  private lastClick = "";
  private debug = false;
  private detach: (() => void)[] = [];

  constructor(
    private readonly kind: ConsoleKind,
    private readonly name: string,
    private readonly base: string,
    private readonly urlToken: string,
  ) {}

  // ---- start ----

  start(): void {
    try {
      localStorage.removeItem(OLD_CLIP_TIP_KEY);
      this.debug = localStorage.getItem(DEBUG_KEY) === "1";
    } catch {
      // no storage: defaults
    }
    document.title = pageTitle(this.kind, this.name);
    $("target").textContent = targetLabel(this.kind, this.name);
    document.body.dataset.kind = this.kind;
    if (this.kind === "host") {
      $("badge").hidden = false;
      for (const id of ["btn-start", "btn-stop", "btn-restart"]) $(id).hidden = true;
    } else {
      $("btn-clip").hidden = true;
    }
    this.wireToolbar();
    document.addEventListener("contextmenu", (e) => e.preventDefault());
    window.addEventListener("resize", () => this.fit());
    window.addEventListener("pagehide", () => {
      this.manualClose = true;
      this.teardown();
    });
    if (this.kind === "host") this.wireClipboard();

    if (!window.Guacamole) {
      this.status("guacamole failed to load", "bad");
      this.message("Console library failed to load.");
      return;
    }
    if (!this.name) {
      this.status(this.kind === "vm" ? "no VM" : "no host", "bad");
      this.message(this.kind === "vm" ? "No VM specified." : "No host specified.");
      return;
    }
    void this.lockGuard().then((free) => {
      if (free) this.proceed();
    });
  }

  // A VM connects; a host console asks for its credential once.
  private proceed(): void {
    if (this.kind === "host" && !this.credential) {
      this.showPrompt();
      return;
    }
    void this.connect();
  }

  // ---- calls to the centre ----

  private async call(method: string, url: string, body?: unknown): Promise<Response | null> {
    const headers: Record<string, string> = {};
    const token = storedToken();
    if (token) headers.Authorization = `Bearer ${token}`;
    if (body !== undefined) headers["Content-Type"] = "application/json";
    try {
      return await fetch(url, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    } catch {
      return null;
    }
  }

  // The reply's JSON, or null for no answer (a failed call, a non-2xx
  // status, an unreadable body).
  private async json<T>(method: string, url: string, body?: unknown): Promise<T | null> {
    const res = await this.call(method, url, body);
    if (!res || !res.ok) return null;
    try {
      return (await res.json()) as T;
    } catch {
      return null;
    }
  }

  private lockState(): Promise<LockState | null> {
    return this.json<LockState>("GET", lockURL(this.base, this.kind, this.name));
  }

  // The VM's reported power state; "" when unknown.
  private async powerState(): Promise<string> {
    const vm = await this.json<{ status?: { powerState?: string } }>(
      "GET",
      `${this.base}/api/v1/vms/${encodeURIComponent(this.name)}`,
    );
    return vm?.status?.powerState ?? "";
  }

  private async ticket(): Promise<string> {
    if (!this.credential) return "";
    const reply = await this.json<{ ticket?: string }>(
      "POST",
      `${this.base}/api/v1/hosts/${encodeURIComponent(this.name)}/console/credential`,
      this.credential,
    );
    return reply?.ticket ?? "";
  }

  // ---- the lock guard ----

  // True when the console may be opened: free (or no answer), this user's,
  // or reserved for this user. Otherwise shows who holds it.
  private async lockGuard(): Promise<boolean> {
    const st = await this.lockState();
    if (st && st.held && !st.mine && !st.reserved) {
      this.showHeld(st);
      return false;
    }
    return true;
  }

  private showHeld(st: LockState): void {
    this.teardown();
    const holder = st.user ?? "";
    this.hidePanels();
    $("held-title").textContent = text.heldTitle(holder);
    $("held-text").textContent = text.heldText(this.kind, st.heldFor);
    $("held-ask").textContent = text.askLabel(holder);
    $("held-ask").hidden = false;
    $("held-take").textContent = text.TAKE_LABEL;
    $("held-note").textContent = "";
    $("held").hidden = false;
    this.status(text.heldStatus(holder), "warn");
    const gen = this.generation;
    $("held-ask").onclick = () => void this.ask(holder, gen);
    $("held-take").onclick = () => void this.take();
  }

  private async ask(holder: string, gen: number): Promise<void> {
    if (this.asking) return;
    this.asking = true;
    $("held-note").textContent = text.ASKING_NOTE;
    const reply = await this.json<{ asked: boolean; state: LockState }>(
      "POST",
      lockURL(this.base, this.kind, this.name, "request"),
    );
    if (gen !== this.generation) return;
    if (reply && reply.asked === false) {
      this.asking = false;
      this.leaveHeld();
      return;
    }
    $("held-note").textContent = text.waitingNote(holder);
    $("held-ask").hidden = true;
    this.stopAskPoll();
    this.askPoll = setInterval(async () => {
      const st = await this.lockState();
      if (gen !== this.generation || !st) return;
      if (!st.held || st.reserved) {
        this.stopAskPoll();
        this.asking = false;
        this.leaveHeld();
      } else if (st.declined) {
        this.stopAskPoll();
        this.asking = false;
        $("held-note").textContent = text.declinedNote(holder);
        $("held-ask").hidden = false;
      } else if (!st.requestBy) {
        this.stopAskPoll();
        this.asking = false;
        $("held-note").textContent = text.noAnswerNote(holder);
        $("held-ask").hidden = false;
      }
    }, ASK_POLL_MS);
  }

  private async take(): Promise<void> {
    $("held-note").textContent = text.TAKING_NOTE;
    this.stopAskPoll();
    await this.call("POST", lockURL(this.base, this.kind, this.name, "takeover"));
    this.leaveHeld();
  }

  private leaveHeld(): void {
    $("held").hidden = true;
    this.attempts = 0;
    this.lastError = "";
    this.manualClose = false;
    this.proceed();
  }

  private stopAskPoll(): void {
    if (this.askPoll) clearInterval(this.askPoll);
    this.askPoll = null;
  }

  // ---- the host credential prompt ----

  private showPrompt(): void {
    if (this.promptShown) return;
    this.promptShown = true;
    this.hidePanels();
    $("prompt-host").textContent = this.name;
    $("prompt").hidden = false;
    this.status("waiting for credentials");
    const submit = () => {
      const username = ($("prompt-user") as HTMLInputElement).value.trim();
      const password = ($("prompt-pass") as HTMLInputElement).value;
      const domain = ($("prompt-domain") as HTMLInputElement).value.trim();
      if (!username || !password) {
        $("prompt-note").textContent = text.CREDENTIALS_REQUIRED;
        return;
      }
      // Held in memory for this page only.
      this.credential = { username, password, domain };
      $("prompt").hidden = true;
      void this.connect();
    };
    $("prompt-go").onclick = submit;
    for (const id of ["prompt-user", "prompt-pass", "prompt-domain"]) {
      $(id).onkeydown = (e) => {
        if ((e as KeyboardEvent).key === "Enter") submit();
      };
    }
    ($("prompt-user") as HTMLInputElement).focus();
  }

  // ---- connect and teardown ----

  private async connect(): Promise<void> {
    this.disarm();
    this.teardown();
    const gen = ++this.generation;
    this.status("Connecting…");
    const size = requestedSize(window.innerWidth, window.innerHeight);
    const token = storedToken() || this.urlToken;
    let ticket: string | undefined;
    if (this.kind === "host") {
      ticket = await this.ticket();
      if (gen !== this.generation) return;
      if (!ticket) {
        this.lastError = text.NO_TICKET_ERROR;
        this.status(`console error: ${this.lastError}`, "bad");
        this.message(text.NO_TICKET_MESSAGE);
        return;
      }
    }
    const G = window.Guacamole;
    const tunnel = new G.WebSocketTunnel(socketURL(this.base, this.kind, this.name, size, token, ticket));
    const client = new G.Client(tunnel);
    this.client = client;
    this.state = 0;
    this.frames = 0;
    const display = client.getDisplay();
    const screen = $("screen");
    screen.replaceChildren(display.getElement());

    const onError = (status: { code?: number; message?: string }) => {
      if (gen !== this.generation) return;
      const what = status?.message || (status?.code !== undefined ? String(status.code) : "");
      this.lastError = what ? `console error: ${what}` : "console error";
      this.status(this.lastError, "bad");
    };
    tunnel.onerror = onError;
    client.onerror = onError;
    // The client library leaves its own state alone when the socket closes
    // under it (guacd or the centre ended the session): that is the
    // session's end all the same. A disconnect the client began itself has
    // already moved it to disconnecting.
    tunnel.onstatechange = (state: number) => {
      if (gen !== this.generation || this.client !== client) return;
      if (state === G.Tunnel.State.CLOSED && this.state !== 4 && this.state !== 5) this.onState(5);
    };
    client.onstatechange = (state: number) => {
      if (gen !== this.generation) return;
      this.onState(state);
    };
    client.onsync = () => {
      if (gen !== this.generation) return;
      this.frames++;
      this.readout();
    };
    display.onresize = () => this.fit();
    if (this.kind === "host") {
      client.onclipboard = (stream: Guac, mimetype: string) => this.receiveClipboard(stream, mimetype);
    }
    this.attachInput(display.getElement(), client);
    client.connect("");
    screen.focus();
  }

  private onState(state: number): void {
    this.state = state;
    const name = text.STATE_NAMES[state] ?? String(state);
    if (state === 3) {
      this.connectedAt = Date.now();
      this.lastError = "";
      this.hideMessage();
      $("off").hidden = true;
      this.status(name, "good");
      this.startHolderPoll();
      this.sendMouse({ x: 0, y: 0, left: false, middle: false, right: false, up: false, down: false });
      if (this.kind === "host") this.showClipTip();
      this.fit();
      return;
    }
    if (state === 4 || state === 5) {
      // A disconnect that came with an error keeps the error shown.
      if (!this.lastError) this.status(name, "warn");
    } else {
      this.status(name);
    }
    if (state === 5) {
      this.stopHolderPoll();
      this.attempts = attemptsAfterSession(this.attempts, this.connectedAt, Date.now());
      this.connectedAt = null;
      void this.reconnect();
    }
  }

  private teardown(): void {
    this.stopHolderPoll();
    for (const off of this.detach) off();
    this.detach = [];
    if (this.keyboard) {
      this.keyboard.onkeydown = null;
      this.keyboard.onkeyup = null;
      this.keyboard.reset?.();
      this.keyboard = null;
    }
    const client = this.client;
    this.client = null;
    if (client) {
      client.onstatechange = null;
      client.onerror = null;
      client.onsync = null;
      client.onclipboard = null;
      try {
        client.disconnect();
      } catch {
        // already gone
      }
    }
    $("screen").replaceChildren();
    this.state = 0;
  }

  private disarm(): void {
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }

  // ---- reconnect ----

  private async reconnect(): Promise<void> {
    if (this.manualClose || this.retryTimer) return;
    const gen = this.generation;
    const dropped = () => gen !== this.generation || this.manualClose || this.retryTimer !== null;
    if (this.kind === "vm") {
      const power = await this.powerState();
      if (dropped()) return;
      if (power && power !== "Running") {
        this.status(power.toLowerCase(), "warn");
        this.showPoweredOff(power);
        return;
      }
    }
    const free = await this.lockGuard();
    if (!free || dropped()) return;
    const next = nextAttempt(this.attempts);
    this.attempts = next.attempt;
    if (next.giveUp) {
      this.status(GAVE_UP_STATUS, "bad");
      this.message(this.lastError || "Disconnected.");
      return;
    }
    this.status(reconnectingStatus(this.lastError), this.lastError ? "bad" : "warn");
    if (this.lastError) this.message(this.lastError);
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (gen === this.generation && !this.manualClose) void this.connect();
    }, next.delay);
  }

  // ---- the powered-off panel ----

  private showPoweredOff(state: string): void {
    this.teardown();
    this.hidePanels();
    $("off-title").textContent = text.poweredOffTitle(state);
    $("off-text").textContent = text.poweredOffText(state);
    $("off-note").textContent = "";
    $("off").hidden = false;
    $("off-start").onclick = () => {
      $("off-note").textContent = "Starting…";
      void this.call("POST", `${this.base}/api/v1/vms/${encodeURIComponent(this.name)}/power`, {
        action: "start",
      });
    };
    this.stopPowerWatch();
    const gen = this.generation;
    this.powerWatch = setInterval(async () => {
      const power = await this.powerState();
      if (gen !== this.generation || power !== "Running") return;
      this.stopPowerWatch();
      $("off").hidden = true;
      this.status("starting…");
      this.attempts = 0;
      this.lastError = "";
      void this.connect();
    }, POWER_WATCH_MS);
  }

  private stopPowerWatch(): void {
    if (this.powerWatch) clearInterval(this.powerWatch);
    this.powerWatch = null;
  }

  // ---- the holder's poll and the hand-over bar ----

  private startHolderPoll(): void {
    this.stopHolderPoll();
    const gen = this.generation;
    this.holderPoll = setInterval(async () => {
      const st = await this.lockState();
      if (gen !== this.generation) return;
      if (st && st.mine && st.requestBy) {
        const requester = st.requestBy;
        $("handover-text").textContent = text.handoverText(requester);
        $("handover").hidden = false;
        $("handover-give").onclick = () => {
          this.manualClose = true;
          $("handover").hidden = true;
          void this.call("POST", lockURL(this.base, this.kind, this.name, "respond", "&accept=true"));
          this.disarm();
          this.teardown();
          this.generation++;
          this.status(text.HANDED_OVER_STATUS, "warn");
          this.message(text.HANDED_OVER_MESSAGE);
        };
        $("handover-keep").onclick = () => {
          $("handover").hidden = true;
          void this.call("POST", lockURL(this.base, this.kind, this.name, "respond", "&accept=false"));
        };
      } else {
        $("handover").hidden = true;
      }
    }, HOLDER_POLL_MS);
  }

  private stopHolderPoll(): void {
    if (this.holderPoll) clearInterval(this.holderPoll);
    this.holderPoll = null;
    $("handover").hidden = true;
  }

  // ---- input ----

  private attachInput(element: HTMLElement, client: Guac): void {
    const screen = $("screen");
    const G = window.Guacamole;
    // Bound to the screen, not the document, so the clipboard box and the
    // browser's own shortcuts keep working.
    const keyboard = new G.Keyboard(screen);
    keyboard.onkeydown = (keysym: number) => {
      client.sendKeyEvent(1, keysym);
      this.input(`key down 0x${keysym.toString(16)}`);
      return true;
    };
    keyboard.onkeyup = (keysym: number) => {
      client.sendKeyEvent(0, keysym);
      this.input(`key up 0x${keysym.toString(16)}`);
    };
    this.keyboard = keyboard;

    const display = client.getDisplay();
    const at = (e: MouseEvent) =>
      remotePoint(e.clientX, e.clientY, element.getBoundingClientRect(), display.getWidth(), display.getHeight());
    let last = { x: 0, y: 0 };
    const move = (e: MouseEvent) => {
      const p = at(e);
      if (!p) return;
      last = p;
      this.buttons.move(e.buttons);
      this.sendMouse(this.buttons.state(p.x, p.y));
    };
    const down = (e: MouseEvent) => {
      screen.focus();
      const p = at(e);
      if (!p) return;
      e.preventDefault();
      last = p;
      this.buttons.press(e.button);
      this.clicks++;
      this.lastClick = `button ${e.button} mask ${e.buttons}`;
      this.sendMouse(this.buttons.state(p.x, p.y));
    };
    // A release anywhere in the window clears the button.
    const up = (e: MouseEvent) => {
      this.buttons.release(e.button);
      const p = at(e) ?? last;
      this.sendMouse(this.buttons.state(p.x, p.y));
    };
    const wheel = (e: WheelEvent) => {
      e.preventDefault();
      const p = at(e) ?? last;
      for (const s of wheelStates(e.deltaY, this.buttons.state(p.x, p.y))) this.sendMouse(s);
    };
    element.addEventListener("mousemove", move);
    element.addEventListener("mousedown", down);
    window.addEventListener("mouseup", up);
    element.addEventListener("wheel", wheel, { passive: false });
    this.detach.push(() => {
      element.removeEventListener("mousemove", move);
      element.removeEventListener("mousedown", down);
      window.removeEventListener("mouseup", up);
      element.removeEventListener("wheel", wheel);
    });
  }

  private sendMouse(s: MouseState): void {
    if (!this.client) return;
    this.client.sendMouseState(new window.Guacamole.Mouse.State(s));
    this.input(
      `mouse ${s.x},${s.y}${s.left ? " L" : ""}${s.middle ? " M" : ""}${s.right ? " R" : ""}${s.up ? " up" : ""}${s.down ? " down" : ""}`,
    );
  }

  private sendKeys(keys: KeyEvent[]): void {
    if (!this.client) return;
    for (const [pressed, keysym] of keys) this.client.sendKeyEvent(pressed, keysym);
  }

  private input(what: string): void {
    this.lastInput = what;
    if (this.debug) this.readout();
  }

  // ---- display ----

  private fit(): void {
    const display = this.client?.getDisplay();
    if (!display) return;
    display.scale(fitScale(window.innerWidth, window.innerHeight, display.getWidth(), display.getHeight(), TOOLBAR_HEIGHT));
  }

  private readout(): void {
    const display = this.client?.getDisplay();
    const parts = [
      text.STATE_NAMES[this.state] ?? String(this.state),
      `${display?.getWidth() ?? 0}×${display?.getHeight() ?? 0}`,
      `${this.frames} frames`,
    ];
    if (this.debug) {
      parts.push(this.lastInput || "no input");
      parts.push(`${this.clicks} clicks${this.lastClick ? ` (${this.lastClick})` : ""}`);
    }
    $("readout").textContent = parts.join(" · ");
  }

  private status(message: string, tone: "good" | "warn" | "bad" | "" = ""): void {
    const el = $("status");
    el.textContent = message;
    el.dataset.tone = tone;
  }

  private message(m: string): void {
    $("message").textContent = m;
    $("message").hidden = false;
  }

  private hideMessage(): void {
    $("message").hidden = true;
  }

  private hidePanels(): void {
    for (const id of ["held", "off", "prompt"]) $(id).hidden = true;
    this.hideMessage();
  }

  // ---- toolbar ----

  private wireToolbar(): void {
    $("btn-cad").onclick = () => this.sendKeys(CTRL_ALT_DEL);
    for (const action of ["start", "stop", "restart"]) {
      $(`btn-${action}`).onclick = async () => {
        if (!window.confirm(text.powerConfirm(action, this.name))) return;
        this.status(text.powerStatus(action));
        const res = await this.call("POST", `${this.base}/api/v1/vms/${encodeURIComponent(this.name)}/power`, {
          action,
        });
        this.status(text.powerStatus(action, res === null ? null : res.ok ? true : res.status));
      };
    }
    $("btn-full").onclick = () => {
      if (document.fullscreenElement) void document.exitFullscreen();
      else void document.documentElement.requestFullscreen?.();
    };
    const debugButton = $("btn-debug");
    debugButton.classList.toggle("dim", !this.debug);
    debugButton.onclick = () => {
      this.debug = !this.debug;
      try {
        localStorage.setItem(DEBUG_KEY, this.debug ? "1" : "0");
      } catch {
        // not remembered
      }
      debugButton.classList.toggle("dim", !this.debug);
      this.readout();
    };
    $("btn-reconnect").onclick = () => {
      this.manualClose = false;
      this.attempts = 0;
      this.stopPowerWatch();
      this.proceed();
    };
  }

  // ---- clipboard (host consoles) ----

  private wireClipboard(): void {
    const box = $("clip-text") as HTMLTextAreaElement;
    $("btn-clip").onclick = () => {
      $("clip").hidden = !$("clip").hidden;
    };
    $("clip-send").onclick = () => {
      if (!this.client || this.state !== 3) {
        this.clipNote("no session — connect first");
        return;
      }
      this.sendClipboard(box.value);
      $("clip").hidden = true;
      $("screen").focus();
      this.status("pasting…");
      const gen = this.generation;
      setTimeout(() => {
        if (gen !== this.generation) return;
        this.sendKeys(CTRL_V);
        this.status("pasted — if nothing appeared, press Ctrl+V");
      }, PASTE_DELAY_MS);
    };
    // A paste anywhere outside the session goes to its clipboard as is.
    document.addEventListener("paste", (e) => {
      if ((e.target as Node | null) && $("screen").contains(e.target as Node)) return;
      if (e.target === box) return;
      const pasted = e.clipboardData?.getData("text/plain") ?? "";
      if (!pasted || !this.client || this.state !== 3) return;
      box.value = pasted;
      this.sendClipboard(pasted);
      this.status("clipboard sent — press Ctrl+V");
    });
    $("cliptip-ok").onclick = () => this.hideClipTip();
  }

  private sendClipboard(value: string): void {
    const G = window.Guacamole;
    const writer = new G.StringWriter(this.client.createClipboardStream("text/plain"));
    writer.sendText(value);
    writer.sendEnd();
  }

  private receiveClipboard(stream: Guac, mimetype: string): void {
    if (!mimetype.startsWith("text/")) return;
    const reader = new window.Guacamole.StringReader(stream);
    let got = "";
    reader.ontext = (t: string) => (got += t);
    reader.onend = () => {
      ($("clip-text") as HTMLTextAreaElement).value = got;
      this.clipNote("received from session");
    };
  }

  private clipNote(note: string): void {
    $("clip-note").textContent = note;
    setTimeout(() => {
      if ($("clip-note").textContent === note) $("clip-note").textContent = "";
    }, CLIP_NOTE_MS);
  }

  private showClipTip(): void {
    try {
      if (localStorage.getItem(CLIP_TIP_KEY) === "1") return;
    } catch {
      return;
    }
    $("cliptip").hidden = false;
    setTimeout(() => this.hideClipTip(), CLIP_TIP_MS);
  }

  private hideClipTip(): void {
    $("cliptip").hidden = true;
    try {
      localStorage.setItem(CLIP_TIP_KEY, "1");
    } catch {
      // shown again next time
    }
  }
}
