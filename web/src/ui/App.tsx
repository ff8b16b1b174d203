// The console's four screens and the life of a session: auth/me decides
// between sign-in and the console; the console loads the fleet at once and
// every 5 s; a 401 anywhere, or the idle limit, returns to sign-in.
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { wendrelApi } from "../api/api";
import { ApiError, errorText, getApiBase, getToken, setToken, UNAUTH_EVENT } from "../api/client";
import type { AuthMe, SessionUser } from "../api/types";
import { applyTweaks } from "../state/appearance";
import { buildFleet, type Fleet, type Lists } from "../state/fleet";
import { IdleWatch, idleMessage } from "../state/idle";
import { loadWendrelData, newMemo } from "../state/load";
import { allows, refusal, roleOf, type Permission } from "../state/roles";
import { RefreshScheduler } from "../state/scheduler";
import { loadTweaks, saveTweaks, type Tweaks } from "../state/storage";
import { Console } from "./Console";
import { SignIn } from "./SignIn";

type Screen = "connecting" | "unreachable" | "signin" | "bootstrap" | "console";

export const BANNER_MS = 5000;

// What every part of the console may ask of the session.
export interface Session {
  user: SessionUser | null;
  authEnabled: boolean;
  role: ReturnType<typeof roleOf>;
  can(perm: Permission): boolean;
  why(perm: Permission): string;
  // Runs an operator's action: on success the burst of reloads, on failure
  // the red banner. Resolves true when it succeeded.
  act(fn: () => Promise<unknown>): Promise<boolean>;
  // The same for a dialog, which shows a failure itself: resolves to the
  // failure's text, or "" when it succeeded.
  attempt(fn: () => Promise<unknown>): Promise<string>;
  // Opens a dialog when the role allows it, else says why in the banner.
  guard(perm: Permission, open: () => void): void;
  banner(text: string): void;
  signOut(): void;
  tweaks: Tweaks;
  setTweaks(t: Tweaks): void;
  reload(): void;
}

