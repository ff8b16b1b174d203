// The sign-in screen and, on a centre without accounts, the form that
// creates its first administrator.
import { useEffect, useState } from "preact/hooks";
import { wendrelApi } from "../api/api";
import { errorText, setToken } from "../api/client";
import type { SessionUser } from "../api/types";
import { centreVersion } from "../state/fleet";

// The checks made before anything is sent; "" when the form may be sent.
export function signInProblem(
  bootstrap: boolean,
  username: string,
  password: string,
  confirm: string,
): string {
  if (username.trim() === "" || password === "") return "Enter a username and password.";
  if (bootstrap) {
    if ([...password].length < 8) return "Choose a password of at least 8 characters.";
    if (password !== confirm) return "The passwords do not match.";
  }
  return "";
}

interface Props {
  bootstrap: boolean;
  directory: boolean;
  notice: string;
  onSignedIn(user: SessionUser): void;
}

export function SignIn({ bootstrap, directory, notice, onSignedIn }: Props) {
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [version, setVersion] = useState("");

  useEffect(() => {
    wendrelApi
      .health()
      .then((h) => setVersion(centreVersion(h)))
      .catch(() => setVersion("unknown"));
  }, []);

  async function submit(e: Event) {
    e.preventDefault();
    const problem = signInProblem(bootstrap, username, password, confirm);
    if (problem) {
      setError(problem);
      return;
    }
    setBusy(true);
    setError("");
    try {
      const call = bootstrap ? wendrelApi.bootstrap : wendrelApi.login;
      const reply = await call(username.trim(), password);
      setToken(reply.token);
      onSignedIn(reply.user);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  const hint = bootstrap
    ? "No account exists yet. Create the first administrator: this local account stays the way in after a directory is added."
    : directory
      ? "Sign in with your directory account (user@domain or DOMAIN\\user), or with a local account."
      : "Sign in with your local account.";

  return (
    <div class="screen center signin" data-screen={bootstrap ? "bootstrap" : "signin"}>
      <form class="signin-card" onSubmit={submit} noValidate>
        <img src="/icon.png" alt="" class="emblem" />
        <h1 class="wordmark">Wendrel</h1>
        <p class="subtitle">{bootstrap ? "First administrator" : "Sign in to the centre"}</p>
        {notice && <p class="note">{notice}</p>}
        <p class="hint">{hint}</p>
        <label class="field">
          <span>Username</span>
          <input
            name="username"
            autoComplete="username"
            value={username}
            onInput={(e) => setUsername(e.currentTarget.value)}
            autoFocus
          />
        </label>
        <label class="field">
          <span>Password</span>
          <input
            name="password"
            type="password"
            autoComplete={bootstrap ? "new-password" : "current-password"}
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
        </label>
        {bootstrap && (
          <label class="field">
            <span>Confirm password</span>
            <input
              name="confirm"
              type="password"
              autoComplete="new-password"
              value={confirm}
              onInput={(e) => setConfirm(e.currentTarget.value)}
            />
          </label>
        )}
        {error && (
          <p class="err" role="alert">
            {error}
          </p>
        )}
        <button type="submit" class="btn primary wide" disabled={busy}>
          {bootstrap ? "Create administrator" : "Sign in"}
        </button>
        <p class="version">Centre version {version || "…"}</p>
      </form>
    </div>
  );
}
