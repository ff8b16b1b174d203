// Moving about a host's folders in the storage browser: Windows paths
// joined and cut the way the centre confines them, letter case ignored.

function trimSlashes(p: string): string {
  return p.replace(/[\\/]+$/, "");
}

function sameRoot(a: string, b: string): boolean {
  return trimSlashes(a).toLowerCase() === trimSlashes(b).toLowerCase();
}

// The path of a child entry: the entry's own name in the roots' list (an
// empty path), else the folder, one backslash and the name.
export function childPath(folder: string, name: string): string {
  if (folder === "") return name;
  return `${trimSlashes(folder)}\\${name}`;
}

// The folder above path: "" (the roots' list) for a root itself.
export function parentPath(path: string, roots: readonly string[]): string {
  if (path === "" || roots.some((r) => sameRoot(r, path))) return "";
  const t = trimSlashes(path.replace(/\//g, "\\"));
  const cut = t.lastIndexOf("\\");
  if (cut <= 0) return "";
  const up = t.slice(0, cut);
  // "E:" is as far as a drive goes.
  return up;
}

// Whether path is a root itself: nothing may be deleted there, and the
// Cluster Shared Volume root takes no uploads.
export function isRoot(path: string, roots: readonly string[]): boolean {
  return roots.some((r) => sameRoot(r, path));
}