export function App() {
  const [screen, setScreen] = useState<Screen>("connecting");
  const [me, setMe] = useState<AuthMe | null>(null);
  const [user, setUser] = useState<SessionUser | null>(null);
  const [fleet, setFleet] = useState<Fleet | null>(null);
  const [stale, setStale] = useState(false);
  const [loadError, setLoadError] = useState("");
  const [notice, setNotice] = useState("");
  const [bannerText, setBannerText] = useState("");
  const [tweaks, setTweaksState] = useState<Tweaks>(loadTweaks);

  const fleetRef = useRef<Fleet | null>(null);
  const memo = useRef(newMemo());
  const bannerTimer = useRef<ReturnType<typeof setTimeout>>();
  const schedulerRef = useRef<RefreshScheduler<Lists> | null>(null);
  const idleRef = useRef<IdleWatch | null>(null);
  const generation = useRef(0);
  const startRef = useRef<() => Promise<void>>(async () => undefined);

  useEffect(() => applyTweaks(document, tweaks), [tweaks]);

  // How long a load and its render took, for the browser's performance
  // timeline (the e2e suite reads these): from the load's start, and from
  // the lists' arrival, to the rendered screen.
  useEffect(() => {
    if (!fleet) return;
    try {
      performance.measure("wendrel:load+render", "wendrel:load:start");
      performance.measure("wendrel:model+render", "wendrel:model:start");
    } catch {
      // marks already cleared
    }
  }, [fleet]);

  const stopSession = useCallback(() => {
    schedulerRef.current?.stop();
    schedulerRef.current = null;
    idleRef.current?.stop();
    idleRef.current = null;
  }, []);

  const dropData = useCallback(() => {
    fleetRef.current = null;
    memo.current = newMemo();
    setFleet(null);
    setStale(false);
  }, []);

  // The console: loads, polls, and (with authentication) the idle watch.
  const enterConsole = useCallback(
    (authEnabled: boolean) => {
      stopSession();
      setScreen(fleetRef.current ? "console" : "connecting");
      const gen = generation.current;
      const scheduler = new RefreshScheduler<Lists>({
        load: () => {
          performance.mark("wendrel:load:start");
          return loadWendrelData(memo.current);
        },
        loaded: (lists) => {
          if (gen !== generation.current) return;
          performance.mark("wendrel:model:start");
          const next = buildFleet(lists, Date.now(), fleetRef.current ?? undefined);
          fleetRef.current = next;
          setFleet(next);
          setStale(false);
          setScreen("console");
        },
        failed: (err) => {
          if (gen !== generation.current) return;
          if (err instanceof ApiError && err.status === 401) return; // the unauth event handles it
          if (fleetRef.current) {
            setStale(true);
          } else {
            schedulerRef.current?.stop();
            setLoadError(errorText(err));
            setScreen("unreachable");
          }
        },
      });
      schedulerRef.current = scheduler;
      scheduler.start();
      if (authEnabled) {
        const idle = new IdleWatch(window, (minutes) => endSession(idleMessage(minutes)));
        idleRef.current = idle;
        idle.start();
        wendrelApi
          .settings()
          .then((s) => idle.setLimit(s?.idleTimeoutMinutes))
          .catch(() => undefined);
      }
    },
    [stopSession, dropData],
  );

  // Sign-out, by the operator or the idle watch: the centre forgets the
  // session (a failure there changes nothing here), the page its token.
  function endSession(noticeText: string) {
    stopSession();
    generation.current++;
    void wendrelApi.logout().finally(() => {
      setToken("");
      dropData();
      setNotice(noticeText);
      void startRef.current();
    });
  }

  const start = useCallback(async () => {
    const gen = ++generation.current;
    stopSession();
    let m: AuthMe;
    try {
      m = await wendrelApi.me();
    } catch {
      m = { enabled: false };
    }
    if (gen !== generation.current) return;
    setMe(m);
    if (m.enabled && !m.authenticated) {
      if (getToken()) setToken("");
      dropData();
      setUser(null);
      setScreen(m.bootstrap ? "bootstrap" : "signin");
      return;
    }
    setUser(m.enabled ? m.user ?? null : null);
    enterConsole(!!m.enabled);
  }, [stopSession, dropData, enterConsole]);
  startRef.current = start;

  useEffect(() => {
    void start();
    // Every list of a load that meets a lost session raises the event; one
    // return to sign-in answers them all.
    let returning = false;
    const unauth = () => {
      if (returning) return;
      returning = true;
      stopSession();
      dropData();
      void start().finally(() => (returning = false));
    };
    window.addEventListener(UNAUTH_EVENT, unauth);
    return () => {
      window.removeEventListener(UNAUTH_EVENT, unauth);
      stopSession();
    };
  }, []);

  const signedIn = useCallback(
    (u: SessionUser) => {
      setNotice("");
      setUser(u);
      generation.current++;
      enterConsole(true);
    },
    [enterConsole],
  );

  const banner = useCallback((text: string) => {
    setBannerText(text);
    clearTimeout(bannerTimer.current);
    bannerTimer.current = setTimeout(() => setBannerText(""), BANNER_MS);
  }, []);

  const authEnabled = !!me?.enabled;
  const role = roleOf(authEnabled ? user : null);

  const session: Session = useMemo(
    (): Session => ({
      user: authEnabled ? user : null,
      authEnabled,
      role,
      can: (p) => allows(role, p),
      why: (p) => refusal(role, p),
      attempt: async (fn) => {
        try {
          await fn();
          schedulerRef.current?.burst();
          return "";
        } catch (err) {
          return errorText(err);
        }
      },
      act: async (fn) => {
        const failure = await session.attempt(fn);
        if (failure) banner(failure);
        return !failure;
      },
      guard: (p, open) => {
        if (allows(role, p)) open();
        else banner(refusal(role, p));
      },
      banner,
      signOut: () => endSession(""),
      tweaks,
      setTweaks: (t) => {
        saveTweaks(t);
        setTweaksState(t);
      },
      reload: () => void schedulerRef.current?.loadNow(),
    }),
    [authEnabled, user, role, banner, tweaks],
  );

  switch (screen) {
    case "signin":
    case "bootstrap":
      return (
        <SignIn
          bootstrap={screen === "bootstrap"}
          directory={!!me?.directory}
          notice={notice}
          onSignedIn={signedIn}
        />
      );
    case "connecting":
      return (
        <div class="screen center" data-screen="connecting">
          <div class="boot">
            <img src="/icon.png" alt="" class="emblem" />
            <p>Connecting to centre…</p>
          </div>
        </div>
      );
    case "unreachable":
      return (
        <div class="screen center" data-screen="unreachable">
          <div class="boot">
            <img src="/icon.png" alt="" class="emblem" />
            <h1>Cannot reach the centre</h1>
            <p class="mono">{getApiBase()}</p>
            <p class="err" role="alert">
              {loadError}
            </p>
            <button type="button" class="btn primary" data-action="Retry" onClick={() => void start()}>
              Retry
            </button>
          </div>
        </div>
      );
    case "console":
      return fleet ? <Console fleet={fleet} session={session} stale={stale} bannerText={bannerText} /> : null;
  }
}
