// The settings node: its index of pages, the Profile page, the link to the
// appliance-recovery program, and an empty frame for every page whose
// screen is still to come.
import { ACCENT_COLOURS } from "../state/appearance";
import { SETTINGS_PAGES } from "../state/nav";
import { ACCENTS, DENSITIES, THEMES, type Tweaks } from "../state/storage";
import type { Session } from "./App";
import { SETTINGS_VIEWS } from "./settings";
import type { Fleet } from "../state/fleet";
import { AgentsPage } from "./fleet/Agents";

export function SettingsIndex({ onSelect }: { onSelect(id: string): void }) {
  return (
    <div class="frame">
      <ul class="page-list">
        {SETTINGS_PAGES.map((p) => (
          <li key={p}>
            <button type="button" class="link-btn" onClick={() => onSelect(`settings:${p}`)}>
              {p}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function SettingsPage({ page, session, fleet }: { page: string; session: Session; fleet?: Fleet }) {
  if (page === "Agents" && fleet) return <AgentsPage fleet={fleet} session={session} />;
  if (page === "Profile") return <Profile session={session} />;
  if (page === "Wendrel Manager") return <Manager />;
  const View = SETTINGS_VIEWS[page];
  if (View) return <View session={session} />;
  return (
    <div class="frame empty" data-frame={`settings:${page}`}>
      <h3 class="section">{page}</h3>
      <p class="muted">Nothing to show here yet.</p>
    </div>
  );
}

// The makers' appliance-recovery program answers on HTTPS port 9444 of the
// host name the console was reached by.
function Manager() {
  const url = `https://${location.hostname}:9444/`;
  return (
    <div class="frame">
      <h3 class="section">Wendrel Manager</h3>
      <p>The appliance's recovery program runs beside the centre and keeps working when the centre does not.</p>
      <a class="btn" href={url} target="_blank" rel="noopener noreferrer" data-action="OpenManager">
        Open {url}
      </a>
    </div>
  );
}

function Profile({ session }: { session: Session }) {
  const t = session.tweaks;
  const set = (change: Partial<Tweaks>) => session.setTweaks({ ...t, ...change });
  return (
    <div class="frame profile">
      <h3 class="section">Signed in</h3>
      {session.user ? (
        <dl class="facts">
          <dt>User</dt>
          <dd class="ident" data-profile="username">
            {session.user.username}
          </dd>
          <dt>Role</dt>
          <dd data-profile="role">{session.role}</dd>
        </dl>
      ) : (
        <p class="note">Authentication is off on this centre: everyone who reaches it acts as an administrator.</p>
      )}

      <h3 class="section">Appearance</h3>
      <div class="choice-list" role="radiogroup" aria-label="Theme">
        {THEMES.map((v) => (
          <label key={v} class="choice">
            <input type="radio" name="theme" value={v} checked={t.theme === v} onChange={() => set({ theme: v })} />
            {v}
          </label>
        ))}
      </div>
      <div class="choice-list" role="radiogroup" aria-label="Accent">
        {ACCENTS.map((v) => (
          <label key={v} class="choice">
            <input type="radio" name="accent" value={v} checked={t.accent === v} onChange={() => set({ accent: v })} />
            <span class="swatch" style={{ background: ACCENT_COLOURS[v] }} />
            {v}
          </label>
        ))}
      </div>
      <div class="choice-list" role="radiogroup" aria-label="Density">
        {DENSITIES.map((v) => (
          <label key={v} class="choice">
            <input type="radio" name="density" value={v} checked={t.density === v} onChange={() => set({ density: v })} />
            {v}
          </label>
        ))}
      </div>
      <label class="check">
        <input type="checkbox" name="monoIds" checked={t.monoIds} onChange={(e) => set({ monoIds: e.currentTarget.checked })} />
        Show identifiers in a monospaced font
      </label>

      {session.authEnabled && (
        <>
          <h3 class="section">Session</h3>
          <button type="button" class="btn" data-action="SignOut" onClick={session.signOut}>
            Sign out
          </button>
        </>
      )}
    </div>
  );
}
