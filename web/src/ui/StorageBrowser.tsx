// The host storage browser: a dialog over one host's storage roots, to
// look into folders, make and delete folders and files, upload a file
// through the centre, and have the host fetch one from a URL or a share.
// Looking is open to every role; the changes are in the write class.
import { useEffect, useState } from "preact/hooks";
import { wendrelApi } from "../api/api";
import { errorText } from "../api/client";
import type { Session } from "./App";
import { Dialog, Field } from "./kit";
import { CredentialPick, credentialMembers, NO_CREDENTIAL, type CredentialChoice } from "./settings/CredentialPick";
import { ActionButton, Outcome, size } from "./settings/common";
import { Progress, type UploadState } from "./settings/Library";
import { childPath, isRoot, parentPath } from "./storagePaths";

interface Entry {
  name: string;
  isDir: boolean;
  sizeBytes: number;
  modified: string;
}

interface Listing {
  path: string;
  entries: Entry[] | null;
  roots: string[] | null;
}

// The one browser open on the page, opened from any menu.
type Listener = (target: { host: string; path: string } | null) => void;
const listeners = new Set<Listener>();

export function openStorageBrowser(host: string, path = ""): void {
  for (const l of listeners) l({ host, path });
}

// Mounted once in the console; shows the browser when something opens it.
export function StorageBrowserHost({ session }: { session: Session }) {
  const [target, setTarget] = useState<{ host: string; path: string } | null>(null);
  useEffect(() => {
    listeners.add(setTarget);
    return () => void listeners.delete(setTarget);
  }, []);
  if (!target) return null;
  return <StorageBrowser key={target.host} session={session} host={target.host} start={target.path} onClose={() => setTarget(null)} />;
}

export function StorageBrowser({ session, host, start, onClose }: { session: Session; host: string; start: string; onClose(): void }) {
  const [cred, setCred] = useState<CredentialChoice>(NO_CREDENTIAL);
  const [path, setPath] = useState(start);
  const [typed, setTyped] = useState(start);
  const [listing, setListing] = useState<Listing | null>(null);
  const [roots, setRoots] = useState<string[]>([]);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [busy, setBusy] = useState(false);
  const [folderName, setFolderName] = useState("");
  const [fetchURL, setFetchURL] = useState("");
  const [fetchName, setFetchName] = useState("");
  const [deleting, setDeleting] = useState<string | null>(null);
  const [upload, setUpload] = useState<UploadState | null>(null);

  const body = (extra: Record<string, unknown> = {}) => ({ host, ...credentialMembers(cred), ...extra });

  const browse = async (to: string) => {
    setTyped(to);
    setBusy(true);
    setError("");
    setNotice("");
    try {
      const l = (await wendrelApi.storageBrowse(body({ path: to }))) as Listing;
      setListing(l);
      setRoots(l.roots ?? []);
      setPath(l.path);
      setTyped(l.path);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  // The roots answer without the host, so the first look needs no credential.
  useEffect(() => void browse(start), []);

  const change = async (fn: () => Promise<unknown>, done: string) => {
    setError("");
    try {
      await fn();
      await browse(path);
      setNotice(done);
    } catch (err) {
      setError(errorText(err));
    }
  };

  const sendFile = async (file: File) => {
    const state: UploadState = { name: file.name, fraction: 0, error: "", done: false };
    setUpload(state);
    try {
      await wendrelApi.storageUpload(host, folder, file.name, file, (f) => setUpload({ ...state, fraction: f }));
      setUpload({ ...state, fraction: 1, done: true });
      setNotice(`${file.name} is staged; the host's agent fetches it into ${folder}.`);
    } catch (err) {
      setUpload({ ...state, error: errorText(err) });
    }
  };

  const entries = listing?.entries ?? [];
  // Where a new folder, a fetch or an upload goes: the folder field, so
  // that media can be placed while the host itself cannot be browsed.
  const folder = typed.trim();
  const write = session.can("write") ? "" : session.why("write");
  const noFolder = folder === "" && roots.length > 1 ? "Open a folder first." : "";
  return (
    <Dialog title={`Storage of ${host}`} width={900} onClose={onClose} error={error}>
      <div data-storage-browser={host}>
        <CredentialPick value={cred} onChange={setCred} />
        <form
          class="inline-form"
          onSubmit={(e) => {
            e.preventDefault();
            void browse(typed);
          }}
        >
          <Field label="Folder">
            <input name="path" class="mono" value={typed} onInput={(e) => setTyped(e.currentTarget.value)} placeholder={roots[0] ?? ""} />
          </Field>
          <button type="submit" class="btn" data-action="Browse" disabled={busy}>
            Go
          </button>
          <button type="button" class="btn" data-action="Up" disabled={busy || path === ""} onClick={() => void browse(parentPath(path, roots))}>
            Up
          </button>
        </form>
        {notice && <Outcome text={notice} ok />}
        <div class="browser-list">
          <table class="grid" data-table="storage">
            <thead>
              <tr>
                <th>Name</th>
                <th>Size</th>
                <th>Modified</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {listing && entries.length === 0 && (
                <tr>
                  <td colSpan={4} class="muted">
                    This folder is empty.
                  </td>
                </tr>
              )}
              {entries.map((e) => {
                const full = childPath(path, e.name);
                return (
                  <tr key={e.name} data-entry={e.name} class={e.isDir ? "dir" : ""}>
                    <td class="c-entry">
                      {e.isDir ? (
                        <button type="button" class="link-btn" onClick={() => void browse(full)}>
                          {e.name}\
                        </button>
                      ) : (
                        e.name
                      )}
                    </td>
                    <td>{e.isDir ? "" : size(e.sizeBytes)}</td>
                    <td>{e.modified ? new Date(e.modified).toLocaleString() : ""}</td>
                    <td>
                      {!isRoot(full, roots) &&
                        (deleting === full ? (
                          <span class="row-actions">
                            <ActionButton
                              session={session}
                              perm="write"
                              action="ConfirmDelete"
                              kind="danger"
                              onClick={() => {
                                setDeleting(null);
                                void change(() => wendrelApi.storageDelete(body({ path: full })), `Deleted ${full}.`);
                              }}
                            >
                              Delete {e.isDir ? "folder and contents" : "file"}
                            </ActionButton>
                            <button type="button" class="btn small" onClick={() => setDeleting(null)}>
                              Keep
                            </button>
                          </span>
                        ) : (
                          <ActionButton session={session} perm="write" action="DeleteStorage" kind="small" onClick={() => setDeleting(full)}>
                            Delete
                          </ActionButton>
                        ))}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>

        <div class="inline-form">
          <Field label="New folder">
            <input name="folderName" value={folderName} onInput={(e) => setFolderName(e.currentTarget.value)} autoComplete="off" />
          </Field>
          <ActionButton
            session={session}
            perm="write"
            action="MakeFolder"
            disabled={noFolder || undefined}
            onClick={() => void change(() => wendrelApi.storageMkdir(body({ path: folder, name: folderName })), `Created ${folderName.trim()}.`)}
          >
            Make folder
          </ActionButton>
        </div>

        <div class="inline-form">
          <Field label="Fetch from a URL or share">
            <input name="url" value={fetchURL} onInput={(e) => setFetchURL(e.currentTarget.value)} placeholder="https://… or \\server\share\file.iso" />
          </Field>
          <Field label="As (optional)">
            <input name="fetchName" value={fetchName} onInput={(e) => setFetchName(e.currentTarget.value)} />
          </Field>
          <ActionButton
            session={session}
            perm="write"
            action="FetchToStorage"
            disabled={noFolder || undefined}
            onClick={async () => {
              setError("");
              try {
                const r = (await wendrelApi.storageFetch({ host, path: folder, url: fetchURL, name: fetchName })) as { name?: string; host?: string };
                setNotice(`${r?.name ?? "The file"} is queued for ${r?.host ?? host} to fetch into ${folder}.`);
              } catch (err) {
                setError(errorText(err));
              }
            }}
          >
            Fetch
          </ActionButton>
        </div>

        <div class="inline-form">
          <label class={`btn${write || noFolder ? " disabled" : ""}`} title={write || noFolder || undefined} data-action="UploadToStorage">
            Upload a file here…
            <input
              type="file"
              name="upload"
              class="file-input"
              disabled={!!(write || noFolder)}
              onChange={(e) => {
                const f = e.currentTarget.files?.[0];
                e.currentTarget.value = "";
                if (f) void sendFile(f);
              }}
            />
          </label>
          <span class="muted">.iso, .vhdx or .vhd; staged on the centre, then fetched by the host.</span>
        </div>
        {upload && <Progress state={upload} />}
      </div>
    </Dialog>
  );
}
